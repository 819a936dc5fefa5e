#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellith {

// Masks the secret part of every comma-separated URL: user:pass@ becomes user:***@, a lone token@
// becomes ***@. Everything else is kept as written.
std::string MaskUrlSecrets(std::string_view urls);

// The servers of a comma-separated list, each without the blanks around it; empty entries are left
// out.
std::vector<std::string> SplitServerList(std::string_view urls);

// Whether every server of the list (SplitServerList, at least one) is a URL the bus client can
// take: [nats:// or tls://][user[:password]@]host[:port], the scheme in any case, the host a name, an
// IPv4 address or an IPv6 one in brackets, the port from 1 to 65535. The client itself takes any
// text and only fails to connect to it.
bool IsServerList(std::string_view urls);

// The passwords and tokens of the listed URLs, as written and percent-decoded, longest first, so
// that error texts can be scrubbed of them.
std::vector<std::string> UrlSecrets(const std::vector<std::string>& servers);

// `text` with every occurrence of each of `secrets` replaced by ***, in the order given.
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace pellith
