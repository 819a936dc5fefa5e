// Clients that misbehave next to ones that do not: slow senders, clients that vanish mid-request,
// malformed and oversized requests; and SIGTERM in the middle of a load.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "support/nats_server.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kStartIDs = {"dr-000001", "dr-000002", "dr-000003", "dr-000050"};

class HttpFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(generateDagDb(db.path(), 2000, 3, 7));
    startService({});
  }

  void startService(const std::string& natsURL) {
    workload.reset();
    service.reset();
    auto started = ServiceProcess::start({.dbPath = db.path(), .natsURL = natsURL});
    ASSERT_TRUE(started) << started.error().message;
    service.emplace(std::move(*started));
    auto fetched = Workload::fetch(service->port(), kStartIDs);
    ASSERT_TRUE(fetched) << fetched.error().message;
    workload.emplace(std::move(*fetched));
  }

  // The service's sockets once the clients of the set-up have gone: the listener and, when
  // connected, the bus.
  int idleSockets() {
    std::this_thread::sleep_for(200ms);
    return openFds(service->process().pid()).sockets;
  }

  // One correct bundle on a fresh connection.
  bool servesNormally() {
    auto client = HttpClient::connect("127.0.0.1", service->port(), 10s);
    if (!client) return false;
    const auto& c = workload->cases().front();
    auto reply = client->request("POST", kBundleTarget, c.requestBody);
    return reply && workload->matches(0, reply->status, reply->body);
  }

  std::string bundleRequest(std::size_t index) const {
    const std::string& body = workload->cases()[index].requestBody;
    return "POST /decision/bundle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  TempDb db{"http.db"};
  std::optional<ServiceProcess> service;
  std::optional<Workload> workload;
};

