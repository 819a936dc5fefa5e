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

// Gives each test a service over a freshly generated graph and a workload fetched from it while
// nothing is wrong. Replies under fault are compared with that workload, so a test can tell a
// wrong answer from a right one.
class HttpFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GenerateDagDb(db_.Path(), 2000, 3, 7));
    StartService({});
  }

  // Starts a service and fetches its workload; a test may call it again to swap the service for
  // one with another bus URL. The old workload goes with the old service, as it belongs to the
  // service it was fetched from.
  void StartService(const std::string& natsURL) {
    workload_.reset();
    service_.reset();
    auto started = ServiceProcess::Start({.dbPath = db_.Path(), .natsURL = natsURL});
    ASSERT_TRUE(started) << started.error().message;
    service_.emplace(std::move(*started));
    auto fetched = Workload::Fetch(service_->Port(), kStartIDs);
    ASSERT_TRUE(fetched) << fetched.error().message;
    workload_.emplace(std::move(*fetched));
  }

  // The service's sockets once the clients of the set-up have gone: the listener and, when
  // connected, the bus.
  int IdleSockets() {
    // The pause lets the service notice that the set-up's clients have closed. Counted too early,
    // their sockets would raise the baseline, and the later comparison for equality would fail.
    std::this_thread::sleep_for(200ms);
    return OpenFds(service_->Process().Pid()).sockets;
  }

  // One correct bundle on a fresh connection.
  bool ServesNormally() {
    auto client = HttpClient::Connect("127.0.0.1", service_->Port(), 10s);
    if (!client) return false;
    const auto& c = workload_->Cases().front();
    auto reply = client->Request("POST", kBundleTarget, c.requestBody);
    return reply && workload_->Matches(0, reply->status, reply->body);
  }

  // There is no Connection header, so under HTTP/1.1 the connection stays open after the answer;
  // the slow clients rely on that to send several requests on one connection.
  std::string BundleRequest(std::size_t index) const {
    const std::string& body = workload_->Cases()[index].requestBody;
    return "POST /decision/bundle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Members are destroyed in reverse order, so the database outlives the service that reads it.
  TempDb db_{"http.db"};
  std::optional<ServiceProcess> service_;
  std::optional<Workload> workload_;
};

