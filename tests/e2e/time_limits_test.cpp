// The service's HTTP time limits through the real binary, table-driven over raw loopback sockets: a
// head sent a byte per second and a body that stalls are answered 408 and closed, an idle
// keep-alive connection and one that never sends are closed without a word, a body that keeps
// coming is read; each counted in /metrics. The same table runs over TLS, where the handshake comes
// first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_probes.h"
#include "support/http_client.h"
#include "support/sqlite_fixture.h"
#include "support/test_pki.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHeader = 2s;
constexpr auto kBody = 1s;
constexpr auto kIdle = 1500ms;
constexpr std::string_view kBundle = R"({"start_id":"S"})";

struct Step {
  std::string bytes;
  std::chrono::milliseconds pause;  // after the bytes
};

struct LimitCase {
  const char* name;
  std::vector<Step> script;  // sent before the answer is read
  int status;                // 0: closed without an answer
  const char* phase;         // the timeout counted; nullptr: none
  Clock::duration atLeast;   // from the start of the script to the answer or the close
  friend std::ostream& operator<<(std::ostream& o, const LimitCase& c) { return o << c.name; }
};

std::string Head(std::size_t contentLength) {
  return fmt::format("POST /decision/bundle HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", contentLength);
}

// One byte at a time, `gap` apart.
std::vector<Step> Trickled(std::string_view bytes, std::chrono::milliseconds gap) {
  std::vector<Step> steps;
  for (const char c : bytes) steps.push_back({std::string(1, c), gap});
  return steps;
}

std::vector<LimitCase> Cases() {
  std::vector<LimitCase> cases;
  cases.push_back({"HeadAByteASecond", Trickled(Head(kBundle.size()), 1000ms), 408, "header", kHeader});
  {
    std::vector<Step> stalled{{Head(kBundle.size()) + std::string(kBundle.substr(0, 5)), 0ms}};
    cases.push_back({"BodyStalled", stalled, 408, "body", kBody});
  }
  {
    std::vector<Step> slowBody{{Head(kBundle.size()), 0ms}};
    for (const Step& s : Trickled(kBundle, 300ms)) slowBody.push_back(s);
    cases.push_back({"BodyKeepsComing", slowBody, 200, nullptr, 300ms * (kBundle.size() - 1)});
  }
  cases.push_back({"NeverSends", {}, 0, "idle", kIdle});
  cases.push_back(
      {"IdleAfterAnAnswer", {{Head(kBundle.size()) + std::string(kBundle), 0ms}}, 200, "idle", Clock::duration(0)});
  cases.push_back({"EmptyLinesBeforeTheRequest",
                   {{"\r\n\r\n" + Head(kBundle.size()) + std::string(kBundle), 0ms}},
                   200,
                   nullptr,
                   Clock::duration(0)});
  return cases;
}

class TimeLimitsTest : public ::testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override { Start({}); }

  void Start(EnvChanges env) {
    db_.CreateDecisionTables(true);
    db_.InsertDecision("S", "Start", "active", "null", "null", "2024-05-01 10:00:00");
    env.insert(env.end(),
               {{"PELLITH_HEADER_TIMEOUT", "2"}, {"PELLITH_BODY_TIMEOUT", "1"}, {"PELLITH_IDLE_TIMEOUT", "1.5"}});
    auto started = StartWithAdmin({.dbPath = db_.Path(), .extraEnv = std::move(env)}, adminPort_);
    ASSERT_TRUE(started) << started.error().message;
    service_.emplace(std::move(*started));
  }

  // Runs the case's script on `client`, a fresh connection, and checks what came of it.
  void Check(const LimitCase& c, HttpClient& client, std::string_view figuresName);

  TempDb db_;
  std::uint16_t adminPort_ = 0;
  std::optional<ServiceProcess> service_;
};

void TimeLimitsTest::Check(const LimitCase& c, HttpClient& client, std::string_view figuresName) {
  // The script stops once the answer is in: the service may answer before it ends.
  std::optional<Clock::time_point> answeredAt;
  int status = 0;
  const auto start = Clock::now();
  for (const Step& step : c.script) {
    if (client.WaitReadable(0ms) || !client.Send(step.bytes)) break;
    if (step.pause > 0ms && client.WaitReadable(step.pause)) break;
  }
  if (c.status != 0) {
    auto reply = client.ReadResponse();
    answeredAt = Clock::now();
    if (reply) status = reply->status;
  }
  EXPECT_EQ(status, c.status);
  // Without an answer to wait for, the close is what the case is about.
  std::optional<Clock::time_point> silentClose;
  if (c.status == 0) {
    EXPECT_TRUE(client.WaitForClose());
    silentClose = Clock::now();
  }
  // Read now: a keep-alive connection's idle time starts after its answer.
  std::string counts;
  for (const char* phase : {"header", "body", "idle"}) {
    const auto n = AdminMetric(adminPort_, fmt::format("pellith_http_timeouts_total{{phase=\"{}\"}}", phase));
    ASSERT_TRUE(n.has_value()) << phase;
    const bool counted = c.phase != nullptr && std::string_view(c.phase) == phase && c.status != 200;
    // (an idle time after an answer has not run out yet)
    EXPECT_EQ(*n, counted ? 1 : 0) << phase;
    counts += fmt::format(" {}={}", phase, *n);
  }
  // An answer that ends the connection, or the idle time after one, or the silence, ends in a close
  // (bounded loosely: the proof it does not hang). The coarse clock may fire a few ms early.
  const auto closeWait = silentClose ? start : Clock::now();
  const bool closed = silentClose ? true : c.phase != nullptr ? client.WaitForClose() : false;
  const auto closedAt = silentClose ? *silentClose : Clock::now();
  const auto ended = (answeredAt ? *answeredAt : closedAt) - start;
  EXPECT_GE(ended, c.atLeast - 50ms);
  if (c.phase != nullptr) {
    EXPECT_TRUE(closed);
    EXPECT_LT(closedAt - start, c.atLeast + kIdle + 5s);
    if (std::string_view(c.phase) == "idle") {
      const auto idle = AdminMetric(adminPort_, "pellith_http_timeouts_total{phase=\"idle\"}");
      EXPECT_EQ(idle, 1.0);
    }
  }
  PrintFigures(std::string(figuresName) + c.name,
               fmt::format("status={} answer_or_close_ms={} close_after_ms={}{}", status, Millis(ended),
                           Millis(closedAt - closeWait), counts));
}

TEST_P(TimeLimitsTest, ClosesWhatTakesTooLong) {
  auto client = service_->Connect();
  ASSERT_TRUE(client) << client.error().message;
  Check(GetParam(), *client, "TimeLimits.");
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeLimitsTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class TimeLimitsOverTlsTest : public TimeLimitsTest {
 protected:
  void SetUp() override {
    auto pki = TestPki::Make();
    ASSERT_TRUE(pki) << pki.error().message;
    pki_.emplace(std::move(*pki));
    Start({{"PELLITH_TLS_CERT_FILE", pki_->Pem("server")}, {"PELLITH_TLS_KEY_FILE", pki_->Key("server")}});
  }

  std::optional<TestPki> pki_;
};

TEST_P(TimeLimitsOverTlsTest, ClosesWhatTakesTooLong) {
  auto client = HttpClient::ConnectTls("127.0.0.1", service_->Port(), {.caFile = pki_->Pem("ca")});
  ASSERT_TRUE(client) << client.error().message;
  Check(GetParam(), *client, "TimeLimitsOverTls.");
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeLimitsOverTlsTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellith::test
