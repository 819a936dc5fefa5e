#include "http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/ascii.h"
#include "common/cpu_count.h"
#include "common/thread_name.h"
#include "common/time_slice.h"
#include "http/exchange.h"
#include "http/host_port.h"
#include "http/loop_occupancy.h"
#include "http/memory_trim.h"
#include "http/request_parser.h"
#include "http/worker_pool.h"
#include "log/log.h"

namespace pellith::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A connection's socket belongs to one I/O thread's io_context, so its handlers never overlap.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// The I/O threads' time slice. When the workers keep every core busy, an I/O thread woken by a
// socket or a finished handler would otherwise wait for a worker's slice (about 3 ms) to end,
// holding up every connection of its loop: at 64 connections that was the p99.
constexpr std::chrono::microseconds kIoThreadSlice{100};

// The most one read asks the socket for.
constexpr std::size_t kReadChunk = 64u << 10;
// After the server decides to close, it keeps reading (and discarding) this much so that unread
// client bytes do not turn the close into a reset that destroys the final response in flight.
constexpr std::size_t kDrainLimit = 256u << 10;
constexpr std::size_t kDrainChunk = 16u << 10;
// What each per-request container of a connection may keep for the next request; more is given
// back after the request that needed it, so that an idle connection holds about 64 KiB at most
// (16 + 16 + 8 + 8 + 4 + 4 + 4 x 1 KiB) whatever came before. Typical requests stay well within
// these, so they allocate nothing again.
constexpr std::size_t kKeepReadBuffer = 16u << 10;
constexpr std::size_t kKeepRequestBody = 16u << 10;
constexpr std::size_t kKeepResponseBody = 8u << 10;
constexpr std::size_t kKeepRequestHeaders = 8u << 10;  // the list and its texts
constexpr std::size_t kKeepResponseHeaders = 4u << 10;
constexpr std::size_t kKeepResponseHead = 4u << 10;
constexpr std::size_t kKeepText = 1u << 10;  // method, target, path, query
// Freed at once, this much is worth giving back to the system (see memory_trim.h).
constexpr std::size_t kLargeRelease = 256u << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection alone on its I/O loop runs a blocking handler there only if its last one took less:
// a connection placed on that loop meanwhile waits for at most about this long.
constexpr auto kQuickHandler = std::chrono::milliseconds(1);

// Sized from the CPUs the process may use, not the machine's: under a cpuset or taskset more threads
// than cores would only queue for them (and each worker keeps its own SQLite page cache). The I/O
// threads answer the inline routes themselves, so metrics and health scale with their number; half
// the cores keeps them level with a plain static server where a quarter fell behind it, and costs
// bundles nothing, as idle I/O threads only sleep in epoll.
unsigned DefaultIoThreads() { return (UsableCpuCount() + 1) / 2; }

unsigned DefaultWorkerThreads() { return UsableCpuCount(); }

// What every connection shares: read-only routes and limits, the pool that runs the handlers, and the
// count of open connections.
struct Shared {
  const Router& router;
  WorkerPool& pool;
  RequestLimits limits;
  std::atomic<std::int64_t>& openConnections;
};