// Runs held, vanishing, slow and normal clients side by side, then checks that the normal and slow
// ones got right answers and that the socket count fell back to the level measured first.
TEST_F(HttpFaults, SlowAndVanishingClientsLeaveOthersUnharmed) {
  Figures figures("slow_and_vanishing_clients");
  const int sockets = IdleSockets();

  // Connections that stop mid-headers and mid-body and hold on while the others are served.
  constexpr int kHeld = 64;
  std::vector<RawConnection> held;
  for (int i = 0; i < kHeld; ++i) {
    auto c = RawConnection::Connect(service_->Port());
    ASSERT_TRUE(c) << c.error().message;
    const std::string full = BundleRequest(static_cast<std::size_t>(i) % kStartIDs.size());
    const std::size_t headerEnd = full.find("\r\n\r\n");
    // Even connections stop halfway through the headers; odd ones send the headers, the blank line
    // and half the body. With headerEnd 120 and 164 bytes in all, the cuts are 60 and 124 + 40 / 2
    // = 144.
    const std::size_t cut = i % 2 == 0 ? headerEnd / 2 : headerEnd + 4 + (full.size() - headerEnd - 4) / 2;
    ASSERT_TRUE(c->Send(std::string_view(full).substr(0, cut)));
    held.push_back(std::move(*c));
  }

  BundleLoad normal({.port = service_->Port(), .threads = 8, .maxRequestsPerThread = 300, .timeout = 10s}, *workload_);
  normal.Start();

  // Clients that send part of a request and go, by FIN or by reset, over and over.
  std::atomic<bool> churning{true};
  std::atomic<int> vanished{0};
  std::thread churn([&] {
    // Ends after 2000 rounds even if the flag stays set; a round whose connect or send fails is
    // used up without counting as vanished.
    for (int i = 0; i < 2000 && churning.load(); ++i) {
      auto c = RawConnection::Connect(service_->Port());
      if (!c) continue;
      const std::string full = BundleRequest(static_cast<std::size_t>(i) % kStartIDs.size());
      // The cut lies between 1 and size - 1, so something is sent but never a whole request. For
      // 164 bytes, round 10 gives 1 + 370 % 163 = 45.
      const std::size_t cut = 1 + static_cast<std::size_t>(i * 37) % (full.size() - 1);
      if (!c->Send(std::string_view(full).substr(0, cut))) continue;
      if (i % 2 == 0)
        c->Abort();
      else
        c->Close();
      ++vanished;
      std::this_thread::sleep_for(2ms);
    }
  });

  // Slow clients: each request goes a byte at a time, on one keep-alive connection.
  constexpr int kSlowClients = 4;
  constexpr int kSlowRequests = 3;
  std::atomic<int> slowGood{0};
  // One slot per slow client, sized before the threads start. Each thread writes its own slot
  // alone and the slots are read after the joins, so no lock is needed; an empty string means no
  // problem.
  std::vector<std::string> slowProblems(kSlowClients);
  std::vector<std::thread> slow;
  for (int s = 0; s < kSlowClients; ++s) {
    slow.emplace_back([&, s] {
      auto client = HttpClient::Connect("127.0.0.1", service_->Port(), 30s);
      if (!client) {
        slowProblems[s] = client.error().message;
        return;
      }
      for (int r = 0; r < kSlowRequests; ++r) {
        const std::size_t index = static_cast<std::size_t>(s + r) % kStartIDs.size();
        const std::string request = BundleRequest(index);
        for (char byte : request) {
          if (!client->Send(std::string_view(&byte, 1))) {
            slowProblems[s] = "send failed";
            return;
          }
          std::this_thread::sleep_for(1ms);
        }
        auto reply = client->ReadResponse();
        if (!reply || !workload_->Matches(index, reply->status, reply->body)) {
          slowProblems[s] = reply ? reply->body.substr(0, 200) : reply.error().message;
          return;
        }
        ++slowGood;
      }
    });
  }

  // The churn is told to stop only after the normal and slow clients are done, so that they are
  // served next to it. The held connections go last, and before the sockets are counted, or they
  // would still be in the count.
  const bool normalDone = normal.WaitDone(120s);
  for (auto& t : slow) t.join();
  churning = false;
  churn.join();
  held.clear();

  const LoadTally t = Tally(normal.Outcomes());
  figures.Set("requests", t.sent);
  figures.Set("failed", t.noAnswer + t.unexpected);
  figures.Set("max_latency_ms", t.maxLatencyMs);
  figures.Set("slow_requests", std::int64_t{kSlowClients * kSlowRequests});
  figures.Set("slow_answered", std::int64_t{slowGood.load()});
  figures.Set("held_connections", std::int64_t{kHeld});
  figures.Set("vanished_clients", std::int64_t{vanished.load()});
  figures.Set("faults", std::int64_t{kHeld + vanished.load() + kSlowClients});
  EXPECT_TRUE(normalDone) << "the normal clients did not finish within the bound";
  EXPECT_EQ(t.expected, 8 * 300) << t.firstProblem;
  for (int s = 0; s < kSlowClients; ++s) EXPECT_EQ(slowProblems[s], "") << "slow client " << s;
  EXPECT_EQ(slowGood.load(), kSlowClients * kSlowRequests);
  EXPECT_GT(vanished.load(), 0);

  // Every abandoned connection is closed on the server's side too.
  const FdCount after = WaitForSockets(service_->Process().Pid(), sockets, 10s);
  figures.Set("sockets_before", std::int64_t{sockets});
  figures.Set("sockets_after", std::int64_t{after.sockets});
  EXPECT_EQ(after.sockets, sockets);
  EXPECT_TRUE(ServesNormally());
}

