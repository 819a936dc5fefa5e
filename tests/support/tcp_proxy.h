#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "common/error.h"
#include "support/loopback_listener.h"

namespace pellith::test {

// A loopback TCP relay in front of a server port, with a gate. While the gate is open, each accepted
// connection is relayed to 127.0.0.1:<upstream>; while it is shut, accepted connections are closed at
// once, so a client that reconnects cannot get through until the test opens the gate. When either side
// of a relayed connection ends, both are closed. One thread serves everything; the destructor stops it.
class TcpProxy {
 public:
  static Result<std::unique_ptr<TcpProxy>> Start(std::uint16_t upstreamPort);

  struct Key {
   private:
    Key() = default;
    friend class TcpProxy;
  };
  TcpProxy(Key, LoopbackListener listener, std::uint16_t upstreamPort)
      : listener_(std::move(listener)), upstreamPort_(upstreamPort) {}
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  void SetOpen(bool open) { open_.store(open); }

 private:
  void Run();

  LoopbackListener listener_;
  std::uint16_t upstreamPort_ = 0;
  std::atomic<bool> open_{true};
  std::thread thread_;
};

}  // namespace pellith::test
