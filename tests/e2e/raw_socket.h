#pragma once
// A loopback TCP connection driven byte by byte, for tests that hold many connections open at
// once, send part of a request and look at what came back without blocking.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellith::test {

class RawSocket {
 public:
  RawSocket() = default;
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // A connection to 127.0.0.1:port; not open (IsOpen false) when it could not be made.
  static RawSocket Connect(std::uint16_t port);

  bool IsOpen() const { return fd_ >= 0; }
  // Sends all of `bytes` unless the connection fails; false then.
  bool Send(std::string_view bytes);
  // Reads what arrives within `wait` (or until the peer closes) and keeps it in Received().
  void ReadFor(std::chrono::milliseconds wait);
  const std::string& Received() const { return received_; }
  // The peer closed (or reset) the connection, as seen by a read.
  bool PeerClosed() const { return peerClosed_; }
  void Close();

 private:
  int fd_ = -1;
  std::string received_;
  bool peerClosed_ = false;
};

// The status of the first answer in `bytes`, 0 when none is there yet.
int StatusOf(std::string_view bytes);

}  // namespace pellith::test
