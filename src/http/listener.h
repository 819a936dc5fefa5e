#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/io_loops.h"

namespace pellith::http::internal {

// Owns the listening socket and accepts connections on the first I/O loop, handing each (placed on
// the loop IoLoops::Occupancy chose before it came) to `onConnection`, which starts a session for
// it that takes over the placement.
class Listener {
 public:
  using OnConnection = std::function<void(Socket, std::size_t loop)>;

  Listener(IoLoops& loops, OnConnection onConnection);

  // Binds and listens on `address` ("host:port", "[v6]:port" or ":port"; all interfaces, dual-stack
  // where IPv6 exists, for an empty host).
  Status Open(std::string_view address);

  // The bound port; 0 when not bound. Safe from any thread (the socket itself is the first loop's
  // once it accepts).
  unsigned short Port() const;

  void Start();
  // Stops accepting and closes the listening socket; on the first I/O loop's thread.
  void Close();

  // Set when accepting failed for good; read once the I/O threads have stopped.
  const std::optional<Error>& Failure() const { return failure_; }

  // False before Start(), while accepting waits to retry, and once it has failed; safe from any thread.
  bool Accepting() const { return accepting_.load(std::memory_order_relaxed); }

 private:
  // Opens, configures, binds and listens; on failure returns the step that failed, with `ec` set.
  const char* BindTo(const boost::asio::ip::tcp::endpoint& endpoint, bool dualStack, boost::system::error_code& ec);

  Status OpFailure(std::string_view step, const boost::system::error_code& ec) const;

  void Accept();

  void OnAccept(boost::system::error_code ec, Socket socket, std::size_t loop);

  IoLoops& loops_;
  OnConnection onConnection_;
  std::atomic<bool> accepting_{false};
  std::atomic<unsigned short> port_{0};  // of the bound socket, set by BindTo
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  std::string address_;
  std::optional<Error> failure_;
  bool closed_ = false;  // on the first loop's thread
};

}  // namespace pellith::http::internal
