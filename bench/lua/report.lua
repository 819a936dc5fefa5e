-- Shared wrk summary: one machine-readable line that bench/run.sh reads. Latencies are in
-- microseconds; "status" counts answers with a status of 400 or more (wrk's own rule), "socket"
-- the connect, read, write and timeout errors.
function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  local p50, p99 = 0, 0
  if summary.requests > 0 then
    p50 = latency:percentile(50.0)
    p99 = latency:percentile(99.0)
  end
  io.write(string.format(
    "wrk-result: requests=%d duration_s=%.6f rps=%.3f p50_us=%d p99_us=%d max_us=%d status_errors=%d " ..
    "socket_errors=%d connect=%d read=%d write=%d timeout=%d bytes=%d\n",
    summary.requests, seconds, summary.requests / seconds, p50, p99, latency.max, e.status,
    e.connect + e.read + e.write + e.timeout, e.connect, e.read, e.write, e.timeout, summary.bytes))
end
