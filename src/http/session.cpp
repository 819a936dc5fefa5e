#include "http/session.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "common/coarse_clock.h"
#include "http/connection.h"
#include "http/open_connection.h"
#include "http/refusal_log.h"
#include "http/resolve.h"

namespace pellith::http::internal {

namespace {

// A connection alone on its I/O loop runs a blocking handler there only if its last one took less:
// a connection placed on that loop meanwhile waits for at most about this long.
constexpr auto kQuickHandler = std::chrono::milliseconds(1);

// One client connection of the service's own port, plain (Socket) or TLS (TlsStream). Blocking
// handlers run on the worker pool, the others on this connection's I/O thread; so does a blocking one
// while the connection is alone on its loop and its last blocking handler was quick (see
// LoopOccupancy). With tokens set, a request without one of them is answered 401 before it is routed.
template <class Stream>
class Session final : public Connection<Session<Stream>, Stream>, public WorkerPool::Job {
  using Base = Connection<Session<Stream>, Stream>;
  using Base::request_;
  using Base::response_;

 public:
  Session(Stream stream, const SessionShared& shared, IoLoops& loops, std::size_t loop)
      : Base(std::move(stream), shared.connection, loops.Registry(loop), shared.answers),
        shared_(shared),
        seat_(loops.Occupancy(), loop) {
    request_.budget = &budget_;
  }

  // On a worker thread. Meanwhile the I/O thread only reads ahead (see Connection); the worker
  // writes the answer itself, unless the client has gone.
  void RunJob() noexcept override {
    // A long handler is looked at by the pool, which keeps heavy ones off the seats of quick ones.
    budget_.WatchLongWork(&shared_.pool, WorkerPool::kLongWorkAfter);
    CallTimedHandler();
    if (budget_.Gone()) return this->DropAnswer();
    this->WriteResponse();
  }

 private:
  friend Base;

  void OnRequest() {
    if (shared_.tokens != nullptr && !shared_.tokens->Admits(request_.HeaderValue("Authorization"))) {
      LogRefusal(401, "no valid bearer token");
      return this->AnswerUnrouted(UnauthorizedReply());
    }
    const Resolution resolution = this->Route(shared_.router);
    if (resolution.kind != Resolution::Kind::kRoute) return;
    route_ = resolution.route;
    budget_.Begin(CoarseNowNs());
    if (route_->dispatch == Dispatch::kInline) {
      CallHandler();
      return this->WriteResponse();
    }
    // The first request of a connection goes to the pool: its handlers' cost is not known yet.
    if (lastBlocking_ < kQuickHandler && seat_.TryRunAlone()) {
      // This thread is the one that would see the client go: the budget looks at the socket itself.
      budget_.WatchSocket(this->Tcp().native_handle());
      CallTimedHandler();
      seat_.DoneAlone();
      if (budget_.Gone()) return this->CloseNow();
      return this->WriteResponse();
    }
    this->StartJob(budget_.ArrivedNs());
    shared_.pool.Submit(this->Self());
  }

  void OnClientGone() { budget_.MarkGone(); }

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
        LogRefusal(500, fmt::format("handler for {} {} answered invalid status {}", request_.method, request_.path,
                                    response_.status));
        response_ = InternalErrorReply();
      }
    } catch (const std::exception& e) {
      LogRefusal(500, fmt::format("handler for {} {} failed: {}", request_.method, request_.path, e.what()));
      response_ = InternalErrorReply();
    } catch (...) {
      LogRefusal(500, fmt::format("handler for {} {} failed", request_.method, request_.path));
      response_ = InternalErrorReply();
    }
  }

  const SessionShared& shared_;
  OpenConnection open_{shared_.openConnections};
  LoopSeat seat_;
  RequestBudget budget_;
  // How long the last blocking handler took; until one has run, longer than any.
  std::chrono::steady_clock::duration lastBlocking_ = std::chrono::steady_clock::duration::max();
  const Router::Route* route_ = nullptr;
};

}  // namespace

void StartSession(Socket socket, const SessionShared& shared, IoLoops& loops, std::size_t loop) {
  std::make_shared<Session<Socket>>(std::move(socket), shared, loops, loop)->Start();
}

void StartTlsSession(Socket socket, boost::asio::ssl::context& tls, const SessionShared& shared, IoLoops& loops,
                     std::size_t loop) {
  std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), tls), shared, loops, loop)->Start();
}

}  // namespace pellith::http::internal
