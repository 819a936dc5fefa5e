// Listening on the service port: a port in use and invalid addresses are reported with the system's
// or the address parser's words, by Listen and by ListenAndServe.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace pellith::test {
namespace {

using http::Router;

TEST(Listen, PortInUseReportsTheOsError) {
  // Port 0 lets the system pick a free port, and Port() then tells which. This server stays in
  // scope to the end of the test, so the address is still taken for both later attempts.
  http::HttpServer first{Router{}};
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  const unsigned short port = first.Port();
  ASSERT_NE(port, 0);

  http::HttpServer second{Router{}};
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto listening = second.Listen(address);
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message, fmt::format("listen tcp {}: bind: address already in use", address));
  // A failed Listen leaves the port at 0, so no caller can mistake the refused address for a bound
  // one.
  EXPECT_EQ(second.Port(), 0);

  // ListenAndServe returns the failure instead of serving.
  auto served = http::ListenAndServe(address, Router{});
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, fmt::format("listen tcp {}: bind: address already in use", address));
}

TEST(Listen, InvalidAddressesAreRejected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":abc", "listen tcp: address :abc: invalid port"},
      {":70000", "listen tcp: address :70000: invalid port"},
      {":-1", "listen tcp: address :-1: invalid port"},
      {"127.0.0.1:", "listen tcp: address 127.0.0.1:: invalid port"},
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"a:b:1", "listen tcp: address a:b:1: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
  };
  for (const auto& [address, message] : cases) {
    // A new server for each address keeps one refusal from influencing the next.
    http::HttpServer server{Router{}};
    auto listening = server.Listen(address);
    ASSERT_FALSE(listening) << address;
    EXPECT_EQ(listening.error().message, message);
  }
  // The parse failure must come through ListenAndServe with the same text as from Listen. Were the
  // address accepted, the call would go on to serve and the test would hang rather than fail.
  auto served = http::ListenAndServe(":abc", Router{});
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "listen tcp: address :abc: invalid port");
}

}  // namespace
}  // namespace pellith::test