// Counts one open connection for as long as it lives.
class OpenConnection {
 public:
  explicit OpenConnection(std::atomic<std::int64_t>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~OpenConnection() { count_.fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::atomic<std::int64_t>& count_;
};

// Heap bytes a container holds beyond its own object.
std::size_t HeapBytes(const std::string& text) {
  static const std::size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? text.capacity() + 1 : 0;
}

std::size_t HeapBytes(const std::vector<Header>& headers) {
  std::size_t bytes = headers.capacity() * sizeof(Header);
  for (const Header& h : headers) bytes += HeapBytes(h.name) + HeapBytes(h.value);
  return bytes;
}

// Frees what `container` holds when that is more than `keep`; returns the bytes freed.
template <typename Container>
std::size_t Release(Container& container, std::size_t keep) {
  const std::size_t held = HeapBytes(container);
  if (held <= keep) return 0;
  Container().swap(container);
  return held;
}

// What both kinds of connection do with their socket: read and parse one request at a time, write
// the answer, and close. `Derived` decides what a parsed request leads to (OnRequest) and may add to
// the close (OnClose). One request is in progress at a time, so pipelined requests are answered in
// order. Requests are read and parsed on the connection's I/O thread; an answer is written by
// whichever thread made it (a worker, for handlers of the pool), which also starts the next read.
// That thread is then the only one using the connection: the I/O thread has no operation of it
// pending until the thread starts one, after which the thread leaves the connection alone.
template <class Derived>
class Connection : public std::enable_shared_from_this<Derived> {
 public:
  Connection(Socket socket, RequestLimits limits) : socket_(std::move(socket)), limits_(limits) {
    // Writes from the thread that has the answer must never wait for the client; asynchronous
    // operations work the same in this mode.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~Connection() {
    if (const std::size_t held = HeldBytes(); held >= kLargeRelease) NoteLargeRelease(held);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = Self()] { self->ReadRequest(); });
  }

 protected:
  std::shared_ptr<Derived> Self() { return this->shared_from_this(); }

  void ReadRequest() {
    parser_.emplace(request_, target_, limits_);
    continueChecked_ = false;
    Parse();  // pipelined bytes may hold the whole request already
  }

  // Takes the request line's facts for the answer and finds the request's route: kRoute when the
  // caller is to answer, otherwise the answer (a redirect, a 404 or a 400) is on its way already.
  Resolution Route(const Router& router) {
    context_.version = parser_->Version();
    context_.keepAlive = parser_->keep_alive();
    context_.headOnly = parser_->IsHead();
    const Resolution resolution = Resolve(router, target_, request_, response_);
    if (resolution.kind == Resolution::Kind::kBadRequest) WriteErrorAndClose(400);
    if (resolution.kind == Resolution::Kind::kReply) WriteResponse();
    return resolution;
  }

