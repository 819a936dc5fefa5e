// The HTTP request parser on arbitrary connection bytes, with small limits so that every limit is
// in reach. Besides never crashing, leaking or reading out of bounds, the bytes must give the same
// requests (or the same refusal) however they are split into reads; every request must keep to the
// limits; and each request, written back in plain form, must parse back to the same request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../http/request_feed.h"
#include "common/ascii.h"
#include "fuzz_support.h"
#include "http/request_parser.h"

namespace {

using pellith::test::Describe;
using pellith::test::FeedOutcome;
using pellith::test::FeedRequests;
using pellith::test::ParsedRequest;

constexpr pellith::http::RequestLimits kLimits{.headerBytes = 2048, .bodyBytes = 512};

bool IsFraming(std::string_view name) {
  return pellith::EqualsIgnoreCase(name, "Content-Length") || pellith::EqualsIgnoreCase(name, "Transfer-Encoding");
}

// The request in plain form: its header fields without the framing ones, then the body with a
// Content-Length, or chunked when trailer fields came with it.
std::string WriteBack(const ParsedRequest& r) {
  std::string out = r.method + " " + r.target + (r.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  const std::size_t headerFields = r.headers.size() - r.trailerFields;
  for (std::size_t i = 0; i < headerFields; ++i) {
    if (!IsFraming(r.headers[i].first)) out += r.headers[i].first + ": " + r.headers[i].second + "\r\n";
  }
  if (r.trailerFields != 0) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (!r.body.empty()) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string size;
      for (std::size_t n = r.body.size(); n != 0; n >>= 4) size.insert(size.begin(), kHex[n & 15]);
      out += size + "\r\n" + r.body + "\r\n";
    }
    out += "0\r\n";
    for (std::size_t i = headerFields; i < r.headers.size(); ++i) {
      out += r.headers[i].first + ": " + r.headers[i].second + "\r\n";
    }
    return out + "\r\n";
  }
  if (!r.body.empty()) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  return out + "\r\n" + r.body;
}

// What must survive writing back: everything but the framing fields and where the parser paused.
ParsedRequest Comparable(ParsedRequest r) {
  r.pausedAfterHeader = false;
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& h : r.headers) {
    if (!IsFraming(h.first)) kept.push_back(std::move(h));
  }
  r.headers = std::move(kept);
  return r;
}

void CheckSame(const FeedOutcome& whole, const FeedOutcome& other, std::string_view how) {
  FUZZ_CHECK(whole == other, std::string(how) + ": " + Describe(other) + " vs whole: " + Describe(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const FeedOutcome whole = FeedRequests(bytes, kLimits);

  switch (whole.refusal) {
    case 0:
    case 400:
    case 413:
    case 417:
    case 431:
    case 501:
    case 505:
      break;
    default:
      FUZZ_CHECK(false, Describe(whole));
  }
  FUZZ_CHECK(whole.refusal == 0 || !whole.incomplete, Describe(whole));
  for (const ParsedRequest& r : whole.requests) {
    FUZZ_CHECK(r.body.size() <= kLimits.bodyBytes, Describe(whole));
    FUZZ_CHECK(!r.method.empty() && !r.target.empty(), Describe(whole));
    FUZZ_CHECK(r.version == 10 || r.version == 11, Describe(whole));
    FUZZ_CHECK(r.trailerFields <= r.headers.size(), Describe(whole));
  }

  // The same bytes in other reads: split in two at a place the input picks and in the middle, and
  // byte by byte when short.
  if (size > 0) {
    const std::size_t at = (static_cast<std::size_t>(data[0]) * 31 + data[size - 1]) % (size + 1);
    CheckSame(whole, FeedRequests({bytes.substr(0, at), bytes.substr(at)}, kLimits), "split at " + std::to_string(at));
    CheckSame(whole, FeedRequests({bytes.substr(0, size / 2), bytes.substr(size / 2)}, kLimits), "split in the middle");
  }
  if (size <= 256) {
    std::vector<std::string_view> single;
    for (std::size_t i = 0; i < size; ++i) single.push_back(bytes.substr(i, 1));
    CheckSame(whole, FeedRequests(single, kLimits), "byte by byte");
  }

  for (const ParsedRequest& r : whole.requests) {
    const std::string plain = WriteBack(r);
    const FeedOutcome again = FeedRequests(plain, pellith::http::RequestLimits{});
    FUZZ_CHECK(again.refusal == 0 && !again.incomplete && again.requests.size() == 1,
               pellith::test::Escaped(plain) + " -> " + Describe(again));
    FUZZ_CHECK(Comparable(again.requests[0]) == Comparable(r),
               pellith::test::Escaped(plain) + " -> " + Describe(again) + " vs " + Describe(whole));
  }
  return 0;
}
