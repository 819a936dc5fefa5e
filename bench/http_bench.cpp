// The per-request work of the HTTP layer that does not touch a socket: canonical paths, routing,
// request parsing, the response head and the count of each answer; and the hand-off of a request to
// the worker pool.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/answer_counts.h"
#include "http/request_parser.h"
#include "http/resolve.h"
#include "http/response_head.h"
#include "http/worker_pool.h"

namespace {

using namespace pellith::http;

void BM_CanonicalPathClean(benchmark::State& state) {
  const std::string path = "/decision/bundle";
  for (auto _ : state) benchmark::DoNotOptimize(CanonicalPath(path));
}
BENCHMARK(BM_CanonicalPathClean);

void BM_CanonicalPathMessy(benchmark::State& state) {
  const std::string path = "//decision/./a/../bundle//";
  for (auto _ : state) benchmark::DoNotOptimize(CanonicalPath(path));
}
BENCHMARK(BM_CanonicalPathMessy);

void BM_IsCanonicalPath(benchmark::State& state) {
  const std::string path = "/tamberlo/operations";
  for (auto _ : state) benchmark::DoNotOptimize(IsCanonicalPath(path));
}
BENCHMARK(BM_IsCanonicalPath);

Router BenchRouter() {
  Router router;
  auto handler = [](const Request&) { return Response{}; };
  router.Handle("/decision/bundle", handler);
  router.Handle("/tamberlo/metrics", handler, Dispatch::kInline);
  router.Handle("/tamberlo/operations", handler, Dispatch::kInline);
  return router;
}

// Target to route, with a reused Request as a connection keeps it.
void RouteTarget(benchmark::State& state, const char* target) {
  const Router router = BenchRouter();
  Request request;
  request.method = "GET";
  Response reply;
  for (auto _ : state) {
    const Resolution r = Resolve(router, target, request, reply);
    benchmark::DoNotOptimize(r.route);
  }
}
void BM_ResolveRoute(benchmark::State& state) { RouteTarget(state, "/tamberlo/metrics?x=1"); }
void BM_ResolveNotFound(benchmark::State& state) { RouteTarget(state, "/favicon.ico"); }
void BM_ResolveRedirect(benchmark::State& state) { RouteTarget(state, "//decision/./bundle?q=1"); }
BENCHMARK(BM_ResolveRoute);
BENCHMARK(BM_ResolveNotFound);
BENCHMARK(BM_ResolveRedirect);

// One request off the wire as a connection handles it: parse (in as many Put calls as the parser
// asks for), route, write the response head of `responseBody`.
void ParseRouteRespond(benchmark::State& state, const std::string& wire, std::string responseBody) {
  const Router router = BenchRouter();
  Request request;
  std::string target;
  Response response;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(responseBody);
  std::string head;
  std::optional<RequestParser> parser;
  for (auto _ : state) {
    parser.emplace(request, target);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!ec && !parser->is_done()) used += parser->Put(std::string_view(wire).substr(used), ec);
    if (ec || !parser->is_done()) {
      state.SkipWithError("parse failed");
      break;
    }
    Response reply;
    const Resolution r = Resolve(router, target, request, reply);
    benchmark::DoNotOptimize(r.route);
    benchmark::DoNotOptimize(WriteResponseHead(head, response, {.version = 11, .keepAlive = true, .headOnly = false}));
  }
}

// One small GET as a load tool sends it.
void BM_ParseRouteRespond(benchmark::State& state) {
  ParseRouteRespond(state,
                    "GET /tamberlo/metrics HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: bench/1.0\r\n"
                    "Accept: */*\r\nConnection: keep-alive\r\n\r\n",
                    "{\"active_operations\":0}\n");
}
BENCHMARK(BM_ParseRouteRespond);

// A bundle request as the load tool sends it: header and body.
void BM_ParseRouteRespondBundle(benchmark::State& state) {
  const std::string body =
      "{\"start_id\":\"dr-000123\",\"query\":\"benchmark\",\"role\":\"architect\",\"max_hops\":3,\"top_k\":10}";
  ParseRouteRespond(state,
                    "POST /decision/bundle HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    std::string(2300, 'x'));
}
BENCHMARK(BM_ParseRouteRespondBundle);

// A job that only says it ran.
class FlagJob final : public WorkerPool::Job {
 public:
  void RunJob() noexcept override { done.store(true, std::memory_order_release); }
  std::atomic<bool> done{false};
};

// One request's trip to the pool and back as an I/O thread makes it: submit a job, then (spinning,
// so the submitter adds no sleep of its own) wait until a worker has run it. With the submitter
// idle between jobs (the argument, in microseconds), the worker goes back to sleep each time and
// must be woken, as at one connection; the time per iteration is then the pause plus the wake-up.
void BM_WorkerPoolHandOff(benchmark::State& state) {
  const auto pause = std::chrono::microseconds(state.range(0));
  WorkerPool pool;
  pool.Start(static_cast<unsigned>(state.range(1)));
  auto job = std::make_shared<FlagJob>();
  for (auto _ : state) {
    job->done.store(false, std::memory_order_relaxed);
    pool.Submit(job);
    while (!job->done.load(std::memory_order_acquire)) {
    }
    if (pause.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + pause;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }
  pool.Stop();
}
BENCHMARK(BM_WorkerPoolHandOff)->ArgNames({"pause_us", "workers"})->ArgsProduct({{0, 50}, {1, 15}})->UseRealTime();

// What counting an answer costs, from one thread and from many writing the same status's counter
// (the worst case for cache-line contention: every thread answers 200).
void BM_CountOneAnswer(benchmark::State& state) {
  static AnswerCounts counts;
  for (auto _ : state) counts.Count(200);
}
BENCHMARK(BM_CountOneAnswer)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