// One bad request: the bytes to send first, an optional stream to follow, and the answers that
// count as a proper refusal.
struct MalformedCase {
  const char* name;
  std::string head;
  // Sent after the head in 64 KiB pieces, up to `streamBytes`, while the server reads.
  enum class Stream { kNone, kFiller, kChunks } stream = Stream::kNone;
  std::uint64_t streamBytes = 0;
  std::vector<int> statuses;  // acceptable answers
  // Set for the streamed cases. A server that answers and closes while the client still sends may
  // cause a reset, and the client can then lose the answer before reading it.
  bool mayCloseUnanswered = false;
};

std::string Post(const std::string& headers) { return "POST /decision/bundle HTTP/1.1\r\nHost: a\r\n" + headers; }

std::vector<MalformedCase> MalformedCases() {
  using S = MalformedCase::Stream;
  // 64 MiB plus 1 MiB, 68,157,440 bytes; it serves both as the announced Content-Length and as the
  // amount streamed.
  const std::uint64_t overLimit = (std::uint64_t{64} << 20) + (std::uint64_t{1} << 20);
  // The NUL case passes its length, 15, because a string built from the bare literal would end at
  // the NUL. The overflowing chunk size has more than 16 hex digits, which no 64-bit integer
  // holds.
  return {
      {"bad_request_line", "GARBAGE\r\n\r\n", S::kNone, 0, {400}},
      {"bad_version", "GET /tamberlo/metrics HTTP/1.x\r\nHost: a\r\n\r\n", S::kNone, 0, {400}},
      {"header_without_colon", Post("Content-Type application/json\r\n\r\n"), S::kNone, 0, {400}},
      {"nul_in_header", Post(std::string("X-Test: a\0b\r\n\r\n", 15)), S::kNone, 0, {400}},
      {"bad_content_length", Post("Content-Length: 12abc\r\n\r\n"), S::kNone, 0, {400}},
      {"conflicting_content_length", Post("Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"), S::kNone, 0, {400}},
      {"content_length_and_chunked",
       Post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
       S::kNone,
       0,
       {400}},
      {"chunk_size_not_hex", Post("Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"), S::kNone, 0, {400}},
      {"chunk_size_overflow",
       Post("Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF1\r\nabc\r\n0\r\n\r\n"),
       S::kNone,
       0,
       {400, 413}},
      {"chunk_longer_than_announced",
       Post("Transfer-Encoding: chunked\r\n\r\n5\r\nhello, world\r\n0\r\n\r\n"),
       S::kNone,
       0,
       {400}},
      // A body whose length cannot be told must not be taken as empty, or its bytes would be served
      // as the next request on the connection.
      {"transfer_encoding_not_chunked",
       Post("Transfer-Encoding: gzip\r\n\r\nGET /tamberlo/metrics HTTP/1.1\r\nHost: a\r\n\r\n"),
       S::kNone,
       0,
       {501}},
      {"huge_header_value", "GET /tamberlo/metrics HTTP/1.1\r\nHost: a\r\nX-Big: ", S::kFiller, 2u << 20, {431}, true},
      {"huge_header_count", "GET /tamberlo/metrics HTTP/1.1\r\nHost: a\r\n", S::kFiller, 2u << 20, {431}, true},
      {"huge_request_line", "GET /", S::kFiller, 2u << 20, {400, 414, 431}, true},
      {"body_over_limit_declared",
       Post("Content-Length: " + std::to_string(overLimit) + "\r\n\r\n"),
       S::kFiller,
       overLimit,
       {413},
       true},
      {"body_over_limit_chunked", Post("Transfer-Encoding: chunked\r\n\r\n"), S::kChunks, overLimit, {413}, true},
  };
}

