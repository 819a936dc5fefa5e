// Request path canonicalisation on arbitrary bytes: the result is rooted, has no empty, "." or ".."
// segment, keeps a trailing slash exactly when the input had one (except at the root), is its own
// canonical form, agrees with the quick canonical-form test, and equals a plain stack-of-segments
// model of the same rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http/resolve.h"

namespace {

std::string ModelCanonical(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (const std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string p = pellith::http::CanonicalPath(input);

  FUZZ_CHECK(!p.empty() && p.front() == '/', p);
  FUZZ_CHECK(p.find("//") == std::string::npos, p);
  // Segment by segment, so that "/." and "/.." at the end are caught as well as "/./" and "/../".
  for (std::size_t i = 1; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string::npos) end = p.size();
    const std::string_view seg = std::string_view(p).substr(i, end - i);
    FUZZ_CHECK(seg != "." && seg != "..", p);
    i = end + 1;
  }
  if (p != "/") FUZZ_CHECK((p.back() == '/') == (!input.empty() && input.back() == '/'), p);

  FUZZ_CHECK(pellith::http::CanonicalPath(p) == p, p);
  FUZZ_CHECK(pellith::http::IsCanonicalPath(p), p);
  FUZZ_CHECK(pellith::http::IsCanonicalPath(input) == (p == input), input);
  FUZZ_CHECK(p == ModelCanonical(input), p + " vs model " + ModelCanonical(input));
  return 0;
}
