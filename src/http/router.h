#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.h"

namespace pellith::http {

using Handler = std::function<Response(const Request&)>;

// How a route's handler is run. Blocking handlers (store reads, walks) run on the worker pool so
// the I/O threads never wait on them; cheap non-blocking handlers may run on the I/O thread.
enum class Dispatch { kWorker, kInline };

// Exact-path routes. Built before serving and read-only afterwards, so lookups need no lock.
class Router {
 public:
  // A later registration of the same path replaces the earlier one.
  void Handle(std::string path, Handler handler, Dispatch dispatch = Dispatch::kWorker);

  struct Route {
    Handler handler;
    Dispatch dispatch = Dispatch::kWorker;
  };
  // nullptr when no route has exactly this path.
  const Route* Find(std::string_view path) const;

 private:
  // Transparent, so Find() looks up a string_view without building a std::string.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
  };
  std::unordered_map<std::string, Route, PathHash, std::equal_to<>> routes_;
};

}  // namespace pellith::http
