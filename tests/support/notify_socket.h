#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"

namespace pellith::test {

// The service manager's side of the notification protocol, for tests: an AF_UNIX datagram socket
// bound in a private temporary directory (or in the abstract namespace), whose path goes into the
// child's NOTIFY_SOCKET. Each datagram received is one message.
class NotifySocket {
 public:
  static Result<NotifySocket> Open(bool abstract = false);

  NotifySocket(NotifySocket&& other) noexcept;
  NotifySocket& operator=(NotifySocket&& other) noexcept;
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket();

  // What NOTIFY_SOCKET is set to: the path, or "@name" for the abstract namespace.
  const std::string& Address() const { return address_; }
  // The next message, or nullopt when none came within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // Waits for a message equal to `message`, dropping others; false when none came within `timeout`.
  bool WaitFor(const std::string& message, std::chrono::milliseconds timeout);

 private:
  NotifySocket() = default;
  int fd_ = -1;
  std::string dir_;
  std::string address_;
};

}  // namespace pellith::test