// Status codes of the responses in `bytes`, in order.
std::vector<int> StatusesIn(const std::string& bytes) {
  std::vector<int> found;
  // The marker is 9 characters long, so the code is the three characters at pos + 9: "HTTP/1.1 400
  // Bad Request" gives 400. A status line cut off before its third digit is left out.
  for (auto pos = bytes.find("HTTP/1.1 "); pos != std::string::npos; pos = bytes.find("HTTP/1.1 ", pos + 9)) {
    if (pos + 12 <= bytes.size()) found.push_back(std::atoi(bytes.substr(pos + 9, 3).c_str()));
  }
  return found;
}

// Each case gets its own connection, and passes if the service refuses it with at most one answer,
// closes the connection and then serves a correct bundle to another client.
TEST_F(HttpFaults, MalformedAndOversizedRequestsAreRefusedWithoutHarm) {
  Figures figures("malformed_http");
  const int sockets = IdleSockets();
  const std::int64_t rssBefore = RssKiB(service_->Process().Pid());
  int refused = 0;
  int wrongOutcomes = 0;
  for (const auto& c : MalformedCases()) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(service_->Port());
    ASSERT_TRUE(conn) << conn.error().message;
    std::string received;
    // A failed send is not a test failure: the service may already have refused the request and
    // closed, which the read below finds out.
    bool sendCut = !conn->Send(c.head);
    if (c.stream != MalformedCase::Stream::kNone) {
      std::string piece;
      if (c.stream == MalformedCase::Stream::kChunks) {
        // The chunk size is hexadecimal: 10000 is 65,536, matching the 0x10000 data bytes that
        // follow.
        piece = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
      } else if (std::string(c.name) == "huge_header_count") {
        for (int i = 0; piece.size() < 0x10000; ++i) piece += "X-Filler-" + std::to_string(i % 10) + ": value\r\n";
      } else {
        // No line end in the filler, so the header value or request line it extends never
        // finishes.
        piece.assign(0x10000, std::string(c.name).rfind("body", 0) == 0 ? 'b' : 'h');
      }
      // Stop as soon as the server says something (or cuts the connection).
      for (std::uint64_t sent = 0; sent < c.streamBytes && !sendCut; sent += piece.size()) {
        // Polls without waiting. Left alone, 2 MiB goes out in 32 pieces and the over-limit body
        // in 1040.
        if (conn->Readable(0ms)) break;
        sendCut = !conn->Send(piece);
      }
    }
    const bool closed = conn->ReadUntilClosed(received, 10s);
    const std::vector<int> answers = StatusesIn(received);
    std::string outcome = answers.empty() ? "closed" : std::to_string(answers.front());
    // Yields a short label: "400" for one refusal, "closed" for none, "400+200" if leftover bytes
    // were served as another request, and "400+open" if the connection stayed open.
    for (std::size_t i = 1; i < answers.size(); ++i) outcome.append("+").append(std::to_string(answers[i]));
    if (!closed) outcome.append("+open");
    figures.Set(c.name, outcome);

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
    ASSERT_TRUE(service_->Process().Running());
    EXPECT_TRUE(ServesNormally());
  }
  figures.Set("faults", static_cast<std::int64_t>(MalformedCases().size()));
  figures.Set("answered", std::int64_t{refused});
  figures.Set("failed", std::int64_t{wrongOutcomes});
  const FdCount after = WaitForSockets(service_->Process().Pid(), sockets, 10s);
  figures.Set("sockets_before", std::int64_t{sockets});
  figures.Set("sockets_after", std::int64_t{after.sockets});
  figures.Set("rss_before_kib", rssBefore);
  figures.Set("rss_after_kib", RssKiB(service_->Process().Pid()));
  EXPECT_EQ(after.sockets, sockets);
}

