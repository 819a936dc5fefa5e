#include "tamberlo/bus_url.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "common/ascii.h"
#include "common/percent.h"
#include "common/whole_number.h"

namespace pellith {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view TrimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// Whether the comma at `comma` separates two servers rather than lying inside a user information
// (see bus_url.h): it does unless an '@' follows before the next "://".
bool SeparatesServers(std::string_view urls, std::size_t comma) {
  const auto at = urls.find('@', comma + 1);
  if (at == std::string_view::npos) return true;
  const auto scheme = urls.find("://", comma + 1);
  return scheme != std::string_view::npos && scheme < at;
}

// The entries of a server list as written, blanks and empty ones included.
std::vector<std::string_view> SplitEntries(std::string_view urls) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (std::size_t comma = urls.find(','); comma != std::string_view::npos; comma = urls.find(',', comma + 1)) {
    if (!SeparatesServers(urls, comma)) continue;
    parts.push_back(urls.substr(from, comma - from));
    from = comma + 1;
  }
  parts.push_back(urls.substr(from));
  return parts;
}

// Where the user information of one URL lies: [begin, at) with `at` the position of its last '@'.
// The last '@' counts, as URL parsers do, so a password holding '@', '/' or ',' is still covered
// whole.
struct UserInfoSpan {
  std::size_t begin = 0;
  std::size_t at = std::string_view::npos;
};

UserInfoSpan UserInfoOf(std::string_view url) {
  UserInfoSpan span;
  span.at = url.rfind('@');
  if (span.at == std::string_view::npos) return span;
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos && scheme + 3 <= span.at) {
    span.begin = scheme + 3;
  } else {
    // No scheme: the user information starts with the server, after the blanks around it.
    span.begin = std::min(url.find_first_not_of(kBlanks), span.at);
  }
  return span;
}

std::string MaskOne(std::string_view url) {
  const UserInfoSpan span = UserInfoOf(url);
  if (span.at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, span.begin));
  out.append("***");
  out.append(url.substr(span.at));
  return out;
}

}  // namespace

std::string MaskUrlSecrets(std::string_view urls) {
  std::string out;
  bool first = true;
  for (const auto part : SplitEntries(urls)) {
    if (!first) out.push_back(',');
    first = false;
    out.append(MaskOne(part));
  }
  return out;
}

std::vector<std::string> SplitServerList(std::string_view urls) {
  std::vector<std::string> servers;
  for (const auto part : SplitEntries(urls)) {
    const auto server = TrimBlanks(part);
    if (!server.empty()) servers.emplace_back(server);
  }
  return servers;
}

namespace {

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool IsServerUrl(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = url.substr(0, scheme);
    if (!EqualsIgnoreCase(name, "nats") && !EqualsIgnoreCase(name, "tls")) return false;
    url.remove_prefix(scheme + 3);
  }
  // The last '@' ends the user information, as in UserInfoOf.
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string_view port;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (const char c : url.substr(1, close - 1)) {
      if (HexDigitValue(c) < 0 && c != ':' && c != '.') return false;
    }
    url.remove_prefix(close + 1);
    if (!url.empty()) {
      if (url.front() != ':') return false;
      port = url.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const auto colon = url.find(':');
    const std::string_view host = url.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostNameChar)) return false;
    if (colon != std::string_view::npos) {
      port = url.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (port.empty()) return true;
  const std::optional<unsigned> number = ParseWholeNumber<unsigned>(port);
  return number && *number >= 1 && *number <= 65535;
}

}  // namespace

bool IsServerList(std::string_view urls) {
  const std::vector<std::string> servers = SplitServerList(urls);
  return !servers.empty() &&
         std::all_of(servers.begin(), servers.end(), [](const std::string& s) { return IsServerUrl(s); });
}

std::vector<std::string> UrlSecrets(const std::vector<std::string>& servers) {
  std::vector<std::string> secrets;
  for (const auto& url : servers) {
    const UserInfoSpan span = UserInfoOf(url);
    if (span.at == std::string_view::npos) continue;
    std::string_view userInfo = std::string_view(url).substr(span.begin, span.at - span.begin);
    const auto colon = userInfo.find(':');
    const std::string_view secret = colon == std::string_view::npos ? userInfo : userInfo.substr(colon + 1);
    if (secret.empty()) continue;
    secrets.emplace_back(secret);
    std::string decoded = PercentDecodeLenient(secret);
    if (!decoded.empty() && decoded != secret) secrets.push_back(std::move(decoded));
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return text;
}

}  // namespace pellith
