#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/systemd_notify.h"
#include "http/server.h"

namespace pellith {

// Tells the service manager that the service lives (WATCHDOG=1) every half of the manager's
// watchdog timeout, as long as the server makes progress (http::HttpServer::Stalled). While it
// makes none the manager hears nothing, and once the timeout has passed it ends and restarts the
// service. A stall is logged once when it begins and once when it ends.
class ServiceWatchdog {
 public:
  // Starts the thread; the first WATCHDOG=1 goes out at once. `server` and `notifier` must outlive
  // the watchdog.
  ServiceWatchdog(http::HttpServer& server, const SystemdNotifier& notifier, std::chrono::microseconds timeout);
  // Stops and joins the thread.
  ~ServiceWatchdog();
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

 private:
  void Run();

  http::HttpServer& server_;
  const SystemdNotifier& notifier_;
  const std::chrono::microseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;     // last: starts once everything above exists
};

}  // namespace pellith