TEST_F(HttpFaults, SlowAndVanishingClientsLeaveOthersUnharmed) {
  Figures figures("slow_and_vanishing_clients");
  const int sockets = idleSockets();

  // Connections that stop mid-headers and mid-body and hold on while the others are served.
  constexpr int kHeld = 64;
  std::vector<RawConnection> held;
  for (int i = 0; i < kHeld; ++i) {
    auto c = RawConnection::connect(service->port());
    ASSERT_TRUE(c) << c.error().message;
    const std::string full = bundleRequest(static_cast<std::size_t>(i) % kStartIDs.size());
    const std::size_t headerEnd = full.find("\r\n\r\n");
    const std::size_t cut = i % 2 == 0 ? headerEnd / 2 : headerEnd + 4 + (full.size() - headerEnd - 4) / 2;
    ASSERT_TRUE(c->send(std::string_view(full).substr(0, cut)));
    held.push_back(std::move(*c));
  }

  BundleLoad normal({.port = service->port(), .threads = 8, .maxRequestsPerThread = 300, .timeout = 10s}, *workload);
  normal.start();

  // Clients that send part of a request and go, by FIN or by reset, over and over.
  std::atomic<bool> churning{true};
  std::atomic<int> vanished{0};
  std::thread churn([&] {
    for (int i = 0; i < 2000 && churning.load(); ++i) {
      auto c = RawConnection::connect(service->port());
      if (!c) continue;
      const std::string full = bundleRequest(static_cast<std::size_t>(i) % kStartIDs.size());
      const std::size_t cut = 1 + static_cast<std::size_t>(i * 37) % (full.size() - 1);
      if (!c->send(std::string_view(full).substr(0, cut))) continue;
      if (i % 2 == 0)
        c->abort();
      else
        c->close();
      ++vanished;
      std::this_thread::sleep_for(2ms);
    }
  });

  // Slow clients: each request goes a byte at a time, on one keep-alive connection.
  constexpr int kSlowClients = 4;
  constexpr int kSlowRequests = 3;
  std::atomic<int> slowGood{0};
  std::vector<std::string> slowProblems(kSlowClients);
  std::vector<std::thread> slow;
  for (int s = 0; s < kSlowClients; ++s) {
    slow.emplace_back([&, s] {
      auto client = HttpClient::connect("127.0.0.1", service->port(), 30s);
      if (!client) {
        slowProblems[s] = client.error().message;
        return;
      }
      for (int r = 0; r < kSlowRequests; ++r) {
        const std::size_t index = static_cast<std::size_t>(s + r) % kStartIDs.size();
        const std::string request = bundleRequest(index);
        for (char byte : request) {
          if (!client->send(std::string_view(&byte, 1))) {
            slowProblems[s] = "send failed";
            return;
          }
          std::this_thread::sleep_for(1ms);
        }
        auto reply = client->readResponse();
        if (!reply || !workload->matches(index, reply->status, reply->body)) {
          slowProblems[s] = reply ? reply->body.substr(0, 200) : reply.error().message;
          return;
        }
        ++slowGood;
      }
    });
  }

  const bool normalDone = normal.waitDone(120s);
  for (auto& t : slow) t.join();
  churning = false;
  churn.join();
  held.clear();

  const LoadTally t = tally(normal.outcomes());
  figures.set("requests", t.sent);
  figures.set("failed", t.noAnswer + t.unexpected);
  figures.set("max_latency_ms", t.maxLatencyMs);
  figures.set("slow_requests", std::int64_t{kSlowClients * kSlowRequests});
  figures.set("slow_answered", std::int64_t{slowGood.load()});
  figures.set("held_connections", std::int64_t{kHeld});
  figures.set("vanished_clients", std::int64_t{vanished.load()});
  figures.set("faults", std::int64_t{kHeld + vanished.load() + kSlowClients});
  EXPECT_TRUE(normalDone) << "the normal clients did not finish within the bound";
  EXPECT_EQ(t.expected, 8 * 300) << t.firstProblem;
  for (int s = 0; s < kSlowClients; ++s) EXPECT_EQ(slowProblems[s], "") << "slow client " << s;
  EXPECT_EQ(slowGood.load(), kSlowClients * kSlowRequests);
  EXPECT_GT(vanished.load(), 0);

  // Every abandoned connection is closed on the server's side too.
  const FdCount after = waitForSockets(service->process().pid(), sockets, 10s);
  figures.set("sockets_before", std::int64_t{sockets});
  figures.set("sockets_after", std::int64_t{after.sockets});
  EXPECT_EQ(after.sockets, sockets);
  EXPECT_TRUE(servesNormally());
}

struct MalformedCase {
  const char* name;
  std::string head;
  // Sent after the head in 64 KiB pieces, up to `streamBytes`, while the server reads.
  enum class Stream { None, Filler, Chunks } stream = Stream::None;
  std::uint64_t streamBytes = 0;
  std::vector<int> statuses;  // acceptable answers
  bool mayCloseUnanswered = false;
};

std::string post(const std::string& headers) { return "POST /decision/bundle HTTP/1.1\r\nHost: a\r\n" + headers; }

