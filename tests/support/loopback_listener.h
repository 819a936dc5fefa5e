#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace pellith::test {

// A listening TCP socket on 127.0.0.1 and a port of its own, with a pipe through which the test's
// thread tells the thread serving the socket to stop: the frame of the tests' small fake servers.
// The destructor closes every descriptor.
class LoopbackListener {
 public:
  // `what` names the server in the errors. A `receiveBufferBytes` above 0 sets SO_RCVBUF, which the
  // accepted sockets inherit.
  static Result<LoopbackListener> Open(std::string_view what, int receiveBufferBytes = 0);

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  int Fd() const { return fd_; }
  std::uint16_t Port() const { return port_; }
  // Readable once Wake() has been called: the serving thread polls it beside its sockets.
  int WakeFd() const { return wakeRead_; }
  void Wake() const;

 private:
  LoopbackListener() = default;

  int fd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::uint16_t port_ = 0;
};

// Sends all of `data`, however many calls it takes; false when the peer has gone.
bool SendAll(int fd, std::string_view data);

}  // namespace pellith::test
