#include "http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "http/exchange.h"
#include "http/request_parser.h"
#include "http/worker_pool.h"
#include "log/log.h"

namespace pellith::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
// Every connection's socket runs on its own strand, so its handlers never overlap.
using Socket = asio::basic_stream_socket<tcp, Strand>;

constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;
// After the server decides to close, it keeps reading (and discarding) this much so that unread
// client bytes do not turn the close into a reset that destroys the final response in flight.
constexpr std::size_t kDrainLimit = 256u << 10;
constexpr std::size_t kDrainChunk = 16u << 10;
// Per-connection buffers above this size are released after the request that needed them.
constexpr std::size_t kKeepCapacity = 64u << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

unsigned defaultIoThreads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, cores / 4);
}

unsigned defaultWorkerThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// OS error texts start with a capital ("Address already in use"); this service's errors are
// lower-case throughout.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// What every connection shares: read-only routes and the pool that runs their handlers.
struct Shared {
  const Router& router;
  WorkerPool& pool;
};

// One client connection: reads a request, answers it, and repeats while the connection is kept
// alive. One request is in progress at a time, so pipelined requests are answered in order.
class Session final : public std::enable_shared_from_this<Session>, public WorkerPool::Job {
 public:
  Session(Socket socket, const Shared& shared) : socket_(std::move(socket)), shared_(shared) {}

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // On a worker thread. Nothing else touches the session until the response is posted back.
  void runJob() noexcept override {
    callHandler();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writeResponse(); });
  }

 private:
  void readHeader() {
    parser_.emplace(request_, target_);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return failRead(ec);
    if (parser_->is_done()) return onRequest();
    if (parser_->version() >= 11 && parser_->expectsContinue()) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code writeEc, std::size_t) {
                          if (writeEc) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->failRead(ec);
      self->onRequest();
    });
  }

  void onRequest() {
    context_.version = parser_->version();
    context_.keepAlive = parser_->keep_alive();
    context_.headOnly = parser_->isHead();

    const Resolution resolution = resolve(shared_.router, target_, request_, response_);
    if (resolution.kind == Resolution::Kind::BadRequest) return writeErrorAndClose(400);
    if (resolution.kind == Resolution::Kind::Reply) return writeResponse();

    route_ = resolution.route;
    if (route_->dispatch == Dispatch::Inline) {
      callHandler();
      return writeResponse();
    }
    shared_.pool.submit(shared_from_this());
  }

  void callHandler() noexcept {
    try {
      response_ = route_->handler(request_);
      if (response_.status < 100 || response_.status > 999) {
        // request_.path is a registered route here, never arbitrary client text.
        log::printf("http: handler for {} {} answered invalid status {}", request_.method, request_.path,
                    response_.status);
        response_ = internalErrorReply();
      }
    } catch (const std::exception& e) {
      log::printf("http: handler for {} {} failed: {}", request_.method, request_.path, e.what());
      response_ = internalErrorReply();
    } catch (...) {
      log::printf("http: handler for {} {} failed", request_.method, request_.path);
      response_ = internalErrorReply();
    }
  }

  void writeResponse() {
    const bool withBody = writeResponseHead(head_, response_, context_);
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_),
        withBody ? asio::const_buffer(response_.body.data(), response_.body.size()) : asio::const_buffer(),
    };
    asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      if (!self->context_.keepAlive) return self->closeGracefully();
      self->releaseLargeBuffers();
      self->readHeader();
    });
  }

  void failRead(beast::error_code ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      switch (static_cast<bhttp::error>(ec.value())) {
        case bhttp::error::end_of_stream:    // closed between requests
        case bhttp::error::partial_message:  // closed mid-request
          return closeNow();
        case bhttp::error::header_limit:
        case bhttp::error::buffer_overflow:
          return writeErrorAndClose(431);
        case bhttp::error::body_limit:
          return writeErrorAndClose(413);
        default:
          return writeErrorAndClose(400);
      }
    }
    closeNow();  // transport failure: nobody to answer
  }

  void writeErrorAndClose(int status) {
    writeConnectionError(head_, status, 11);
    asio::async_write(socket_, asio::buffer(head_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->closeGracefully();
    });
  }

  // Sends FIN, then reads until the client closes too (or enough has been discarded).
  void closeGracefully() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    buffer_.clear();
    drained_ = 0;
    drain();
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kDrainLimit) return self->closeNow();
                              self->drain();
                            });
  }

  void closeNow() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void releaseLargeBuffers() {
    if (request_.body.capacity() > kKeepCapacity) std::string().swap(request_.body);
    if (response_.body.capacity() > kKeepCapacity) std::string().swap(response_.body);
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
  }

  Socket socket_;
  const Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;  // fills request_ and target_
  Request request_;
  std::string target_;
  Response response_;
  std::string head_;  // the serialized response head, reused across requests
  ReplyContext context_;
  const Router::Route* route_ = nullptr;
  std::size_t drained_ = 0;
};

struct HostPort {
  std::string host;
  unsigned short port = 0;
};

