#pragma once

// Shared pieces of the fault, cluster and soak tests: generated databases, a multi-threaded bundle
// load with its record of every request, a collector of the statuses on the bus, /proc readings of
// the service process, and the one-line figures every test prints.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "support/bus_subscriber.h"
#include "support/http_client.h"

namespace pellith::test {

inline constexpr const char* kStatusSubject = "tamberlo.decision.pellith-cluster.pellith-decision-agent";
inline constexpr const char* kBundleTarget = "/decision/bundle";

// Wall-clock nanoseconds since the Unix epoch: the scale of the service's operation ids, so request
// times and operation ids of processes on this machine compare directly.
std::int64_t WallNanos();

// Collects key=value figures and prints them as one line when the object goes (also when the test
// stops early on a failed assertion), so tools/reliability.sh can pick them up:
//   RELIABILITY test=<name> key=value key=value ...
class Figures {
 public:
  explicit Figures(std::string test) : test_(std::move(test)) {}
  ~Figures();
  Figures(const Figures&) = delete;
  Figures& operator=(const Figures&) = delete;

  void Set(const std::string& key, std::int64_t value);
  void Set(const std::string& key, double value);
  void Set(const std::string& key, const std::string& value);

 private:
  std::string test_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// A whole-number setting from the environment: its value when it is a whole number in [lo, hi], else
// the default.
int IntSetting(const char* name, int defaultValue, int lo, int hi);

// Writes a decision database with pellith-gen-db (dag shape) to `path`.
Status GenerateDagDb(const std::string& path, int decisions, int ancestors, int seed);

// One bundle request body and the answer it must get, normalised by NormaliseBundle.
struct BundleCase {
  std::string requestBody;
  std::string expectedBody;
};

// The bundles a load sends, each with the answer the service gave before any fault.
class Workload {
 public:
  // Asks the service on `port` for each start id once (max_hops 3, top_k 10) and keeps its answer,
  // which must be a 200.
  static Result<Workload> Fetch(std::uint16_t port, const std::vector<std::string>& startIDs);

  const std::vector<BundleCase>& Cases() const { return cases_; }
  // True when the answer is a 200 whose normalised body is the one expected for case `index`.
  bool Matches(std::size_t index, int status, const std::string& body) const;

 private:
  std::vector<BundleCase> cases_;
};

std::string BundleRequestBody(std::string_view startID);

// What became of one request of a load.
struct RequestOutcome {
  std::int64_t startNs = 0;  // WallNanos() just before sending
  std::int64_t endNs = 0;    // when the answer (or the failure) came
  int status = 0;            // 0: no answer (the connection failed or timed out)
  bool expected = false;     // a 200 with the body the case must get
  std::string detail;        // the body of an unexpected answer, or the transport error
};

struct LoadOptions {
  std::uint16_t port = 0;
  int threads = 8;
  int maxRequestsPerThread = 1'000'000;
  std::chrono::milliseconds pace{0};  // pause between two requests of one thread
  std::chrono::milliseconds timeout{30'000};
  // A thread whose connection fails opens a new one; otherwise the thread ends at its first failure.
  bool reconnect = true;
};

// Threads sending the workload's bundles over keep-alive connections until Stop() or their count,
// recording every request. The destructor stops and joins them.
class BundleLoad {
 public:
  BundleLoad(LoadOptions options, const Workload& workload);
  ~BundleLoad();
  BundleLoad(const BundleLoad&) = delete;
  BundleLoad& operator=(const BundleLoad&) = delete;

  void Start();
  // Lets each thread finish the request in flight, then joins them.
  void Stop();
  // Waits until every thread has sent its count (or failed for good), at most `limit`; false when
  // some were still running (they are stopped then).
  bool WaitDone(std::chrono::milliseconds limit);

  std::int64_t SentSoFar() const { return sent_.load(); }
  // All outcomes, ordered by start time. Call after Stop() or WaitDone().
  std::vector<RequestOutcome> Outcomes() const;

 private:
  void Run(int thread);

  LoadOptions options_;
  const Workload& workload_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> running_{0};
  std::atomic<std::int64_t> sent_{0};
  std::vector<std::vector<RequestOutcome>> perThread_;
  std::vector<std::thread> threads_;
};

struct LoadTally {
  std::int64_t sent = 0;
  std::int64_t expected = 0;
  std::int64_t unexpected = 0;  // answered, but not as expected
  std::int64_t noAnswer = 0;
  std::int64_t maxLatencyMs = 0;
  std::string firstProblem;  // status and detail of the first request that was not as expected
};
LoadTally Tally(const std::vector<RequestOutcome>& outcomes);

// Reads the statuses from one subscriber on a thread of its own until stopped.
class StatusCollector {
 public:
  struct Status {
    std::string operationID;
    std::string phase;
    std::int64_t receivedNs = 0;
  };