std::vector<MalformedCase> malformedCases() {
  using S = MalformedCase::Stream;
  const std::uint64_t overLimit = (std::uint64_t{64} << 20) + (std::uint64_t{1} << 20);
  return {
      {"bad_request_line", "GARBAGE\r\n\r\n", S::None, 0, {400}},
      {"bad_version", "GET /tamberlo/metrics HTTP/1.x\r\nHost: a\r\n\r\n", S::None, 0, {400}},
      {"header_without_colon", post("Content-Type application/json\r\n\r\n"), S::None, 0, {400}},
      {"nul_in_header", post(std::string("X-Test: a\0b\r\n\r\n", 15)), S::None, 0, {400}},
      {"bad_content_length", post("Content-Length: 12abc\r\n\r\n"), S::None, 0, {400}},
      {"conflicting_content_length", post("Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"), S::None, 0, {400}},
      {"content_length_and_chunked",
       post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
       S::None,
       0,
       {400}},
      {"chunk_size_not_hex", post("Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"), S::None, 0, {400}},
      {"chunk_size_overflow",
       post("Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF1\r\nabc\r\n0\r\n\r\n"),
       S::None,
       0,
       {400, 413}},
      {"chunk_longer_than_announced",
       post("Transfer-Encoding: chunked\r\n\r\n5\r\nhello, world\r\n0\r\n\r\n"),
       S::None,
       0,
       {400}},
      // A body whose length cannot be told must not be taken as empty, or its bytes would be served
      // as the next request on the connection.
      {"transfer_encoding_not_chunked",
       post("Transfer-Encoding: gzip\r\n\r\nGET /tamberlo/metrics HTTP/1.1\r\nHost: a\r\n\r\n"),
       S::None,
       0,
       {400}},
      {"huge_header_value", "GET /tamberlo/metrics HTTP/1.1\r\nHost: a\r\nX-Big: ", S::Filler, 2u << 20, {431}, true},
      {"huge_header_count", "GET /tamberlo/metrics HTTP/1.1\r\nHost: a\r\n", S::Filler, 2u << 20, {431}, true},
      {"huge_request_line", "GET /", S::Filler, 2u << 20, {400, 414, 431}, true},
      {"body_over_limit_declared",
       post("Content-Length: " + std::to_string(overLimit) + "\r\n\r\n"),
       S::Filler,
       overLimit,
       {413},
       true},
      {"body_over_limit_chunked", post("Transfer-Encoding: chunked\r\n\r\n"), S::Chunks, overLimit, {413}, true},
  };
}

// Status codes of the responses in `bytes`, in order.
std::vector<int> statusesIn(const std::string& bytes) {
  std::vector<int> found;
  for (auto pos = bytes.find("HTTP/1.1 "); pos != std::string::npos; pos = bytes.find("HTTP/1.1 ", pos + 9)) {
    if (pos + 12 <= bytes.size()) found.push_back(std::atoi(bytes.substr(pos + 9, 3).c_str()));
  }
  return found;
}

TEST_F(HttpFaults, MalformedAndOversizedRequestsAreRefusedWithoutHarm) {
  Figures figures("malformed_http");
  const int sockets = idleSockets();
  const std::int64_t rssBefore = rssKiB(service->process().pid());
  int refused = 0;
  int wrongOutcomes = 0;
  for (const auto& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::connect(service->port());
    ASSERT_TRUE(conn) << conn.error().message;
    std::string received;
    bool sendCut = !conn->send(c.head);
    if (c.stream != MalformedCase::Stream::None) {
      std::string piece;
      if (c.stream == MalformedCase::Stream::Chunks) {
        piece = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
      } else if (std::string(c.name) == "huge_header_count") {
        for (int i = 0; piece.size() < 0x10000; ++i) piece += "X-Filler-" + std::to_string(i % 10) + ": value\r\n";
      } else {
        piece.assign(0x10000, std::string(c.name).rfind("body", 0) == 0 ? 'b' : 'h');
      }
      // Stop as soon as the server says something (or cuts the connection).
      for (std::uint64_t sent = 0; sent < c.streamBytes && !sendCut; sent += piece.size()) {
        if (conn->readable(0ms)) break;
        sendCut = !conn->send(piece);
      }
    }
    const bool closed = conn->readUntilClosed(received, 10s);
    const std::vector<int> answers = statusesIn(received);
    std::string outcome = answers.empty() ? "closed" : std::to_string(answers.front());
    for (std::size_t i = 1; i < answers.size(); ++i) outcome.append("+").append(std::to_string(answers[i]));
    if (!closed) outcome.append("+open");
    figures.set(c.name, outcome);

    const bool acceptable =
        closed && answers.size() <= 1 &&
        (answers.empty() ? c.mayCloseUnanswered
                         : std::find(c.statuses.begin(), c.statuses.end(), answers.front()) != c.statuses.end());
    if (!acceptable) ++wrongOutcomes;
    EXPECT_TRUE(closed) << "the connection stayed open: " << received.substr(0, 300);
    EXPECT_LE(answers.size(), 1u) << "bytes after a refused request were served: " << received.substr(0, 600);
    if (answers.empty()) {
      EXPECT_TRUE(c.mayCloseUnanswered) << "closed without an answer";
    } else {
      EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), answers.front()), c.statuses.end())
          << received.substr(0, 300);
      ++refused;
    }
    ASSERT_TRUE(service->process().running());
    EXPECT_TRUE(servesNormally());
  }
  figures.set("faults", static_cast<std::int64_t>(malformedCases().size()));
  figures.set("answered", std::int64_t{refused});
  figures.set("failed", std::int64_t{wrongOutcomes});
  const FdCount after = waitForSockets(service->process().pid(), sockets, 10s);
  figures.set("sockets_before", std::int64_t{sockets});
  figures.set("sockets_after", std::int64_t{after.sockets});
  figures.set("rss_before_kib", rssBefore);
  figures.set("rss_after_kib", rssKiB(service->process().pid()));
  EXPECT_EQ(after.sockets, sockets);
}

