#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith {

// Notifications to the service manager (systemd's Type=notify): each message is one datagram of
// NAME=value lines ("READY=1", "STOPPING=1", "WATCHDOG=1") sent to the AF_UNIX datagram socket that
// NOTIFY_SOCKET names (a path, or "@name" in the abstract namespace). Without NOTIFY_SOCKET nothing
// is sent and every call succeeds. Safe to use from any thread.
class SystemdNotifier {
 public:
  // A variable's value, or nullptr when it is not set.
  using Environment = std::function<const char*(const char* variable)>;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from `env` (the process's environment by
  // default). A NOTIFY_SOCKET that cannot be used is an error.
  static Result<SystemdNotifier> FromEnvironment(const Environment& env = {});

  SystemdNotifier(SystemdNotifier&&) noexcept;
  SystemdNotifier& operator=(SystemdNotifier&&) noexcept;
  ~SystemdNotifier();

  // True when there is a manager to tell.
  bool Enabled() const { return socket_ != nullptr; }
  // Sends `state` as one datagram; does nothing when not enabled.
  Status Notify(std::string_view state) const;
  // How often the manager wants WATCHDOG=1 at the latest (WatchdogSec=), or 0 when it wants none
  // from this process (no WATCHDOG_USEC, or a WATCHDOG_PID that names another process).
  std::chrono::microseconds WatchdogTimeout() const { return watchdog_; }

 private:
  struct Socket;
  SystemdNotifier(std::unique_ptr<Socket> socket, std::chrono::microseconds watchdog);

  std::unique_ptr<Socket> socket_;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace pellith
