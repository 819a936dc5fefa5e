/*
 * Takes listen addresses apart, checks their hosts and puts them together again, as text and
 * without any name lookup. SplitHostPort settles the syntax only, so a host it returns may still
 * be no address at all; the two predicates parse the host to find out.
 */
#include "http/host_port.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

namespace pellith::http {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto invalid = [&](std::string_view why) { return Fail(fmt::format("listen tcp: address {}: {}", address, why)); };
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in address");
    // The size test comes first, as the bracket may be the last character. In "[::1]:80" the
    // bracket is at 4, so the host is the 3 characters from 1 and the port starts at 6.
    if (close + 1 >= address.size() || address[close + 1] != ':') return invalid("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return invalid("missing port in address");
    host = address.substr(0, colon);
    // The split was at the last colon, so another one before it means an IPv6 address without
    // brackets: "::1:80" would leave "::1" as host and is refused.
    if (host.find(':') != std::string_view::npos) return invalid("too many colons in address");
    port = address.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos) return invalid("unexpected bracket in address");
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return invalid("invalid port");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return invalid("invalid port");
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

bool IsListenHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool IsLoopbackAddress(std::string_view address) {
  const auto split = SplitHostPort(address);
  if (!split || split->host.empty()) return false;
  if (split->host == "localhost") return true;
  boost::system::error_code ec;
  // A name other than localhost fails to parse here and so counts as not loopback.
  const boost::asio::ip::address ip = boost::asio::ip::make_address(split->host, ec);
  return !ec && ip.is_loopback();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Only an IPv6 host contains a colon. It must come without brackets, or it would get a second
  // pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace pellith::http