Result<HostPort> splitHostPort(std::string_view address) {
  auto invalid = [&](std::string_view why) { return fail(fmt::format("listen tcp: address {}: {}", address, why)); };
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return invalid("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return invalid("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return invalid("too many colons in address");
    port = address.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos) return invalid("unexpected bracket in address");
  if (port.empty() || port.size() > 5) return invalid("invalid port");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return invalid("invalid port");
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

// Owns the listening socket and accepts connections, handing each to a new Session.
class Listener {
 public:
  Listener(asio::io_context& ioc, const Shared& shared) : ioc_(ioc), shared_(shared), acceptor_(ioc), retry_(ioc) {}

  Status open(std::string_view address) {
    address_ = address;
    auto parts = splitHostPort(address);
    if (!parts) return std::unexpected(parts.error());

    if (parts->host.empty()) {
      // All interfaces: one dual-stack IPv6 socket, or plain IPv4 where IPv6 is missing.
      beast::error_code ec;
      const char* step = bindTo(tcp::endpoint(tcp::v6(), parts->port), true, ec);
      if (!ec) return ok();
      const bool noIpv6 = ec == asio::error::address_family_not_supported ||
                          ec == boost::system::errc::address_not_available || std::string_view(step) == "setsockopt";
      if (!noIpv6) return opFailure(step, ec);
      step = bindTo(tcp::endpoint(tcp::v4(), parts->port), false, ec);
      if (ec) return opFailure(step, ec);
      return ok();
    }

    beast::error_code ec;
    asio::ip::address ip = asio::ip::make_address(parts->host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(parts->host, std::to_string(parts->port), tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return fail(fmt::format("listen tcp: lookup {}: {}", parts->host,
                                lowerFirst(ec ? ec.message() : std::string("no such host"))));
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
    const char* step = bindTo(tcp::endpoint(ip, parts->port), ip.is_v6() && ip.to_v6().is_unspecified(), ec);
    if (ec) return opFailure(step, ec);
    return ok();
  }

  unsigned short port() const {
    beast::error_code ec;
    const tcp::endpoint local = acceptor_.local_endpoint(ec);
    return ec ? 0 : local.port();
  }

  void start() {
    asio::post(acceptor_.get_executor(), [this] { accept(); });
  }

  // Set when accepting failed for good; read once the I/O threads have stopped.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  // Opens, configures, binds and listens; on failure returns the step that failed, with `ec` set.
  const char* bindTo(const tcp::endpoint& endpoint, bool dualStack, beast::error_code& ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    const char* step = "socket";
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec && dualStack) {
      step = "setsockopt";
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
    if (ec) acceptor_.close(ignored);
    return step;
  }

  Status opFailure(std::string_view step, const beast::error_code& ec) const {
    return fail(fmt::format("listen tcp {}: {}: {}", address_, step, lowerFirst(ec.message())));
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_),
                           [this](beast::error_code ec, Socket socket) { onAccept(ec, std::move(socket)); });
  }

  void onAccept(beast::error_code ec, Socket socket) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), shared_)->start();
      return accept();
    }
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
        ec == asio::error::would_block) {
      return accept();
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == asio::error::no_permission) {
      // Out of descriptors or memory for now: wait a little longer each time, then try again.
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min<std::chrono::milliseconds>(backoff_ * 2, std::chrono::seconds(1));
      log::printf("http: Accept error: {}; retrying in {}ms", lowerFirst(ec.message()), backoff_.count());
      retry_.expires_after(backoff_);
      retry_.async_wait([this](beast::error_code waitEc) {
        if (!waitEc) accept();
      });
      return;
    }
    failure_ = Error{fmt::format("accept tcp {}: {}", address_, lowerFirst(ec.message()))};
    ioc_.stop();
  }

  asio::io_context& ioc_;
  const Shared& shared_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  std::string address_;
  std::optional<Error> failure_;
};

}  // namespace

// Members are destroyed in reverse order: the listener, then the pool (dropping queued jobs
// while their sockets' io_context still exists), then the io_context (releasing the remaining
// connections), and the routes last.
struct HttpServer::Impl {
  Impl(Router r, ServerOptions o)
      : router(std::move(r)),
        ioThreads(o.ioThreads != 0 ? o.ioThreads : defaultIoThreads()),
        workerThreads(o.workerThreads != 0 ? o.workerThreads : defaultWorkerThreads()),
        ioc(static_cast<int>(ioThreads)),
        shared{router, pool},
        listener(ioc, shared) {}

  void runIo() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::printf("http: {}", e.what());
      }
    }
  }

  Router router;
  unsigned ioThreads;
  unsigned workerThreads;
  asio::io_context ioc;
  WorkerPool pool;
  Shared shared;
  Listener listener;
  bool listening = false;
  std::atomic<bool> ran{false};
};

HttpServer::HttpServer(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

HttpServer::~HttpServer() {
  stop();
  impl_->pool.stop();
}

Status HttpServer::listen(std::string_view address) {
  if (impl_->listening) return fail("http: server is already listening");
  auto opened = impl_->listener.open(address);
  if (!opened) return opened;
  impl_->listening = true;
  return ok();
}

unsigned short HttpServer::port() const { return impl_->listening ? impl_->listener.port() : 0; }

Status HttpServer::run() {
  if (!impl_->listening) return fail("http: server is not listening");
  if (impl_->ran.exchange(true)) return fail("http: server has already run");
  impl_->pool.start(impl_->workerThreads);
  impl_->listener.start();
  std::vector<std::thread> threads;
  threads.reserve(impl_->ioThreads - 1);
  for (unsigned i = 1; i < impl_->ioThreads; ++i) threads.emplace_back([this] { impl_->runIo(); });
  impl_->runIo();
  for (std::thread& t : threads) t.join();
  impl_->pool.stop();
  if (const auto& failure = impl_->listener.failure()) return std::unexpected(*failure);
  return ok();
}

void HttpServer::stop() { impl_->ioc.stop(); }

Status listenAndServe(std::string_view address, Router router, ServerOptions options) {
  HttpServer server(std::move(router), options);
  if (auto listening = server.listen(address); !listening) return listening;
  auto served = server.run();
  if (!served) return served;
  return fail("http: server closed");
}

}  // namespace pellith::http
