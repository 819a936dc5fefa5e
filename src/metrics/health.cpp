#include "metrics/health.h"

#include <exception>
#include <string>
#include <utility>

#include "common/thread_name.h"

namespace pellith::metrics {

HealthChecker::HealthChecker(Storage& store, std::chrono::milliseconds period)
    : store_(store), period_(period), thread_([this] {
        NameThisThread("pellith-health");
        Run();
      }) {}

HealthChecker::~HealthChecker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void HealthChecker::Check(Callback done) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(done));
  }
  ready_.notify_one();
}

Status HealthChecker::Read() {
  Status outcome = Ok();
  try {
    outcome = store_.Ping();
    // A read that fails for want of a table says which one is missing. One that waited out a lock
    // has used its time.
    if (!outcome && outcome.error().kind != ErrorKind::kBusy) {
      if (Status tables = store_.CheckTables(); !tables && tables.error().kind == ErrorKind::kNotFound) {
        outcome = std::move(tables);
      }
    }
  } catch (const std::exception& e) {
    outcome = Fail(std::string("health read failed: ") + e.what());
  } catch (...) {
    outcome = Fail("health read failed");
  }
  latest_.store(outcome ? Outcome::kHealthy : Outcome::kFailing, std::memory_order_relaxed);
  return outcome;
}

void HealthChecker::Run() {
  std::vector<Callback> batch;
  // A checker with a period reads once at the start, then whenever the period passes unasked.
  bool due = period_.count() > 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      const auto asked = [this] { return stopping_ || !waiting_.empty(); };
      if (!due) {
        if (period_.count() > 0) {
          due = !ready_.wait_for(lock, period_, asked);
        } else {
          ready_.wait(lock, asked);
        }
      }
      if (stopping_) return;
      batch.swap(waiting_);
    }
    due = false;
    const Status outcome = Read();
    for (Callback& done : batch) {
      try {
        done(outcome);
      } catch (...) {
        // An answer that cannot be delivered (out of memory) is left to the asker's own deadline.
      }
    }
    batch.clear();
  }
}

}  // namespace pellith::metrics
