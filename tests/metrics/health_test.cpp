/*
 * Tests how HealthChecker turns a store's Ping, and after some failures its CheckTables, into the
 * outcome handed to the callbacks of Check() and kept for LatestOutcome(). PingStore can hold a
 * read open, which lets the tests place questions and destruction in the middle of it; TableStore
 * gives fixed answers and counts the table checks. Ask and AskOnce turn the callback into a value
 * to wait for. The checker uses the store by reference, so each test declares the store first and
 * it outlives the checker.
 */
#include "metrics/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/memory_store.h"

namespace pellith::metrics {
namespace {

using namespace std::chrono_literals;

// A store whose Ping waits until released when asked to, and answers "read N" failures or success.
class PingStore : public test::MemoryStore {
 public:
  // kNumberedFailures puts the number of the read in its message, so a test can tell which read
  // answered a question.
  enum class Mode { kOk, kNumberedFailures, kThrow };

  // Takes its number and signals entered_ before it blocks, so WaitForPings can return while the
  // read is still held. Waiting on released_ gives up mu_, which lets the test call Release,
  // SetMode or Pings meanwhile. The mode is looked at only after the wait.
  Status Ping() override {
    std::unique_lock lock(mu_);
    const int n = ++pings_;
    entered_.notify_all();
    released_.wait(lock, [this] { return !hold_; });
    if (mode_ == Mode::kThrow) throw std::runtime_error("boom");
    if (mode_ == Mode::kNumberedFailures) return Fail("read " + std::to_string(n));
    return Ok();
  }

  void SetMode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      // The lock is dropped before the notify, so a woken Ping does not run straight into a mutex
      // still held here.
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }
  // Waits until `n` reads have begun.
  bool WaitForPings(int n) {
    std::unique_lock lock(mu_);
    // Counts reads begun, not finished. Returns false if the count is not reached in ten seconds,
    // so a checker that never reads fails the test and does not hang it.
    return entered_.wait_for(lock, 10s, [&] { return pings_ >= n; });
  }
  int Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

 private:
  // Guards mode_, hold_ and pings_, which the test's thread and the reading thread both use.
  std::mutex mu_;
  std::condition_variable entered_;
  std::condition_variable released_;
  Mode mode_ = Mode::kOk;
  bool hold_ = false;
  int pings_ = 0;
};

// The outcome one Check() delivered, as text: "ok" or the error.
std::future<std::string> Ask(HealthChecker& checker) {
  // Shared because the callback may run after Ask has returned, and because a promise cannot be
  // copied while a lambda holding a shared pointer to it can.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  checker.Check([promise](const Status& s) { promise->set_value(s ? "ok" : s.error().message); });
  return answer;
}

TEST(HealthCheckerTest, AnswersWithTheStoresOutcome) {
  struct Case {
    PingStore::Mode mode;
    std::string answer;
  };
  for (const auto& c : {Case{PingStore::Mode::kOk, "ok"}, Case{PingStore::Mode::kNumberedFailures, "read 1"},
                        Case{PingStore::Mode::kThrow, "health read failed: boom"}}) {
    // A new store for each case starts the numbering again, hence "read 1". The throwing case
    // shows that an exception from Ping reaches the asker as an error with a prefix.
    PingStore store;
    store.SetMode(c.mode);
    HealthChecker checker(store);
    auto answer = Ask(checker);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answer);
  }
}

// A read already under way may have started before the state the asker wants to know about, so it
// must not answer later questions. The two asked meanwhile share one following read, which makes
// two reads for three questions.
TEST(HealthCheckerTest, QuestionsDuringAReadGetTheNextRead) {
  PingStore store;
  store.SetMode(PingStore::Mode::kNumberedFailures);
  store.Hold();
  HealthChecker checker(store);
  auto first = Ask(checker);
  // Without this wait the second and third questions could arrive before the first read began and
  // be answered by it.
  ASSERT_TRUE(store.WaitForPings(1));
  auto second = Ask(checker);
  auto third = Ask(checker);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  store.Release();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), "read 1");
  EXPECT_EQ(second.get(), "read 2");
  EXPECT_EQ(third.get(), "read 2");
  EXPECT_EQ(store.Pings(), 2);
}