  // Writes response_ from the calling thread as far as the socket takes it without waiting (the
  // whole of a typical answer), then goes on to the next request. What the socket cannot take now
  // is left to an asynchronous write, which goes on from the I/O thread.
  void WriteResponse() {
    const bool withBody = WriteResponseHead(head_, response_, context_);
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_),
        withBody ? asio::const_buffer(response_.body.data(), response_.body.size()) : asio::const_buffer(),
    };
    beast::error_code ec;
    while (buffers[0].size() + buffers[1].size() != 0) {
      std::size_t sent = socket_.write_some(buffers, ec);
      if (ec) break;
      const std::size_t fromHead = std::min(sent, buffers[0].size());
      buffers[0] += fromHead;
      buffers[1] += sent - fromHead;
    }
    if (!ec) return AnswerSent();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return CloseNow();
    asio::async_write(socket_, buffers, [self = Self()](beast::error_code writeEc, std::size_t) {
      if (writeEc) return self->CloseNow();
      self->AnswerSent();
    });
  }

  void WriteErrorAndClose(int status) {
    WriteConnectionError(head_, status, 11);
    asio::async_write(socket_, asio::buffer(head_), [self = Self()](beast::error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->CloseGracefully();
    });
  }

  void CloseNow() {
    static_cast<Derived*>(this)->OnClose();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void OnClose() {}

  Socket socket_;
  Request request_;
  Response response_;

 private:
  // Offers the buffered bytes to the parser, then acts on what it found or reads more.
  void Parse() {
    while (buffer_.size() != 0) {
      beast::error_code ec;
      const auto data = buffer_.data();
      const std::size_t used = parser_->Put(std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return WriteErrorAndClose(parser_->RefusalStatus(ec));
      if (parser_->is_done()) return static_cast<Derived*>(this)->OnRequest();
      if (!continueChecked_ && parser_->is_header_done()) {
        continueChecked_ = true;
        if (parser_->Version() >= 11 && parser_->ExpectsContinue()) return WriteContinue();
      }
    }
    ReadMore();
  }

  // The answer is out: close, or wait for the next request. Pipelined bytes are parsed by a fresh
  // call on the I/O thread, so that inline routes run there whoever wrote the answer, and a
  // long pipeline answered without waiting does not deepen the stack.
  void AnswerSent() {
    if (!context_.keepAlive) return CloseGracefully();
    ReleaseLargeBuffers();
    if (buffer_.size() == 0) return ReadRequest();
    asio::post(socket_.get_executor(), [self = Self()] { self->ReadRequest(); });
  }

  void ReadMore() {
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
                            [self = Self()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              // The end of the stream, between requests or inside one, or a
                              // transport failure: nobody to answer.
                              if (ec) return self->CloseNow();
                              self->Parse();
                            });
  }

  void WriteContinue() {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = Self()](beast::error_code ec, std::size_t) {
                        if (ec) return self->CloseNow();
                        self->Parse();
                      });
  }

  // Sends FIN, then reads until the client closes too (or enough has been discarded), so unread
  // bytes do not turn the close into a reset that destroys the answer in flight.
  void CloseGracefully() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    // Nothing of the last request is needed any more while the client takes its time to close.
    buffer_.clear();
    ReleaseLargeBuffers();
    drained_ = 0;
    Drain();
  }

  void Drain() {
    socket_.async_read_some(buffer_.prepare(kDrainChunk), [self = Self()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainLimit) return self->CloseNow();
      self->Drain();
    });
  }

  // Gives back what the request just answered made the connection's containers grow to (the
  // parser goes too: it is made anew for each request).
  void ReleaseLargeBuffers() {
    parser_.reset();
    std::size_t freed = Release(request_.method, kKeepText) + Release(request_.body, kKeepRequestBody) +
                        Release(request_.headers, kKeepRequestHeaders) + Release(request_.path, kKeepText) +
                        Release(request_.rawQuery, kKeepText) + Release(target_, kKeepText) +
                        Release(response_.body, kKeepResponseBody) + Release(response_.headers, kKeepResponseHeaders) +
                        Release(head_, kKeepResponseHead);
    if (buffer_.capacity() > kKeepReadBuffer) {
      // Keeps bytes of a pipelined request that are already in.
      const std::size_t before = buffer_.capacity();
      buffer_.shrink_to_fit();
      freed += before - buffer_.capacity();
    }
    if (freed >= kLargeRelease) NoteLargeRelease(freed);
  }

  // What the containers hold, for a connection that ends.
  std::size_t HeldBytes() const {
    return HeapBytes(request_.method) + HeapBytes(request_.path) + HeapBytes(request_.rawQuery) +
           HeapBytes(request_.headers) + HeapBytes(request_.body) + HeapBytes(target_) + HeapBytes(response_.headers) +
           HeapBytes(response_.body) + HeapBytes(head_) + buffer_.capacity();
  }

  const RequestLimits limits_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;  // fills request_ and target_
  std::string target_;
  std::string head_;  // the serialized response head, reused across requests
  ReplyContext context_;
  std::size_t drained_ = 0;
  bool continueChecked_ = false;
};

// One client connection of the service's own port. Blocking handlers run on the worker pool, the
// others on this connection's I/O thread; so does a blocking one while the connection is alone on
// its loop and its last blocking handler was quick (see LoopOccupancy).
class Session final : public Connection<Session>, public WorkerPool::Job {
 public:
  Session(Socket socket, const Shared& shared, LoopOccupancy& occupancy, std::size_t loop)
      : Connection(std::move(socket), shared.limits), shared_(shared), seat_(occupancy, loop) {}

  // On a worker thread. Nothing else touches the session meanwhile: the worker writes the answer
  // and starts the next read itself (see Connection).
  void RunJob() noexcept override {
    CallTimedHandler();
    WriteResponse();
  }

