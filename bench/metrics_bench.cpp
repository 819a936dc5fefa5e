// What counting one bundle costs on the request path: the status counter, the latency and walk
// histograms and the skip counters, from one thread and from many at once (all on the same shared
// counters, the worst case for cache-line contention), and one /metrics rendering.

#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/metrics.h"

namespace {

using pellith::metrics::ServiceMetrics;

ServiceMetrics& Shared() {
  static ServiceMetrics metrics;
  return metrics;
}

void BM_CountOneBundle(benchmark::State& state) {
  ServiceMetrics& metrics = Shared();
  std::chrono::nanoseconds latency(1'200'000);
  for (auto _ : state) {
    metrics.CountBundle(200, latency);
    metrics.CountWalk(12, 0, 0);
    latency += std::chrono::nanoseconds(1);
  }
}
BENCHMARK(BM_CountOneBundle)->ThreadRange(1, 16)->UseRealTime();

void BM_RecordOneBundle(benchmark::State& state) {
  ServiceMetrics& metrics = Shared();
  for (auto _ : state) {
    pellith::metrics::BundleRequestRecord record(metrics);
    record.Answered(200);
  }
}
BENCHMARK(BM_RecordOneBundle)->ThreadRange(1, 16)->UseRealTime();

void BM_RenderMetrics(benchmark::State& state) {
  for (auto _ : state) {
    pellith::metrics::Snapshot snapshot;
    Shared().Fill(snapshot);
    benchmark::DoNotOptimize(pellith::metrics::RenderText(snapshot));
  }
}
BENCHMARK(BM_RenderMetrics);

}  // namespace
