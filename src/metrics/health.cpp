#include "metrics/health.h"

#include <exception>
#include <string>
#include <utility>

#include "common/thread_name.h"

namespace pellith::metrics {

HealthChecker::HealthChecker(Storage& store)
    : store_(store), thread_([this] {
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

void HealthChecker::Run() {
  std::vector<Callback> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      batch.swap(waiting_);
    }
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