TEST(HealthCheckerTest, DestructionWaitsForTheReadAndDropsWaitingQuestions) {
  PingStore store;
  store.Hold();
  std::atomic<int> answered{0};
  // Held in an optional so that the test decides when the destructor runs.
  std::optional<HealthChecker> checker(std::in_place, store);
  checker->Check([&](const Status&) { ++answered; });
  ASSERT_TRUE(store.WaitForPings(1));
  checker->Check([&](const Status&) { ++answered; });
  // Runs on another thread because the destructor blocks until the held read ends, and this thread
  // has to call Release.
  auto destroyed = std::async(std::launch::async, [&] { checker.reset(); });
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);  // the read still runs
  store.Release();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.load(), 1);  // the running read answered; the waiting question never is
  // Still one read: the dropped question did not start another.
  EXPECT_EQ(store.Pings(), 1);
}

}  // namespace
}  // namespace pellith::metrics

namespace pellith::metrics {
namespace {

// A store whose read fails as set, and whose table check answers as set, counting the checks.
class TableStore : public test::MemoryStore {
 public:
  TableStore(Status ping, Status tables) : ping_(std::move(ping)), tables_(std::move(tables)) {}
  Status Ping() override { return ping_; }
  Status CheckTables() override {
    ++checks;
    return tables_;
  }
  // Atomic because the test with a period polls it while the checker goes on reading.
  std::atomic<int> checks{0};

 private:
  Status ping_;
  Status tables_;
};

// The callback refers to a promise on this stack frame, so the function must not return before it
// has been called; get() waits for that, with no time limit.
Status AskOnce(HealthChecker& checker) {
  std::promise<Status> answer;
  checker.Check([&](const Status& s) { answer.set_value(s); });
  return answer.get_future().get();
}

// When the table check reports kNotFound, its message and kind replace those of the failed read.
TEST(HealthChecker, AFailedReadForWantOfATableSaysWhichOne) {
  TableStore store(Fail("no such table: decisions"), Fail("missing table decisions", ErrorKind::kNotFound));
  HealthChecker checker(store);
  const Status outcome = AskOnce(checker);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "missing table decisions");
  EXPECT_EQ(outcome.error().kind, ErrorKind::kNotFound);
}

TEST(HealthChecker, OtherFailuresKeepTheReadsReason) {
  // The table check could not be made (or found both tables): the read's own reason stands.
  TableStore store(Fail("disk I/O error"), Fail("database is locked", ErrorKind::kBusy));
  HealthChecker checker(store);
  const Status outcome = AskOnce(checker);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "disk I/O error");
}

// The table check is set to report a missing table, which would change the message if it were
// made. A kBusy read must skip it, so the count stays 0.
TEST(HealthChecker, ALockWaitedOutIsNotFollowedByATableCheck) {
  TableStore store(Fail("database is locked", ErrorKind::kBusy), Fail("missing table decisions", ErrorKind::kNotFound));
  HealthChecker checker(store);
  const Status outcome = AskOnce(checker);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "database is locked");
  EXPECT_EQ(store.checks.load(), 0);
}

TEST(HealthChecker, WithAPeriodItReadsUnaskedAndKeepsTheLatestOutcome) {
  TableStore store(Fail("disk I/O error"), Ok());
  HealthChecker checker(store, 20ms);
  // One deadline covers both polling loops, so together they wait ten seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The store is read at the start and every period after, nobody asking; each read fails here.
  while (checker.LatestOutcome() == HealthChecker::Outcome::kUnknown && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(checker.LatestOutcome(), HealthChecker::Outcome::kFailing);
  while (store.checks.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Each failed read here is followed by a table check, so three checks stand for three reads.
  EXPECT_GE(store.checks.load(), 3);
}

TEST(HealthChecker, WithoutAPeriodItReadsOnlyWhenAsked) {
  TableStore store(Ok(), Ok());
  HealthChecker checker(store);
  // Leaves time for an unasked read to show itself before the outcome is checked to be still
  // unknown.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(checker.LatestOutcome(), HealthChecker::Outcome::kUnknown);
  EXPECT_TRUE(AskOnce(checker));
  // Looked at right after the answer, so the checker has to store the outcome before it calls the
  // callback.
  EXPECT_EQ(checker.LatestOutcome(), HealthChecker::Outcome::kHealthy);
}

TEST(HealthChecker, AGoodReadChecksNoTables) {
  TableStore store(Ok(), Fail("missing table decisions", ErrorKind::kNotFound));
  HealthChecker checker(store);
  EXPECT_TRUE(AskOnce(checker));
  EXPECT_EQ(store.checks.load(), 0);
}

}  // namespace
}  // namespace pellith::metrics
