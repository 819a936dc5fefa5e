#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/admin_router.h"
#include "http/answer_counts.h"
#include "http/router.h"

namespace pellith::http {

class ApiTokens;
class TlsContext;

struct ServerOptions {
  // Cores are the CPUs the process may run on (its affinity mask), not all the machine's.
  unsigned ioThreads = 0;      // 0: half the cores, rounded up
  unsigned workerThreads = 0;  // 0: one per core
  // A larger request body (declared, or once de-chunked) is answered 413 and the connection closed.
  std::uint64_t maxBodyBytes = std::uint64_t{1} << 20;
  // How long a client may take (zero: no limit): a request head from its first byte, a body between
  // two reads (both answered 408 and closed), and a connection waiting for its next request, or for
  // the client's close after the last answer (closed without a word). Those of nginx by default.
  std::chrono::milliseconds headerTimeout{60'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds idleTimeout{75'000};
  // Client connections of the main listener open at once; a new one past it is closed at once.
  // 0: the open-files limit (RLIMIT_NOFILE) less the descriptors the server keeps for itself
  // (ReservedDescriptors in descriptor_reserve.h).
  std::size_t maxConnections = 0;
  // Bytes the requests being read may hold, all connections of the main listener together, beyond
  // what each may take on its own (kUnchargedRequestBytes in buffer_budget.h). Past it a connection
  // waits to read more; one still waiting when its time limit for the head or the body comes is
  // answered 503 with Retry-After and closed.
  std::uint64_t maxBufferedBytes = std::uint64_t{256} << 20;
  // Set: the main listener speaks TLS only, with this certificate (the admin listener stays plain).
  std::shared_ptr<TlsContext> tls{};
  // Set: every request of the main listener, and of the admin routes that need a token, must bring
  // one of these (Authorization: Bearer); others are answered 401.
  std::shared_ptr<ApiTokens> tokens{};
};

// Connections closed for a time limit, by what the client was doing.
struct TimeoutCounts {
  std::uint64_t header = 0;  // sending a request head
  std::uint64_t body = 0;    // sending a body
  std::uint64_t idle = 0;    // nothing: between requests
};

// The heavy jobs of the worker pool (see WorkerPool): running, waiting for their turn, and the
// pool's threads, spares included.
struct HeavyJobCounts {
  std::size_t running = 0;
  std::size_t waiting = 0;
  std::size_t threads = 0;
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

  // Starts the worker threads, each running `start` (when given) on its own thread before it takes
  // a request; the first failure is returned, with no worker left. Run() starts them (with no
  // `start`) when this was not called. Call at most once, before Run().
  Status StartWorkers(std::function<Status()> start = {});
  // Binds and listens on `address` ("host:port", "[v6]:port" or ":port"). Call once.
  Status Listen(std::string_view address);
  // The bound port; 0 before a successful Listen().
  unsigned short Port() const;
  // Adds the admin listener on `address` (same forms as Listen), served by the same I/O threads.
  // Call once, after Listen() and before Run().
  Status ListenAdmin(std::string_view address, AdminRouter routes);
  // The admin listener's port; 0 before a successful ListenAdmin().
  unsigned short AdminPort() const;

  // Client connections open on the main listener, how many may be, and how many were closed at
  // once for being past that.
  std::int64_t OpenConnections() const;
  std::size_t MaxConnections() const;
  std::uint64_t RefusedConnections() const;
  // Bytes of requests being read that are held against ServerOptions::maxBufferedBytes now.
  std::uint64_t BufferedBytes() const;
  std::uint64_t MaxBufferedBytes() const;
  HeavyJobCounts HeavyJobs() const;
  // The answers written on the main listener and on the admin listener, by status.
  const AnswerCounts& ServiceAnswers() const;
  const AnswerCounts& AdminAnswers() const;
  // The sizes of the two thread pools: the options' counts, or the defaults they left to the server.
  unsigned IoThreads() const;
  unsigned WorkerThreads() const;
  // True while Run() serves and the main listener accepts connections (false while accepting waits
  // out a shortage of descriptors or memory, and once a stop has begun).
  bool Serving() const;
  // Connections closed for a time limit, both listeners' together.
  TimeoutCounts Timeouts() const;
  // How long the oldest request handed to the workers has waited for one (zero when none waits).
  std::chrono::nanoseconds LongestWorkerWait() const;

  // Begins an orderly stop, from any thread: the main listener stops accepting, idle connections
  // close at once, and every answer from now on closes its connection. Run() goes on serving what
  // is in flight until Stop().
  void BeginStop();
  bool Stopping() const;
  // Requests in flight: their first bytes are in and their answers not yet out, on either listener.
  std::size_t RequestsInFlight() const;

  // Serves until Stop() (then returns success) or until accepting fails (then returns that error).
  // Call once, after Listen(). `onServing`, when given, runs on the calling thread once both
  // listeners accept and the first I/O loop runs.
  Status Run(std::function<void()> onServing = {});

  // For a watchdog, called from one thread at intervals (well apart, a second or more): what has
  // made no progress since the previous call, or empty. An I/O loop has made none when it has not
  // yet run the no-op that the previous call posted to it (each call posts one to every loop); the
  // workers when jobs waited for one at both calls and none finished in between.
  std::string Stalled();
  // Ends Run() soon; safe from any thread and before Run() has started. Open connections are not
  // drained: they are cut when the server is destroyed.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves HTTP/1.1 (keep-alive, chunked request bodies, the options' time limits and TLS) on `address`, given
// as "host:port", "[v6]:port" or ":port" (all interfaces, dual-stack where IPv6 exists). Blocks
// while serving; returns only when listening or serving fails, with that error, e.g.
// "listen tcp :8080: bind: address already in use".
Status ListenAndServe(std::string_view address, Router router, ServerOptions options = {});

}  // namespace pellith::http