 private:
  friend class Connection<Session>;

  void OnRequest() {
    const Resolution resolution = Route(shared_.router);
    if (resolution.kind != Resolution::Kind::kRoute) return;
    route_ = resolution.route;
    if (route_->dispatch == Dispatch::kInline) {
      CallHandler();
      return WriteResponse();
    }
    // The first request of a connection goes to the pool: its handlers' cost is not known yet.
    if (lastBlocking_ < kQuickHandler && seat_.TryRunAlone()) {
      CallTimedHandler();
      seat_.DoneAlone();
      return WriteResponse();
    }
    shared_.pool.Submit(Self());
  }

  void CallTimedHandler() noexcept {
    const auto start = std::chrono::steady_clock::now();
    CallHandler();
    lastBlocking_ = std::chrono::steady_clock::now() - start;
  }

  void CallHandler() noexcept {
    try {
      response_ = route_->handler(request_);
      if (response_.status < 100 || response_.status > 999) {
        // request_.path is a registered route here, never arbitrary client text.
        log::Printf("http: handler for {} {} answered invalid status {}", request_.method, request_.path,
                    response_.status);
        response_ = InternalErrorReply();
      }
    } catch (const std::exception& e) {
      log::Printf("http: handler for {} {} failed: {}", request_.method, request_.path, e.what());
      response_ = InternalErrorReply();
    } catch (...) {
      log::Printf("http: handler for {} {} failed", request_.method, request_.path);
      response_ = InternalErrorReply();
    }
  }

  const Shared& shared_;
  OpenConnection open_{shared_.openConnections};
  LoopSeat seat_;
  // How long the last blocking handler took; until one has run, longer than any.
  std::chrono::steady_clock::duration lastBlocking_ = std::chrono::steady_clock::duration::max();
  const Router::Route* route_ = nullptr;
};

// One connection to the admin listener: answers from the admin routes on this connection's I/O thread (a
// handler that answers later posts its answer back here).
class AdminSession final : public Connection<AdminSession> {
 public:
  AdminSession(Socket socket, const AdminRouter& routes, LoopOccupancy& occupancy, std::size_t loop)
      : Connection(std::move(socket), kAdminLimits),
        routes_(routes),
        seat_(occupancy, loop),
        deadline_(socket_.get_executor()) {}

 private:
  friend class Connection<AdminSession>;

  // The admin port takes small GET requests only.
  static constexpr RequestLimits kAdminLimits{.headerBytes = 16u << 10, .bodyBytes = 16u << 10};

  void OnRequest() {
    if (Route(routes_.Paths()).kind != Resolution::Kind::kRoute) return;
    const AdminRouter::Route* route = routes_.Find(request_.path);
    if (route == nullptr || (request_.method != "GET" && request_.method != "HEAD")) {
      // Only GET and HEAD of the listed paths exist here; anything else is not found.
      response_ = NotFoundReply();
      return WriteResponse();
    }
    Dispatch(*route);
  }

  void OnClose() { deadline_.cancel(); }

  void Dispatch(const AdminRouter::Route& route) {
    const std::uint64_t request = ++requests_;
    answered_ = false;
    if (route.deadline.count() > 0) {
      deadline_.expires_after(route.deadline);
      deadline_.async_wait([self = Self(), request, &route](beast::error_code ec) {
        if (ec) return;
        self->Answer(request, self->LateReply(route));
      });
    }
    AdminRouter::Done done = [self = Self(), request](Response response) {
      asio::post(self->socket_.get_executor(), [self, request, response = std::move(response)]() mutable {
        self->Answer(request, std::move(response));
      });
    };
    try {
      route.handler(request_, std::move(done));
    } catch (const std::exception& e) {
      log::Printf("http: admin handler for {} failed: {}", request_.path, e.what());
      Answer(request, InternalErrorReply());
    } catch (...) {
      log::Printf("http: admin handler for {} failed", request_.path);
      Answer(request, InternalErrorReply());
    }
  }

