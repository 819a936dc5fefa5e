#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "support/loopback_listener.h"

namespace pellith::test {

// A NATS server that completes a client's handshake and then never reads from it again: it sends
// INFO, reads up to the client's first PING (after its CONNECT), answers PONG and holds the socket
// open. The client's later writes fill the socket buffers and then block, as with a server that hangs
// or a peer that stopped taking data. Every connection, a reconnection included, gets the same. It
// listens on 127.0.0.1 and a port of its own; the destructor closes every socket.
class StallingNatsServer {
 public:
  struct Options {
    // Receive buffer of the accepted sockets: small, so a client stalls after little data.
    int receiveBufferBytes = 4096;
  };

  static Result<std::unique_ptr<StallingNatsServer>> Start(Options options);
  static Result<std::unique_ptr<StallingNatsServer>> Start() { return Start(Options{}); }

  struct Key {
   private:
    Key() = default;
    friend class StallingNatsServer;
  };
  StallingNatsServer(Key, LoopbackListener listener) : listener_(std::move(listener)) {}
  ~StallingNatsServer();
  StallingNatsServer(const StallingNatsServer&) = delete;
  StallingNatsServer& operator=(const StallingNatsServer&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  std::string Url() const;  // nats://127.0.0.1:<port>

  // Connections whose handshake has been answered so far.
  int Handshakes() const { return handshakes_.load(); }
  // Waits until at least `count` handshakes have been answered, for at most `timeout`.
  bool WaitForHandshakes(int count, std::chrono::milliseconds timeout) const;

 private:
  void Run();

  LoopbackListener listener_;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace pellith::test
