#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.h"
#include "http/router.h"

namespace pellith::http {

// The routes of the admin listener (health, metrics). They answer GET and HEAD only, on an I/O thread,
// never on the worker pool, so a handler must not block: one that waits for something answers later
// through `done`, from any thread. A route with a deadline is answered with its `late` reply when the
// handler has not answered in time; a later answer is then dropped.
class AdminRouter {
 public:
  using Done = std::function<void(Response)>;
  using Handler = std::function<void(const Request&, Done)>;

  struct Route {
    Handler handler;
    std::chrono::milliseconds deadline{0};  // 0: none
    std::function<Response()> late;
    bool needsToken = false;  // answered only with one of the server's API tokens (ServerOptions::tokens)
  };

  // A later registration of the same path replaces the earlier one.
  void Handle(std::string path, Handler handler, std::chrono::milliseconds deadline = {},
              std::function<Response()> late = {});

  // The route of `path`, registered already, answers only a request that brings one of the server's
  // API tokens (when the server has them).
  void RequireToken(std::string_view path);

  // nullptr when no route has exactly this path.
  const Route* Find(std::string_view path) const;
  // The same paths as a Router, for resolving request targets.
  const Router& Paths() const { return paths_; }

 private:
  Router paths_;
  std::unordered_map<std::string, Route> routes_;
};

}  // namespace pellith::http