  Response LateReply(const AdminRouter::Route& route) {
    try {
      if (route.late) return route.late();
    } catch (...) {
      log::Printf("http: admin deadline reply for {} failed", request_.path);
    }
    return InternalErrorReply();
  }

  // The first answer to the current request is written; any other is dropped.
  void Answer(std::uint64_t request, Response response) {
    if (request != requests_ || answered_) return;
    answered_ = true;
    deadline_.cancel();
    response_ = std::move(response);
    WriteResponse();
  }

  const AdminRouter& routes_;
  LoopSeat seat_;  // counts on the loop; admin handlers never run there as blocking ones
  asio::steady_timer deadline_;
  std::uint64_t requests_ = 0;  // numbers the requests, so a late answer cannot reach a later request
  bool answered_ = false;
};

// The I/O threads' event loops: an io_context for each thread, run by that thread alone. Each
// connection stays on one of them, so its handlers run in turn without a strand, and a completion
// never has to wake a second thread of the same io_context to run its handler.
class IoLoops {
 public:
  explicit IoLoops(unsigned count) : occupancy_(count) {
    loops_.reserve(count);
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  }

  std::size_t Size() const { return loops_.size(); }
  asio::io_context& At(std::size_t i) { return loops_[i]->context; }
  // Where connections go, and whether a lone one may run its handlers on its loop's thread.
  LoopOccupancy& Occupancy() { return occupancy_; }

  // Serves on the calling thread until Stop().
  void Run(std::size_t i) {
    for (;;) {
      try {
        At(i).run();
        return;
      } catch (const std::exception& e) {
        log::Printf("http: {}", e.what());
      }
    }
  }

  // Safe from any thread, also before Run().
  void Stop() {
    for (const auto& loop : loops_) loop->context.stop();
  }

 private:
  struct Loop {
    asio::io_context context{1};  // one thread: asio then skips the hand-offs between its threads
    // Keeps run() going while the loop has nothing to do; only Stop() ends it.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  };

  // Declared first, so it outlives the loops, whose destruction ends the connections left.
  LoopOccupancy occupancy_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

// Owns the listening socket and accepts connections on the first I/O loop, handing each (placed on
// the loop IoLoops::Occupancy chose before it came) to `onConnection`, which starts a session for
// it that takes over the placement.
class Listener {
 public:
  using OnConnection = std::function<void(Socket, std::size_t loop)>;

  Listener(IoLoops& loops, OnConnection onConnection)
      : loops_(loops), onConnection_(std::move(onConnection)), acceptor_(loops.At(0)), retry_(loops.At(0)) {}

  Status Open(std::string_view address) {
    address_ = address;
    auto parts = SplitHostPort(address);
    PELLITH_RETURN_IF_ERROR(parts);

    if (parts->host.empty()) {
      // All interfaces: one dual-stack IPv6 socket, or plain IPv4 where IPv6 is missing.
      beast::error_code ec;
      const char* step = BindTo(tcp::endpoint(tcp::v6(), parts->port), true, ec);
      if (!ec) return Ok();
      const bool noIpv6 = ec == asio::error::address_family_not_supported ||
                          ec == boost::system::errc::address_not_available || std::string_view(step) == "setsockopt";
      if (!noIpv6) return OpFailure(step, ec);
      step = BindTo(tcp::endpoint(tcp::v4(), parts->port), false, ec);
      if (ec) return OpFailure(step, ec);
      return Ok();
    }

    beast::error_code ec;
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
    const char* step = BindTo(tcp::endpoint(ip, parts->port), ip.is_v6() && ip.to_v6().is_unspecified(), ec);
    if (ec) return OpFailure(step, ec);
    return Ok();
  }

