#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pellith::http {

struct Header {
  std::string name;
  std::string value;
};

// What a handler sees of one request. `path` is already canonical and percent-decoded.
struct Request {
  std::string method;
  std::string path;
  std::string rawQuery;
  std::vector<Header> headers;
  std::string body;

  // First value of a header, matched without regard to case; empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length is added by the server
  std::string body;

  // Sets a header, replacing any earlier value of the same name (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  // Removes every value of the header.
  void RemoveHeader(std::string_view name);
};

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

struct ServerOptions {
  unsigned ioThreads = 0;      // 0: a quarter of the cores, at least one
  unsigned workerThreads = 0;  // 0: one per core
};

// An HTTP server that can be started and stopped in-process: Listen() binds (port 0 picks a free
// port, reported by Port()), Run() serves on the calling thread plus the other I/O threads until
// Stop() or a failure of the listener. ListenAndServe is Listen() followed by Run().
class HttpServer {
 public:
  explicit HttpServer(Router router, ServerOptions options = {});
  ~HttpServer();  // stops serving; Run() must have returned (or never been called)
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `address` ("host:port", "[v6]:port" or ":port"). Call once.
  Status Listen(std::string_view address);
  // The bound port; 0 before a successful Listen().
  unsigned short Port() const;
  // Serves until Stop() (then returns success) or until accepting fails (then returns that error).
  // Call once, after Listen().
  Status Run();
  // Ends Run() soon; safe from any thread and before Run() has started. Open connections are not
  // drained: they are cut when the server is destroyed.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves HTTP/1.1 (keep-alive, chunked request bodies, no time limits, no TLS) on `address`, given
// as "host:port", "[v6]:port" or ":port" (all interfaces, dual-stack where IPv6 exists). Blocks
// while serving; returns only when listening or serving fails, with that error, e.g.
// "listen tcp :8080: bind: address already in use".
Status ListenAndServe(std::string_view address, Router router, ServerOptions options = {});

// Canonical form of a request path: empty becomes "/", runs of slashes are joined, "." and ".."
// segments are resolved, a trailing slash is kept.
std::string CanonicalPath(std::string_view path);

}  // namespace pellith::http