  explicit StatusCollector(std::unique_ptr<BusSubscriber> subscriber);
  ~StatusCollector();
  StatusCollector(const StatusCollector&) = delete;
  StatusCollector& operator=(const StatusCollector&) = delete;

  void Stop();
  std::vector<Status> Statuses() const;
  std::size_t Count() const;
  // Payloads that were not status JSON.
  std::size_t Malformed() const { return malformed_.load(); }

 private:
  void Run();

  std::unique_ptr<BusSubscriber> subscriber_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> malformed_{0};
  mutable std::mutex mu_;
  std::vector<Status> statuses_;
  std::thread thread_;
};

// Waits until the collectors have received nothing new for `quiet`, at most `limit`.
void WaitForQuiet(const std::vector<StatusCollector*>& collectors, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds limit);

// The operation ids the service logged as started ("📊 Started ... operation <id> at beat ..."),
// in log order, each with the nanoseconds in its id.
std::vector<std::pair<std::string, std::int64_t>> StartedOperations(const std::string& serviceLog);

// How the statuses of a set of operations arrived.
struct StatusAccount {
  std::int64_t operations = 0;  // operations counted
  std::int64_t complete = 0;    // each of the five phases exactly once, in order
  std::int64_t lost = 0;        // statuses missing
  std::int64_t duplicated = 0;  // statuses received more than once
  std::int64_t outOfOrder = 0;  // operations whose phases came in another order
  std::int64_t foreign = 0;     // statuses of operations the service never logged
  std::string firstProblem;
};
// Accounts for the operations whose id time lies in [fromNs, toNs), from the statuses of all
// collectors together. Successful bundles publish started, traversing, scoring, summarizing, completed.
StatusAccount AccountStatuses(const std::vector<std::pair<std::string, std::int64_t>>& operations,
                              const std::vector<StatusCollector::Status>& statuses, std::int64_t fromNs,
                              std::int64_t toNs);

// Polls the service's /tamberlo/metrics on a thread of its own and records each "connected" reading
// with the time its answer came.
class BusStateMonitor {
 public:
  BusStateMonitor(std::uint16_t port, std::chrono::milliseconds interval);
  ~BusStateMonitor();
  BusStateMonitor(const BusStateMonitor&) = delete;
  BusStateMonitor& operator=(const BusStateMonitor&) = delete;

  void Stop();
  // The time of the first reading equal to `value` taken after `afterNs`.
  std::optional<std::int64_t> FirstReading(bool value, std::int64_t afterNs) const;
  // Waits (at most `limit`) for such a reading.
  std::optional<std::int64_t> WaitForReading(bool value, std::int64_t afterNs, std::chrono::milliseconds limit) const;
  std::int64_t Readings(bool value) const;
  std::int64_t FailedReadings() const { return failed_.load(); }

 private:
  std::uint16_t port_;
  std::chrono::milliseconds interval_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> failed_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<std::int64_t, bool>> samples_;
  std::thread thread_;
};

// A bare loopback TCP connection for clients that misbehave: partial requests, byte-at-a-time
// sends, resets, streams the server cuts short. Closed by the destructor.
class RawConnection {
 public:
  static Result<RawConnection> Connect(std::uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // Sends all bytes; fails when the peer has closed or reset.
  Status Send(std::string_view bytes);
  // True when bytes (or the end of the stream) can be read within `timeout`.
  bool Readable(std::chrono::milliseconds timeout);
  // Reads until the peer closes, an error, or `timeout` passes without any byte; appends to `out`.
  // True when the stream ended (closed or reset), false on the time-out.
  bool ReadUntilClosed(std::string& out, std::chrono::milliseconds timeout);
  // Closes with a reset instead of a FIN.
  void Abort();
  void Close();

 private:
  RawConnection() = default;
  int fd_ = -1;
};

// /proc readings of a process.
std::int64_t RssKiB(pid_t pid);

// Samples a process's resident size every 5 ms until stopped, keeping the largest.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid);
  ~PeakRss();
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;

  // Stops sampling; the largest size seen, in KiB.
  std::int64_t Stop();

 private:
  void Run();

  pid_t pid_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> peak_{0};
  std::thread thread_;
};
struct FdCount {
  int total = 0;
  int sockets = 0;
};
FdCount OpenFds(pid_t pid);

// Polls until the process's socket count is `sockets` (at most `limit`); the last reading.
FdCount WaitForSockets(pid_t pid, int sockets, std::chrono::milliseconds limit);

// A plain GET on a fresh connection; the body of a 200, else an error.
Result<std::string> GetBody(std::uint16_t port, const std::string& target);
// Whether the service's /tamberlo/metrics says "connected":true.
Result<bool> BusConnected(std::uint16_t port);

}  // namespace pellith::test
