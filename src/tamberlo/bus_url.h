#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellith {

// A bus server list is split at its commas, except at a comma inside a server's user information:
// one after which an '@' comes before any "://". So "nats://svc:pa,ss@bus:4222" is one server whose
// password is "pa,ss", and a server that follows another needs its own scheme when it carries a user
// or a token ("nats://h1:4222,nats://tok@h2:4222"); "nats://h1:4222,tok@h2:4222" reads as one server
// whose user information is "h1:4222,tok". Splitting and masking follow the same rule, so a secret
// is never cut in two by one and not the other.

// Masks the user information of every listed server: everything between the scheme's "//" (the
// server's start when it has no scheme) and the last '@' becomes ***, whatever it holds. Everything
// else, blanks and commas included, is kept as written.
std::string MaskUrlSecrets(std::string_view urls);

// The servers of a list, each without the blanks around it; empty entries are left out.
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