  unsigned short Port() const {
    beast::error_code ec;
    const tcp::endpoint local = acceptor_.local_endpoint(ec);
    return ec ? 0 : local.port();
  }

  void Start() {
    accepting_.store(true, std::memory_order_relaxed);
    asio::post(acceptor_.get_executor(), [this] { Accept(); });
  }

  // Set when accepting failed for good; read once the I/O threads have stopped.
  const std::optional<Error>& Failure() const { return failure_; }

  // False before Start(), while accepting waits to retry, and once it has failed; safe from any thread.
  bool Accepting() const { return accepting_.load(std::memory_order_relaxed); }

 private:
  // Opens, configures, binds and listens; on failure returns the step that failed, with `ec` set.
  const char* BindTo(const tcp::endpoint& endpoint, bool dualStack, beast::error_code& ec) {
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

  Status OpFailure(std::string_view step, const beast::error_code& ec) const {
    return Fail(fmt::format("listen tcp {}: {}: {}", address_, step, LowerFirstLetter(ec.message())));
  }

  void Accept() {
    const std::size_t loop = loops_.Occupancy().Place();
    acceptor_.async_accept(loops_.At(loop).get_executor(), [this, loop](beast::error_code ec, Socket socket) {
      OnAccept(ec, std::move(socket), loop);
    });
  }

  void OnAccept(beast::error_code ec, Socket socket, std::size_t loop) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      if (!accepting_.load(std::memory_order_relaxed)) accepting_.store(true, std::memory_order_relaxed);
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      onConnection_(std::move(socket), loop);
      return Accept();
    }
    loops_.Occupancy().Leave(loop);  // no connection came for the placement
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
        ec == asio::error::would_block) {
      return Accept();
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == asio::error::no_permission) {
      // Out of descriptors or memory for now: wait a little longer each time, then try again.
      accepting_.store(false, std::memory_order_relaxed);
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min<std::chrono::milliseconds>(backoff_ * 2, std::chrono::seconds(1));
      log::Printf("http: Accept error: {}; retrying in {}ms", LowerFirstLetter(ec.message()), backoff_.count());
      retry_.expires_after(backoff_);
      retry_.async_wait([this](beast::error_code waitEc) {
        if (!waitEc) Accept();
      });
      return;
    }
    accepting_.store(false, std::memory_order_relaxed);
    failure_ = Error{fmt::format("accept tcp {}: {}", address_, LowerFirstLetter(ec.message()))};
    loops_.Stop();
  }

  IoLoops& loops_;
  OnConnection onConnection_;
  std::atomic<bool> accepting_{false};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  std::string address_;
  std::optional<Error> failure_;
};

}  // namespace

// Members are destroyed in reverse order: the listeners, then the pool (dropping queued jobs
// while their sockets' io_contexts still exist), then the io_contexts (releasing the remaining
// connections), and what the connections refer to (routes, the connection count) last.
struct HttpServer::Impl {
  Impl(Router r, ServerOptions o)
      : router(std::move(r)),
        ioThreads(o.ioThreads != 0 ? o.ioThreads : DefaultIoThreads()),
        workerThreads(o.workerThreads != 0 ? o.workerThreads : DefaultWorkerThreads()),
        loops(ioThreads),
        shared{router, pool, {.bodyBytes = o.maxBodyBytes}, openConnections},
        listener(loops, [this](Socket socket, std::size_t loop) {
          std::make_shared<Session>(std::move(socket), shared, loops.Occupancy(), loop)->Start();
        }) {}

  Router router;
  std::optional<AdminRouter> adminRoutes;
  std::atomic<std::int64_t> openConnections{0};
  unsigned ioThreads;
  unsigned workerThreads;
  IoLoops loops;
  WorkerPool pool;
  Shared shared;
  Listener listener;
  std::optional<Listener> admin;
  bool listening = false;
  std::atomic<bool> ran{false};
  std::atomic<bool> running{false};
};

