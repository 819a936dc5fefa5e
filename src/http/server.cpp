#include "http/server.h"

#include <fmt/format.h>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/coarse_clock.h"
#include "common/cpu_count.h"
#include "common/thread_name.h"
#include "common/time_slice.h"
#include "http/admin_session.h"
#include "http/buffer_budget.h"
#include "http/descriptor_reserve.h"
#include "http/io_loops.h"
#include "http/listener.h"
#include "http/memory_trim.h"
#include "http/session.h"
#include "http/tls_context.h"
#include "http/worker_pool.h"
#include "log/log.h"

namespace pellith::http {

namespace asio = boost::asio;

namespace {

// The I/O threads' time slice. When the workers keep every core busy, an I/O thread woken by a
// socket or a finished handler would otherwise wait for a worker's slice (about 3 ms) to end,
// holding up every connection of its loop: at 64 connections that was the p99.
constexpr std::chrono::microseconds kIoThreadSlice{100};

// Sized from the CPUs the process may use, not the machine's: under a cpuset or taskset more threads
// than cores would only queue for them (and each worker keeps its own SQLite page cache). The I/O
// threads answer the inline routes themselves, so metrics and health scale with their number; half
// the cores keeps them level with a plain static server where a quarter fell behind it, and costs
// bundles nothing, as idle I/O threads only sleep in epoll.
unsigned DefaultIoThreads() { return (UsableCpuCount() + 1) / 2; }

unsigned DefaultWorkerThreads() { return UsableCpuCount(); }

std::int64_t Nanos(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

// The admin port takes small GET requests only.
constexpr RequestLimits kAdminLimits{.headerBytes = 16u << 10, .bodyBytes = 16u << 10};

// How often, at most, the log says that connections past the limit are being closed.
constexpr std::int64_t kRefusalLogEveryNs = 10'000'000'000;

// A connection past its listener's limit: closed at once, before it holds anything.
void CloseAtOnce(internal::Socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

// Members are destroyed in reverse order: the listeners, then the pool (dropping queued jobs
// while their sockets' io_contexts still exist), then the io_contexts (releasing the remaining
// connections), and what the connections refer to (routes, the connection count) last.
struct HttpServer::Impl {
  Impl(Router r, ServerOptions o)
      : router(std::move(r)),
        ioThreads(o.ioThreads != 0 ? o.ioThreads : DefaultIoThreads()),
        workerThreads(o.workerThreads != 0 ? o.workerThreads : DefaultWorkerThreads()),
        times{.headerNs = Nanos(o.headerTimeout), .bodyNs = Nanos(o.bodyTimeout), .idleNs = Nanos(o.idleTimeout)},
        maxConnections(o.maxConnections != 0
                           ? o.maxConnections
                           : ConnectionsWithin(OpenFilesLimit(),
                                               ReservedDescriptors(ioThreads, WorkerPool::MaxThreads(workerThreads)))),
        buffers(o.maxBufferedBytes),
        loops(ioThreads),
        loopProbes(std::make_unique<std::atomic<bool>[]>(ioThreads)),
        tls(std::move(o.tls)),
        tokens(std::move(o.tokens)),
        shared{router,          pool,           {{.bodyBytes = o.maxBodyBytes}, times, timeouts, stopping, &buffers},
               openConnections, serviceAnswers, tokens.get()},
        adminShared{kAdminLimits, times, timeouts, stopping},
        listener(loops, [this](internal::Socket socket, std::size_t loop) {
          if (openConnections.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(maxConnections)) {
            return Refuse(socket, loop);
          }
          if (tls) return internal::StartTlsSession(std::move(socket), tls->Native(), shared, loops, loop);
          internal::StartSession(std::move(socket), shared, loops, loop);
        }) {}

  // On loop 0, where both listeners accept: a connection of the main listener past its limit.
  void Refuse(internal::Socket& socket, std::size_t loop) {
    CloseAtOnce(socket);
    loops.Occupancy().Leave(loop);  // the placement made for it
    refusedConnections.fetch_add(1, std::memory_order_relaxed);
    ++refusedSinceLog;
    const std::int64_t now = CoarseNowNs();
    if (now < nextRefusalLogNs) return;
    nextRefusalLogNs = now + kRefusalLogEveryNs;
    log::Printf(
        "⚠️ http: {} connections open, the most allowed (PELLITH_MAX_CONNECTIONS): closed {} new one{} at once",
        maxConnections, refusedSinceLog, refusedSinceLog == 1 ? "" : "s");
    refusedSinceLog = 0;
  }

  Router router;
  std::optional<AdminRouter> adminRoutes;
  std::atomic<std::int64_t> openConnections{0};
  AnswerCounts serviceAnswers;
  AnswerCounts adminAnswers;
  unsigned ioThreads;
  unsigned workerThreads;
  internal::TimeLimits times;
  internal::TimeoutCounters timeouts;
  std::atomic<bool> stopping{false};
  std::size_t maxConnections;
  std::atomic<std::uint64_t> refusedConnections{0};
  std::uint64_t refusedSinceLog = 0;  // loop 0's
  std::int64_t nextRefusalLogNs = 0;  // loop 0's
  std::atomic<std::int64_t> adminConnections{0};
  BufferBudget buffers;
  internal::IoLoops loops;
  // Set by Stalled() when it posts its no-op to a loop, cleared by the no-op; the loops may drop
  // no-ops still queued when they end, which only ever read these.
  std::unique_ptr<std::atomic<bool>[]> loopProbes;
  WorkerPool::Activity lastActivity;  // the workers at the previous Stalled()
  WorkerPool pool;
  std::shared_ptr<TlsContext> tls;
  std::shared_ptr<ApiTokens> tokens;
  internal::SessionShared shared;
  internal::ConnectionShared adminShared;
  internal::Listener listener;
  std::optional<internal::Listener> admin;
  bool listening = false;
  bool workersStarted = false;
  std::atomic<bool> ran{false};
  std::atomic<bool> running{false};
};

HttpServer::HttpServer(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->pool.Stop();
}

Status HttpServer::StartWorkers(std::function<Status()> start) {
  if (impl_->workersStarted) return Fail("http: workers already started");
  if (impl_->ran) return Fail("http: server has already run");
  impl_->workersStarted = true;
  return impl_->pool.Start(impl_->workerThreads, std::move(start));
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
  impl_->admin.emplace(impl_->loops, [impl = impl_.get()](internal::Socket socket, std::size_t loop) {
    if (impl->adminConnections.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(kMaxAdminConnections)) {
      CloseAtOnce(socket);
      impl->loops.Occupancy().Leave(loop);
      return;
    }
    internal::StartAdminSession(std::move(socket), *impl->adminRoutes, impl->adminShared, impl->adminAnswers,
                                impl->tokens.get(), impl->adminConnections, impl->loops, loop);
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
std::size_t HttpServer::MaxConnections() const { return impl_->maxConnections; }
std::uint64_t HttpServer::RefusedConnections() const {
  return impl_->refusedConnections.load(std::memory_order_relaxed);
}
std::uint64_t HttpServer::BufferedBytes() const { return impl_->buffers.Held(); }
std::uint64_t HttpServer::MaxBufferedBytes() const { return impl_->buffers.Limit(); }
HeavyJobCounts HttpServer::HeavyJobs() const {
  const WorkerPool::HeavyCount heavy = impl_->pool.Heavy();
  return HeavyJobCounts{.running = heavy.running, .waiting = heavy.waiting, .threads = heavy.threads};
}
const AnswerCounts& HttpServer::ServiceAnswers() const { return impl_->serviceAnswers; }
const AnswerCounts& HttpServer::AdminAnswers() const { return impl_->adminAnswers; }
unsigned HttpServer::IoThreads() const { return impl_->ioThreads; }
unsigned HttpServer::WorkerThreads() const { return impl_->workerThreads; }

bool HttpServer::Serving() const {
  return impl_->running.load(std::memory_order_relaxed) && impl_->listener.Accepting();
}

TimeoutCounts HttpServer::Timeouts() const {
  return {.header = impl_->timeouts.header.load(std::memory_order_relaxed),
          .body = impl_->timeouts.body.load(std::memory_order_relaxed),
          .idle = impl_->timeouts.idle.load(std::memory_order_relaxed)};
}

std::chrono::nanoseconds HttpServer::LongestWorkerWait() const { return impl_->pool.LongestWait(); }

void HttpServer::BeginStop() {
  if (impl_->stopping.exchange(true)) return;
  // Each loop closes its own idle connections; the listener is loop 0's.
  asio::post(impl_->loops.At(0), [impl = impl_.get()] { impl->listener.Close(); });
  for (std::size_t i = 0; i < impl_->loops.Size(); ++i) {
    asio::post(impl_->loops.At(i), [impl = impl_.get(), i] { impl->loops.Registry(i).CloseIdle(); });
  }
}

bool HttpServer::Stopping() const { return impl_->stopping.load(std::memory_order_relaxed); }

std::size_t HttpServer::RequestsInFlight() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < impl_->loops.Size(); ++i) n += impl_->loops.Registry(i).InFlight();
  return n;
}

Status HttpServer::Run(std::function<void()> onServing) {
  if (!impl_->listening) return Fail("http: server is not listening");
  if (impl_->ran.exchange(true)) return Fail("http: server has already run");
  KeepLargeBlocksOutOfTheHeap();
  if (!impl_->workersStarted) {
    impl_->workersStarted = true;
    if (auto started = impl_->pool.Start(impl_->workerThreads); !started) return started;
  }
  impl_->listener.Start();
  if (impl_->admin) impl_->admin->Start();
  impl_->running.store(true, std::memory_order_relaxed);
  if (onServing) boost::asio::post(impl_->loops.At(0), std::move(onServing));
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

std::string HttpServer::Stalled() {
  std::string stalled;
  for (std::size_t i = 0; i < impl_->loops.Size(); ++i) {
    std::atomic<bool>& probe = impl_->loopProbes[i];
    if (probe.load()) {
      stalled += fmt::format("{}I/O loop {} ran nothing since the last look", stalled.empty() ? "" : "; ", i);
      continue;
    }
    probe.store(true);
    boost::asio::post(impl_->loops.At(i), [&probe] { probe.store(false); });
  }
  const WorkerPool::Activity now = impl_->pool.Look();
  const WorkerPool::Activity before = std::exchange(impl_->lastActivity, now);
  if (before.waiting > 0 && now.waiting > 0 && now.finished == before.finished) {
    stalled += fmt::format("{}{} requests wait for a worker and none finished since the last look",
                           stalled.empty() ? "" : "; ", now.waiting);
  }
  return stalled;
}

Status ListenAndServe(std::string_view address, Router router, ServerOptions options) {
  HttpServer server(std::move(router), options);
  if (auto listening = server.Listen(address); !listening) return listening;
  auto served = server.Run();
  if (!served) return served;
  return Fail("http: server closed");
}

}  // namespace pellith::http
