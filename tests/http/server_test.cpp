// The HTTP server over real loopback connections: its body limit, many connections at once, Run
// and Stop, and adding the admin listener.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/admin_router.h"
#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"
#include "test_routes.h"
#include "test_server.h"

namespace pellith::test {
namespace {

using http::AdminRouter;
using http::Router;

TEST(ServerBodyLimit, LargeBodyWithinARaisedLimitIsAccepted) {
  Probe probe;
  // The 8 MiB body lies above the default limit of 1 MiB and below the 16 MiB set here, so it
  // passes only if the option takes effect.
  TestServer server(TestRoutes(probe), {.ioThreads = 2, .workerThreads = 4, .maxBodyBytes = 16u << 20});
  HttpClient client = server.Connect();
  const std::string body(8u << 20, 'x');
  const HttpResponse r = MustRequest(client, "POST", "/echo", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), body.size());
  EXPECT_EQ(r.body, body);
}

// The fixture builds its server without options, so this exercises the default. A body of exactly
// 1048576 bytes is still accepted: the limit is inclusive.
TEST_F(ServerTest, BodyLimitIsOneMebibyteByDefault) {
  HttpClient client = server_.Connect();
  const std::string atLimit(1u << 20, 'b');
  HttpResponse r = MustRequest(client, "POST", "/echo", atLimit);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), atLimit.size());

  // One byte more, declared or in chunks.
  for (const std::string& framing :
       {std::string("Content-Length: 1048577\r\n\r\n"),
        std::string("Transfer-Encoding: chunked\r\n\r\n100000\r\n") + atLimit + "\r\n1\r\nb\r\n0\r\n\r\n"}) {
    // Each case needs its own connection, because the server closes it after a 413. The declared
    // case sends no body byte, so the refusal must come from the header alone. The chunked case
    // declares no total: hex 100000 is 1048576 bytes, exactly the limit, and the next chunk of one
    // byte exceeds it.
    HttpClient over = server_.Connect();
    ASSERT_TRUE(over.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + framing));
    r = MustRead(over);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(over.WaitForClose());
  }
}

TEST_F(ServerConcurrencyTest, ThreeHundredConcurrentKeepAliveConnections) {
  constexpr int kConnections = 300;
  std::vector<HttpClient> clients;
  clients.reserve(kConnections);
  // All connections are open before the first request goes out, so the server holds 300 at once.
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(server_.Connect());
    ASSERT_TRUE(clients.back().IsOpen()) << i;
  }
  // The second round reuses the same connections, which works only if the server kept them alive.
  for (int round = 0; round < 2; ++round) {
    // Requests go out on every connection before any answer is read, so many can be in progress
    // together.
    for (int i = 0; i < kConnections; ++i) {
      auto& c = clients[static_cast<std::size_t>(i)];
      ASSERT_TRUE(c.Send(c.FormatRequest("POST", fmt::format("/echo?c={}&r={}", i, round), fmt::format("b{}", i))));
    }
    for (int i = 0; i < kConnections; ++i) {
      const HttpResponse r = MustRead(clients[static_cast<std::size_t>(i)]);
      ASSERT_EQ(r.status, 200) << i;
      // Query and body carry the connection's number, and the query also the round, so an answer
      // sent to the wrong client or left from the round before is noticed.
      EXPECT_EQ(r.Header("X-Query"), fmt::format("c={}&r={}", i, round));
      EXPECT_EQ(r.body, fmt::format("b{}", i));
    }
  }
}

TEST(ServerRun, NeedsListenAndStopEndsRun) {
  http::HttpServer idle{Router{}};
  // Without a prior Listen, Run reports an error instead of blocking.
  auto ran = idle.Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "http: server is not listening");

  http::HttpServer server{Router{}};
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Stop();  // before run: run returns at once
  EXPECT_TRUE(server.Run());
}

TEST(AdminListenerSetup, ListenErrors) {
  http::HttpServer notListening{Router{}};
  // The admin listener can only be added once the service listener exists.
  auto early = notListening.ListenAdmin("127.0.0.1:0", AdminRouter{});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "http: server is not listening");

  http::HttpServer server{Router{}};
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  // Ports end at 65535, so 99999 is refused as an address.
  auto badPort = server.ListenAdmin("127.0.0.1:99999", AdminRouter{});
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().message, "listen tcp: address 127.0.0.1:99999: invalid port");
  // The server's own service port serves as one that is certainly in use.
  const std::string taken = "127.0.0.1:" + std::to_string(server.Port());
  auto inUse = server.ListenAdmin(taken, AdminRouter{});
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().message, "listen tcp " + taken + ": bind: address already in use");
  // Failed attempts leave the admin port at 0 and do not use up the single admin listener: the
  // next call succeeds.
  EXPECT_EQ(server.AdminPort(), 0);

  ASSERT_TRUE(server.ListenAdmin("127.0.0.1:0", AdminRouter{}));
  EXPECT_NE(server.AdminPort(), 0);
  // Port 0 asks for any free port, so this refusal is due to the existing admin listener and not
  // to an address conflict.
  auto twice = server.ListenAdmin("127.0.0.1:0", AdminRouter{});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "http: server already has an admin listener");
}

}  // namespace
}  // namespace pellith::test
