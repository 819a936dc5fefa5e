#include "http/admin_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "http/connection.h"
#include "http/open_connection.h"
#include "http/refusal_log.h"
#include "http/resolve.h"
#include "log/log.h"

namespace pellith::http::internal {

namespace {

// One connection to the admin listener: answers from the admin routes on this connection's I/O thread (a
// handler that answers later posts its answer back here).
class AdminSession final : public Connection<AdminSession> {
 public:
  AdminSession(Socket socket, const AdminRouter& routes, const ConnectionShared& shared, AnswerCounts& answers,
               ApiTokens* tokens, std::atomic<std::int64_t>& open, IoLoops& loops, std::size_t loop)
      : Connection(std::move(socket), shared, loops.Registry(loop), answers),
        routes_(routes),
        tokens_(tokens),
        open_(open),
        seat_(loops.Occupancy(), loop),
        deadline_(stream_.get_executor()) {}

 private:
  friend class Connection<AdminSession>;

  void OnRequest() {
    if (Route(routes_.Paths()).kind != Resolution::Kind::kRoute) return;
    const AdminRouter::Route* route = routes_.Find(request_.path);
    if (route == nullptr || (request_.method != "GET" && request_.method != "HEAD")) {
      // Only GET and HEAD of the listed paths exist here; anything else is not found.
      LogRefusal(404, "no route for " + request_.method + " " + request_.path);
      response_ = NotFoundReply();
      return WriteResponse();
    }
    if (route->needsToken && tokens_ != nullptr && !tokens_->Admits(request_.HeaderValue("Authorization"))) {
      LogRefusal(401, "no valid bearer token for " + request_.path);
      response_ = UnauthorizedReply();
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
      asio::post(self->stream_.get_executor(), [self, request, response = std::move(response)]() mutable {
        self->Answer(request, std::move(response));
      });
    };
    try {
      route.handler(request_, std::move(done));
    } catch (const std::exception& e) {
      log::Printf("⚠️ http: admin handler for {} failed: {}", request_.path, e.what());
      Answer(request, InternalErrorReply());
    } catch (...) {
      log::Printf("⚠️ http: admin handler for {} failed", request_.path);
      Answer(request, InternalErrorReply());
    }
  }

  Response LateReply(const AdminRouter::Route& route) {
    try {
      if (route.late) return route.late();
    } catch (...) {
      log::Printf("⚠️ http: admin deadline reply for {} failed", request_.path);
    }
    return InternalErrorReply();
  }

  // The first answer to the current request is written; any other is dropped.
  void Answer(std::uint64_t request, Response response) {
    if (request != requests_ || answered_) return;
    answered_ = true;
    deadline_.cancel();
    response_ = std::move(response);
    // A health check that fails says why in the log too, as every failed answer does.
    if (response_.status == 500 || response_.status == 503) {
      std::string_view reason = response_.body;
      if (reason.ends_with('\n')) reason.remove_suffix(1);
      LogRefusal(response_.status, std::string(request_.path) + ": " + std::string(reason));
    }
    WriteResponse();
  }

  const AdminRouter& routes_;
  ApiTokens* tokens_;
  OpenConnection open_;
  LoopSeat seat_;  // counts on the loop; admin handlers never run there as blocking ones
  asio::steady_timer deadline_;
  std::uint64_t requests_ = 0;  // numbers the requests, so a late answer cannot reach a later request
  bool answered_ = false;
};

}  // namespace

void StartAdminSession(Socket socket, const AdminRouter& routes, const ConnectionShared& shared, AnswerCounts& answers,
                       ApiTokens* tokens, std::atomic<std::int64_t>& open, IoLoops& loops, std::size_t loop) {
  std::make_shared<AdminSession>(std::move(socket), routes, shared, answers, tokens, open, loops, loop)->Start();
}

}  // namespace pellith::http::internal
