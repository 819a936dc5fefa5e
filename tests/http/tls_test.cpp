// The service port over TLS: the framing table answered as over plain TCP, the handshake held to the
// head's time limit, and clients that do not speak TLS 1.2 or later refused.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framing_rows.h"
#include "http/server.h"
#include "http/tls_context.h"
#include "support/http_client.h"
#include "support/test_pki.h"
#include "test_server.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

// One PKI for the whole test program: openssl takes a while to make it.
const TestPki& Pki() {
  // A local static is initialised once even if several threads arrive together, so the server's
  // options and the concurrent clients use the same files.
  static const TestPki kPki = [] {
    auto made = TestPki::Make();
    if (!made) ADD_FAILURE() << made.error().message;
    return std::move(*made);
  }();
  return kPki;
}

// A failed load is recorded here and gives null, so the test is already marked as failed whatever
// the server does next.
std::shared_ptr<http::TlsContext> ServerTls() {
  auto tls = http::TlsContext::Load(Pki().Pem("server"), Pki().Key("server"));
  if (!tls) ADD_FAILURE() << tls.error().message;
  return tls ? std::shared_ptr<http::TlsContext>(std::move(*tls)) : nullptr;
}

// Keeps the thread counts TestServer has by default and loads a new context on each call, so no
// two servers share one.
http::ServerOptions TlsOptions() { return {.ioThreads = 2, .workerThreads = 4, .tls = ServerTls()}; }

// Hands a failed connection back instead of recording it, because one test expects the refusal. A
// nonzero maxVersion is one of OpenSSL's version constants, such as TLS1_1_VERSION.
Result<HttpClient> ConnectTls(unsigned short port, int maxVersion = 0) {
  return HttpClient::ConnectTls("127.0.0.1", port, {.caFile = Pki().Pem("ca"), .maxVersion = maxVersion}, 5s);
}

// The routes count into calls_, so it is declared before server_: members are destroyed in reverse
// order, and the server's thread is joined while the counter still exists. Each row gets a fixture
// of its own, so its count starts at zero.
class FramingOverTls : public ::testing::TestWithParam<FramingRow> {
 protected:
  std::atomic<int> calls_{0};
  TestServer server_{EchoRoutes(calls_), TlsOptions()};
};

TEST_P(FramingOverTls, AnsweredAsHttp11Says) {
  auto connected = ConnectTls(server_.Port());
  ASSERT_TRUE(connected) << connected.error().message;
  ExpectAnsweredAsHttp11Says(GetParam(), *connected, calls_);
}