TEST_F(HttpFaults, SigtermUnderLoadExitsZeroPromptly) {
  Figures figures("sigterm_under_load");
  figures.Set("faults", std::int64_t{1});
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  // Replaces the service from SetUp with one on the bus, so the stop has a bus connection to close
  // as well.
  StartService(nats->Url());
  ASSERT_TRUE(service_->Process().WaitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));

  // Without reconnecting, a client thread ends once the service closes its connection, which lets
  // WaitDone return after the exit.
  BundleLoad load({.port = service_->Port(), .threads = 8, .timeout = 10s, .reconnect = false}, *workload_);
  load.Start();
  std::this_thread::sleep_for(1500ms);
  // Read before the signal is sent, so whatever ended earlier than this time owes nothing to the
  // stop.
  const std::int64_t signalNs = WallNanos();
  ASSERT_TRUE(service_->Process().Signal(SIGTERM));
  const auto exitCode = service_->Process().WaitExit(10s);
  const std::int64_t exitedNs = WallNanos();
  const bool loadEnded = load.WaitDone(20s);

  std::int64_t beforeSignal = 0;
  std::int64_t cut = 0;
  std::int64_t inFlightCut = 0;
  std::int64_t inFlightAnswered = 0;
  std::int64_t wrong = 0;
  std::string firstWrong;
  for (const auto& o : load.Outcomes()) {
    // With the signal at 1000, a request from 990 to 1010 was in flight and must be answered; one
    // started at 1005 may end with status 0 and is counted as cut; a status 0 that ended at 995 is
    // wrong.
    if (o.endNs < signalNs) ++beforeSignal;
    // Once the signal is in, an answer may still come (it must be right) or the connection ends.
    const bool right = o.expected || (o.status == 0 && o.endNs >= signalNs);
    if (o.status == 0 && o.endNs >= signalNs) ++cut;
    // A request sent before the signal and not yet answered is in flight: the stop answers it. What
    // is cut is only what was sent after (on a connection the stop closes after its answer).
    if (o.startNs < signalNs && o.endNs >= signalNs) (o.status == 0 ? inFlightCut : inFlightAnswered) += 1;
    if (!right) {
      ++wrong;
      if (firstWrong.empty()) firstWrong = "status " + std::to_string(o.status) + ": " + o.detail;
    }
  }
  figures.Set("requests", static_cast<std::int64_t>(load.Outcomes().size()));
  figures.Set("answered_before_signal", beforeSignal);
  figures.Set("cut_by_exit", cut);
  figures.Set("in_flight_answered", inFlightAnswered);
  figures.Set("in_flight_cut", inFlightCut);
  figures.Set("failed", wrong);
  figures.Set("exit_code", exitCode ? std::int64_t{*exitCode} : std::int64_t{-1});
  figures.Set("exit_ms", (exitedNs - signalNs) / 1'000'000);
  ASSERT_TRUE(exitCode.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*exitCode, 0);
  // A couple of seconds at most: the bus connection's flush at close is bounded by 2 s.
  EXPECT_LE((exitedNs - signalNs) / 1'000'000, 5000);
  EXPECT_TRUE(loadEnded);
  EXPECT_EQ(wrong, 0) << firstWrong;
  EXPECT_EQ(inFlightCut, 0) << "a request in flight at the signal was not answered";
  EXPECT_GT(beforeSignal, 0);
  const std::string out = service_->Process().StdoutText();
  const std::string shutdownLine = "\n🛑 Shutting down PELLITH Decision Agent...\n";
  // Checked first because the sizes are unsigned: with a shorter output the subtraction below
  // would wrap around.
  ASSERT_GE(out.size(), shutdownLine.size());
  EXPECT_EQ(out.substr(out.size() - shutdownLine.size()), shutdownLine);
  // Handlers still running may log after it, until the process ends.
  const auto messages = service_->LogMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "🔌 Disconnected from TAMBERLO infrastructure"), messages.end());
  EXPECT_FALSE(LoopbackPortAccepts(service_->Port()));
}

}  // namespace
}  // namespace pellith::test
