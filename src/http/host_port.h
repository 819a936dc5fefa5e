#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith::http {

// A listen address split into its parts; an empty host means every interface.
struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  unsigned short port = 0;
};

// Splits "host:port", "[v6]:port" or ":port" as the listeners take it. A port is one to five digits
// up to 65535. The error reads as a listener's would, e.g. "listen tcp: address :abc: invalid port".
Result<HostPort> SplitHostPort(std::string_view address);

// Whether `host` is one the settings let a listener take: an IP address (an IPv6 one with or without
// brackets) or localhost. Other names are refused rather than looked up, so that start-up never
// waits on name resolution.
bool IsListenHost(std::string_view host);

// Whether a listener on `address` (as SplitHostPort takes it) is reachable from this host alone:
// localhost or a loopback address. Every interface (no host) is not.
bool IsLoopbackAddress(std::string_view address);

// "host:port" for a listener, with an IPv6 host in brackets; ":port" for every interface.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace pellith::http
