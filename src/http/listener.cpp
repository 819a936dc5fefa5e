/*
 * Binds the listening socket and keeps one accept pending on loop 0. Each accept first takes a
 * placement on some loop; a connection that arrives carries it on to the callback, and a failed
 * accept gives it back. Errors then part three ways: accept again at once, wait on a timer with
 * growing delays, or record the failure and stop all loops. Open comes before Start, and after
 * that the acceptor belongs to loop 0's thread, while other threads read only the atomics.
 */
#include "http/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "common/ascii.h"
#include "http/host_port.h"
#include "log/log.h"

namespace pellith::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Listener::Listener(IoLoops& loops, OnConnection onConnection)
    : loops_(loops), onConnection_(std::move(onConnection)), acceptor_(loops.At(0)), retry_(loops.At(0)) {}

Status Listener::Open(std::string_view address) {
  address_ = address;
  auto parts = SplitHostPort(address);
  PELLITH_RETURN_IF_ERROR(parts);

  if (parts->host.empty()) {
    // All interfaces: one dual-stack IPv6 socket, or plain IPv4 where IPv6 is missing.
    beast::error_code ec;
    const char* step = BindTo(tcp::endpoint(tcp::v6(), parts->port), true, ec);
    if (!ec) return Ok();
    // These errors mean that IPv6 or its dual-stack option is not to be had. Any other, such as a
    // port in use, is reported rather than hidden by a try with IPv4.
    const bool noIpv6 = ec == asio::error::address_family_not_supported ||
                        ec == boost::system::errc::address_not_available || std::string_view(step) == "setsockopt";
    if (!noIpv6) return OpFailure(step, ec);
    step = BindTo(tcp::endpoint(tcp::v4(), parts->port), false, ec);
    if (ec) return OpFailure(step, ec);
    return Ok();
  }

  beast::error_code ec;
  // A failed parse means the host is a name. It is then resolved synchronously, so Open blocks
  // until the lookup ends.
  asio::ip::address ip = asio::ip::make_address(parts->host, ec);
  if (ec) {
    tcp::resolver resolver(loops_.At(0));
    auto results = resolver.resolve(parts->host, std::to_string(parts->port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Fail(fmt::format("listen tcp: lookup {}: {}", parts->host,
                              LowerFirstLetter(ec ? ec.message() : std::string("no such host"))));
    }
    // Like other servers given a name, listen on one of its addresses, IPv4 first.
    ip = results.begin()->endpoint().address();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        ip = entry.endpoint().address();
        break;
      }
    }
  }
  // Dual-stack is asked for only with the unspecified address "::"; a particular IPv6 address has
  // no IPv4 side to serve.
  const char* step = BindTo(tcp::endpoint(ip, parts->port), ip.is_v6() && ip.to_v6().is_unspecified(), ec);
  if (ec) return OpFailure(step, ec);
  return Ok();
}

unsigned short Listener::Port() const { return port_.load(std::memory_order_relaxed); }

void Listener::Start() {
  accepting_.store(true, std::memory_order_relaxed);
  // Posted, so that the first accept is started on loop 0's thread too; it waits in the queue if
  // that loop is not running yet.
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
}

void Listener::Close() {
  accepting_.store(false, std::memory_order_relaxed);
  // cancel() and close() cannot recall a completion that is already queued. The handlers check
  // this flag so that such a one does not start another accept after an error or a retry.
  closed_ = true;
  port_.store(0, std::memory_order_relaxed);
  beast::error_code ignored;
  retry_.cancel();
  acceptor_.close(ignored);
}

const char* Listener::BindTo(const tcp::endpoint& endpoint, bool dualStack, beast::error_code& ec) {
  beast::error_code ignored;
  port_.store(0, std::memory_order_relaxed);
  // Open may call this twice, and the acceptor must be closed before it can be opened for another
  // protocol.
  acceptor_.close(ignored);
  const char* step = "socket";
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && dualStack) {
    step = "setsockopt";
    // Must precede bind: the system does not let this option change on a bound socket.
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) {
    step = "setsockopt";
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    acceptor_.close(ignored);
    return step;
  }
  // Asked of the socket because port 0 lets the system choose; Port() then gives the real number.
  const tcp::endpoint local = acceptor_.local_endpoint(ec);
  if (ec) {
    acceptor_.close(ignored);
    return "getsockname";
  }
  port_.store(local.port(), std::memory_order_relaxed);
  return step;
}

Status Listener::OpFailure(std::string_view step, const beast::error_code& ec) const {
  // Reads, for instance, "listen tcp :80: bind: address already in use".
  return Fail(fmt::format("listen tcp {}: {}: {}", address_, step, LowerFirstLetter(ec.message())));
}

void Listener::Accept() {
  const std::size_t loop = loops_.Occupancy().Place();
  // The new socket is tied to the chosen loop's executor, but the handler runs on the acceptor's,
  // loop 0.
  acceptor_.async_accept(loops_.At(loop).get_executor(),
                         [this, loop](beast::error_code ec, Socket socket) { OnAccept(ec, std::move(socket), loop); });
}

void Listener::OnAccept(beast::error_code ec, Socket socket, std::size_t loop) {
  if (!ec) {
    backoff_ = std::chrono::milliseconds(0);
    // Needed after a retry, which cleared the flag; testing first spares a write for each
    // connection.
    if (!accepting_.load(std::memory_order_relaxed)) accepting_.store(true, std::memory_order_relaxed);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    onConnection_(std::move(socket), loop);
    return Accept();
  }
  loops_.Occupancy().Leave(loop);  // no connection came for the placement
  if (ec == asio::error::operation_aborted || closed_) return;
  // These concern a single attempt, not the listening socket, so there is nothing to wait for.
  if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
      ec == asio::error::would_block) {
    return Accept();
  }
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
      ec == asio::error::no_permission) {
    // Out of descriptors or memory for now: wait a little longer each time, then try again.
    accepting_.store(false, std::memory_order_relaxed);
    // The waits run 5, 10, 20 and so on to 640 ms, then stay at 1000; a successful accept sets
    // them back to 0.
    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min<std::chrono::milliseconds>(backoff_ * 2, std::chrono::seconds(1));
    log::Printf("⚠️ http: Accept error: {}; retrying in {}ms", LowerFirstLetter(ec.message()), backoff_.count());
    retry_.expires_after(backoff_);
    retry_.async_wait([this](beast::error_code waitEc) {
      if (!waitEc && !closed_) Accept();
    });
    return;
  }
  accepting_.store(false, std::memory_order_relaxed);
  // Set before the loops are stopped, so it is in place for whoever reads it once their threads
  // have ended.
  failure_ = Error{fmt::format("accept tcp {}: {}", address_, LowerFirstLetter(ec.message()))};
  loops_.Stop();
}

}  // namespace pellith::http::internal
