/*
 * Checks how a listen address is split into host and port, how the two are joined again, and which
 * hosts count as ones to listen on. Splitting takes the brackets off an IPv6 host and joining puts
 * them back. The refusal texts are compared whole, so a change of wording fails here.
 */
#include "http/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace pellith::http {
namespace {

TEST(SplitHostPortTest, SplitsTheFormsAListenerTakes) {
  struct Case {
    const char* address;
    const char* host;
    unsigned short port;
  };
  // Ports are compared by value: 0 and 65535 are the ends of the range, and "00080" reads as 80
  // despite its five digits. Empty brackets give the same empty host as none.
  for (const Case& c :
       {Case{":8080", "", 8080}, Case{"127.0.0.1:0", "127.0.0.1", 0}, Case{"localhost:65535", "localhost", 65535},
        Case{"[::1]:80", "::1", 80}, Case{"[]:80", "", 80}, Case{"host:00080", "host", 80}}) {
    const auto parts = SplitHostPort(c.address);
    ASSERT_TRUE(parts) << c.address << ": " << parts.error().message;
    EXPECT_EQ(parts->host, c.host) << c.address;
    EXPECT_EQ(parts->port, c.port) << c.address;
  }
}

TEST(SplitHostPortTest, RefusalsReadAsTheListenersWould) {
  struct Case {
    const char* address;
    const char* why;
  };
  // 65536 is one past the range, and 123456 narrowed to 16 bits would pass as 57920, so the range
  // must be checked before narrowing.
  for (const Case& c :
       {Case{"8080", "missing port in address"}, Case{"[::1]", "missing port in address"},
        Case{"[::1:80", "missing ']' in address"}, Case{"::1:80", "too many colons in address"},
        Case{"a]:80", "unexpected bracket in address"}, Case{"h:", "invalid port"}, Case{"h:65536", "invalid port"},
        Case{"h:123456", "invalid port"}, Case{"h:8o", "invalid port"}, Case{"h:-1", "invalid port"}}) {
    const auto parts = SplitHostPort(c.address);
    ASSERT_FALSE(parts) << c.address;
    EXPECT_EQ(parts.error().message, std::string("listen tcp: address ") + c.address + ": " + c.why);
  }
}

TEST(IsListenHostTest, TakesAddressesAndLocalhostOnly) {
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::", "::1", "[::1]", "fe80::1", "localhost"}) {
    EXPECT_TRUE(IsListenHost(host)) << host;
  }
  // The empty host is refused here, although SplitHostPort returns one for ":8080".
  for (const char* host : {"", "example.com", "LOCALHOST", "127.0.0.256", "127.0.0.1:80", "[::1", "1.2.3"}) {
    EXPECT_FALSE(IsListenHost(host)) << host;
  }
}

TEST(JoinHostPortTest, BracketsIpv6Hosts) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

}  // namespace
}  // namespace pellith::http