INSTANTIATE_TEST_SUITE_P(Rows, FramingOverTls, ::testing::ValuesIn(FramingRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsContext, NamesTheFileThatCannotBeTaken) {
  auto missing = http::TlsContext::Load(Pki().Dir() + "/missing.pem", Pki().Key("server"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "certificate \"" + Pki().Dir() + "/missing.pem\": No such file or directory");
  // This file exists and can be read, but it holds a key, so the failure comes from its content.
  // Just the start of the message is compared.
  auto notACertificate = http::TlsContext::Load(Pki().Key("server"), Pki().Key("server"));
  ASSERT_FALSE(notACertificate);
  EXPECT_TRUE(notACertificate.error().message.starts_with("certificate \"" + Pki().Key("server") + "\": "))
      << notACertificate.error().message;
  // Both files are good on their own; the failure is that they belong to different pairs, so the
  // message has to name both.
  auto otherKey = http::TlsContext::Load(Pki().Pem("server"), Pki().Key("client"));
  ASSERT_FALSE(otherKey);
  EXPECT_EQ(otherKey.error().message, "key \"" + Pki().Key("client") + "\" is not the private key of certificate \"" +
                                          Pki().Pem("server") + "\"");
}

TEST(TlsServer, ServesKeepAliveRequestsAndCountsTheirAnswers) {
  std::atomic<int> calls{0};
  TestServer server(EchoRoutes(calls), TlsOptions());
  auto client = ConnectTls(server.Port());
  ASSERT_TRUE(client) << client.error().message;
  // A TLS record carries at most 16,384 bytes of plaintext, so these 1,048,576 bytes need at least
  // 64 records each way.
  const std::string large(1u << 20, 'x');  // more than one TLS record, and more than the socket takes at once
  for (const std::string& body : {std::string("one"), large, std::string("three")}) {
    auto reply = client->Request("POST", "/echo", body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body);
  }
  auto notFound = client->Request("GET", "/nowhere");
  ASSERT_TRUE(notFound) << notFound.error().message;
  EXPECT_EQ(notFound->status, 404);
  // Four requests went over the one connection, but the one for /nowhere matched no route and so
  // reached no handler.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(server.Http().ServiceAnswers().Of(200), 3u);
  EXPECT_EQ(server.Http().ServiceAnswers().Of(404), 1u);
}

TEST(TlsServer, RefusesTls11AndPlainHttp) {
  std::atomic<int> calls{0};
  TestServer server(EchoRoutes(calls), TlsOptions());
  auto old = ConnectTls(server.Port(), TLS1_1_VERSION);
  EXPECT_FALSE(old);
  // The same client capped one version higher gets in, which shows that the refusal above was due
  // to the version and not to the certificates or the cap itself.
  auto tls12 = ConnectTls(server.Port(), TLS1_2_VERSION);
  EXPECT_TRUE(tls12) << tls12.error().message;

  auto plain = HttpClient::Connect("127.0.0.1", server.Port(), 5s);
  ASSERT_TRUE(plain) << plain.error().message;
  // The TCP connection succeeds, so the refusal can show only here: the request's bytes arrive
  // where the server expects a handshake.
  auto reply = plain->Request("GET", "/echo");
  EXPECT_FALSE(reply) << "answered " << reply->status;
  EXPECT_EQ(calls.load(), 0);
}

TEST(TlsServer, AHandshakeThatTakesLongerThanTheHeadLimitIsClosed) {
  std::atomic<int> calls{0};
  http::ServerOptions options = TlsOptions();
  options.headerTimeout = 200ms;
  TestServer server(EchoRoutes(calls), options);
  // Connects over TCP and sends nothing, so the handshake never begins.
  auto silent = HttpClient::Connect("127.0.0.1", server.Port(), 5s);
  ASSERT_TRUE(silent) << silent.error().message;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent->WaitForClose());
  // The clock starts after the connection is made, when the server's 200 ms may already be
  // running, so 50 ms of slack is left.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(server.Http().Timeouts().header, 1u);
}

TEST(TlsServer, AnAnswerThatClosesSaysCloseNotifyAndTheConnectionEnds) {
  std::atomic<int> calls{0};
  TestServer server(EchoRoutes(calls), TlsOptions());
  auto client = ConnectTls(server.Port());
  ASSERT_TRUE(client) << client.error().message;
  auto reply = client->Request("POST", "/echo", "last", {{"Connection", "close"}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  // The client asked for the close, and the answer has to confirm it before the connection ends.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(client->WaitForClose());
}

TEST(TlsServer, AStopAnswersTheRequestInFlightAndClosesItsConnection) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  http::Router router;
  // The handler holds its request open until the test sets release, and entered tells the test
  // that it is running. Both are captured by reference and declared before the server, so they
  // outlive its workers.
  router.Handle("/slow", [&](const http::Request&) {
    ++entered;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return http::Response{.status = 200, .headers = {}, .body = "done"};
  });
  TestServer server(std::move(router), TlsOptions());
  auto client = ConnectTls(server.Port());
  ASSERT_TRUE(client) << client.error().message;
  // Sent without reading the answer: waiting for it here would block, as the handler cannot finish
  // until release is set further down.
  ASSERT_TRUE(client->Send(client->FormatRequest("GET", "/slow")));
  while (entered.load() == 0) std::this_thread::sleep_for(1ms);
  // Has to return while the handler is still held, since release is set after it; the count of 1
  // shows that the stop did not drop the request.
  server.Http().BeginStop();
  EXPECT_EQ(server.Http().RequestsInFlight(), 1u);
  release = true;
  auto reply = client->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  // The request did not ask for a close, so this header comes from the stop.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(client->WaitForClose());
  EXPECT_EQ(server.Http().RequestsInFlight(), 0u);
}

// Many clients at once over TLS, their handlers on the workers: each answer goes back to its
// connection's I/O thread to be written, while the read ahead of the next request is pending there;
// every fifth request closes its connection (the read ahead cut short, then close_notify).
TEST(TlsConcurrency, ManyKeepAliveClientsAndClosesAnswerInStep) {
  std::atomic<int> calls{0};
  TestServer server(EchoRoutes(calls), TlsOptions());
  constexpr int kClients = 8;
  constexpr int kRequests = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Empty means that the next request must connect first, as at the start and after each
      // closing request.
      std::optional<HttpClient> client;
      for (int i = 0; i < kRequests; ++i) {
        if (!client) {
          auto connected = ConnectTls(server.Port());
          // Ends this client's thread alone; the others go on, and the totals at the end come up
          // short.
          if (!connected) return ADD_FAILURE() << connected.error().message;
          client.emplace(std::move(*connected));
        }
        // True for i = 4, 9, ... 39, so each client makes 8 connections of 5 requests, 64
        // connections in all.
        const bool closing = i % 5 == 4;
        // Unique to client and request, such as "3/17", so an answer written to the wrong
        // connection or out of order fails the comparison.
        const std::string body = std::to_string(c) + "/" + std::to_string(i);
        HeaderList headers;
        if (closing) headers.emplace_back("Connection", "close");
        auto reply = client->Request("POST", "/echo", body, headers);
        if (!reply) return ADD_FAILURE() << reply.error().message;
        EXPECT_EQ(reply->body, body);
        answered.fetch_add(1);
        if (closing) {
          EXPECT_TRUE(client->WaitForClose());
          client.reset();
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // Both totals are 8 * 40 = 320: answered counts replies that reached a client, calls counts
  // handler runs, so a request that was lost or run twice would show.
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(calls.load(), kClients * kRequests);
}

}  // namespace
}  // namespace pellith::test
