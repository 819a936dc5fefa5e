/*
 * Runs one thread that alternates between asking the server for a stall reason and sleeping for
 * half the timeout. Destruction sets stopping_ under mu_, wakes the thread and joins it, so a stop
 * does not sit out the interval.
 */
#include "api/watchdog.h"

#include <string>

#include "common/thread_name.h"
#include "log/log.h"

namespace pellith {

ServiceWatchdog::ServiceWatchdog(http::HttpServer& server, const SystemdNotifier& notifier,
                                 std::chrono::microseconds timeout)
    : server_(server), notifier_(notifier), interval_(timeout / 2), thread_([this] {
        NameThisThread("pellith-watchdog");
        Run();
      }) {}

ServiceWatchdog::~ServiceWatchdog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ServiceWatchdog::Run() {
  bool stalled = false;
  bool notifyFailed = false;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Released while the server is asked and systemd told, so the destructor can set stopping_
    // meanwhile.
    lock.unlock();
    const std::string stuck = server_.Stalled();
    if (stuck.empty()) {
      if (stalled) log::Line("✅ The service makes progress again: telling systemd it lives");
      stalled = false;
      // A manager that stopped listening is said once; the service goes on.
      if (auto told = notifier_.Notify("WATCHDOG=1"); !told && !notifyFailed) {
        log::Printf("⚠️ {}", told.error().message);
        notifyFailed = true;
      }
    } else if (!stalled) {
      stalled = true;
      log::Printf("⚠️ The service makes no progress ({}): no longer telling systemd it lives", stuck);
    }
    lock.lock();
    // The predicate catches a stop set while the lock was released, whose notify found nobody
    // waiting. A 30 s timeout gives waits of 15 s.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace pellith
