/*
 * Finds a free TCP port by letting the kernel choose one for a wildcard socket, and recognises the
 * error of a start that lost its port. The two halves meet in the header's retry templates: the
 * port is released before the caller gets it, so another process can take it, and the text check
 * tells that case from failures a new port would not cure.
 */
#include "ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "common/ascii.h"

namespace pellith::test {

namespace {

// The port a socket bound to port 0 of `addr` got; 0 when the bind failed.
std::uint16_t BindAnyPort(int fd, const sockaddr* addr, socklen_t len) {
  if (::bind(fd, addr, len) != 0) return 0;
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

std::uint16_t FreeWildcardPort() {
  std::uint16_t port = 0;
  if (const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
    // With V6ONLY off, the IPv6 socket covers IPv4 as well, so the port it gets is free for both
    // families.
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      port = BindAnyPort(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    ::close(fd);
    // Still 0 when the option or the bind failed, and then IPv4 gets its turn.
    if (port != 0) return port;
  }
  // No IPv6 here: the service listens on IPv4's wildcard instead.
  if (const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    port = BindAnyPort(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }
  return port;
}

bool PortWasTaken(const Error& error) {
  constexpr std::string_view kInUse = "address already in use";
  const std::string& text = error.message;
  // Only the message is lowered, so kInUse itself must stay in lower case. "bind: Address already
  // in use" matches.
  const auto found = std::search(text.begin(), text.end(), kInUse.begin(), kInUse.end(),
                                 [](char a, char b) { return ToLowerAscii(a) == b; });
  return found != text.end();
}

}  // namespace pellith::test