TEST_F(HttpFaults, SigtermUnderLoadExitsZeroPromptly) {
  Figures figures("sigterm_under_load");
  figures.set("faults", std::int64_t{1});
  auto nats = NatsServer::start();
  ASSERT_TRUE(nats) << nats.error().message;
  startService(nats->url());
  ASSERT_TRUE(service->process().waitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));

  BundleLoad load({.port = service->port(), .threads = 8, .timeout = 10s, .reconnect = false}, *workload);
  load.start();
  std::this_thread::sleep_for(1500ms);
  const std::int64_t signalNs = wallNanos();
  ASSERT_TRUE(service->process().signal(SIGTERM));
  const auto exitCode = service->process().waitExit(10s);
  const std::int64_t exitedNs = wallNanos();
  const bool loadEnded = load.waitDone(20s);

  std::int64_t beforeSignal = 0;
  std::int64_t cut = 0;
  std::int64_t wrong = 0;
  std::string firstWrong;
  for (const auto& o : load.outcomes()) {
    if (o.endNs < signalNs) ++beforeSignal;
    // Once the signal is in, an answer may still come (it must be right) or the connection ends.
    const bool right = o.expected || (o.status == 0 && o.endNs >= signalNs);
    if (o.status == 0 && o.endNs >= signalNs) ++cut;
    if (!right) {
      ++wrong;
      if (firstWrong.empty()) firstWrong = "status " + std::to_string(o.status) + ": " + o.detail;
    }
  }
  figures.set("requests", static_cast<std::int64_t>(load.outcomes().size()));
  figures.set("answered_before_signal", beforeSignal);
  figures.set("cut_by_exit", cut);
  figures.set("failed", wrong);
  figures.set("exit_code", exitCode ? std::int64_t{*exitCode} : std::int64_t{-1});
  figures.set("exit_ms", (exitedNs - signalNs) / 1'000'000);
  ASSERT_TRUE(exitCode.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*exitCode, 0);
  // A couple of seconds at most: the bus connection's flush at close is bounded by 2 s.
  EXPECT_LE((exitedNs - signalNs) / 1'000'000, 5000);
  EXPECT_TRUE(loadEnded);
  EXPECT_EQ(wrong, 0) << firstWrong;
  EXPECT_GT(beforeSignal, 0);
  const std::string out = service->process().stdoutText();
  const std::string shutdownLine = "\n🛑 Shutting down PELLITH Decision Agent...\n";
  ASSERT_GE(out.size(), shutdownLine.size());
  EXPECT_EQ(out.substr(out.size() - shutdownLine.size()), shutdownLine);
  // Handlers still running may log after it, until the process ends.
  const auto messages = service->logMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "🔌 Disconnected from TAMBERLO infrastructure"), messages.end());
  EXPECT_FALSE(loopbackPortAccepts(service->port()));
}

}  // namespace
}  // namespace pellith::test