void AdminRouter::Handle(std::string path, Handler handler, std::chrono::milliseconds deadline,
                         std::function<Response()> late) {
  // The path table only resolves targets; its handlers are never called.
  paths_.Handle(path, nullptr, Dispatch::kInline);
  routes_.insert_or_assign(std::move(path), Route{std::move(handler), deadline, std::move(late)});
}

const AdminRouter::Route* AdminRouter::Find(std::string_view path) const {
  auto it = routes_.find(std::string(path));
  return it == routes_.end() ? nullptr : &it->second;
}

HttpServer::HttpServer(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->pool.Stop();
}

Status HttpServer::Listen(std::string_view address) {
  if (impl_->listening) return Fail("http: server is already listening");
  auto opened = impl_->listener.Open(address);
  if (!opened) return opened;
  impl_->listening = true;
  return Ok();
}

unsigned short HttpServer::Port() const { return impl_->listening ? impl_->listener.Port() : 0; }

Status HttpServer::ListenAdmin(std::string_view address, AdminRouter routes) {
  if (!impl_->listening) return Fail("http: server is not listening");
  if (impl_->admin) return Fail("http: server already has an admin listener");
  if (impl_->ran) return Fail("http: server has already run");
  impl_->adminRoutes.emplace(std::move(routes));
  impl_->admin.emplace(impl_->loops, [impl = impl_.get()](Socket socket, std::size_t loop) {
    std::make_shared<AdminSession>(std::move(socket), *impl->adminRoutes, impl->loops.Occupancy(), loop)->Start();
  });
  if (auto opened = impl_->admin->Open(address); !opened) {
    impl_->admin.reset();
    impl_->adminRoutes.reset();
    return opened;
  }
  return Ok();
}

unsigned short HttpServer::AdminPort() const { return impl_->admin ? impl_->admin->Port() : 0; }

std::int64_t HttpServer::OpenConnections() const { return impl_->openConnections.load(std::memory_order_relaxed); }
unsigned HttpServer::IoThreads() const { return impl_->ioThreads; }
unsigned HttpServer::WorkerThreads() const { return impl_->workerThreads; }

bool HttpServer::Serving() const {
  return impl_->running.load(std::memory_order_relaxed) && impl_->listener.Accepting();
}

Status HttpServer::Run() {
  if (!impl_->listening) return Fail("http: server is not listening");
  if (impl_->ran.exchange(true)) return Fail("http: server has already run");
  KeepLargeBlocksOutOfTheHeap();
  impl_->pool.Start(impl_->workerThreads);
  impl_->listener.Start();
  if (impl_->admin) impl_->admin->Start();
  impl_->running.store(true, std::memory_order_relaxed);
  std::vector<std::thread> threads;
  threads.reserve(impl_->ioThreads - 1);
  // The calling thread runs the first loop and keeps its own name.
  for (std::size_t i = 1; i < impl_->loops.Size(); ++i) {
    threads.emplace_back([this, i] {
      NameThisThread("pellith-io-" + std::to_string(i));
      (void)RequestTimeSlice(kIoThreadSlice);
      impl_->loops.Run(i);
    });
  }
  (void)RequestTimeSlice(kIoThreadSlice);
  impl_->loops.Run(0);
  for (std::thread& t : threads) t.join();
  impl_->running.store(false, std::memory_order_relaxed);
  impl_->pool.Stop();
  if (const auto& failure = impl_->listener.Failure()) return std::unexpected(*failure);
  if (impl_->admin) {
    if (const auto& failure = impl_->admin->Failure()) return std::unexpected(*failure);
  }
  return Ok();
}

void HttpServer::Stop() { impl_->loops.Stop(); }

Status ListenAndServe(std::string_view address, Router router, ServerOptions options) {
  HttpServer server(std::move(router), options);
  if (auto listening = server.Listen(address); !listening) return listening;
  auto served = server.Run();
  if (!served) return served;
  return Fail("http: server closed");
}

}  // namespace pellith::http
