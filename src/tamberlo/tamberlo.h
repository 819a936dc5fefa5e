#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/reader_slots.h"
#include "common/time_text.h"
#include "models/tracking.h"
#include "models/value.h"

namespace pellith {

namespace log {
class Batch;
}

// The clocks the tracker reads. Beats and status times come from the wall clock, elapsed time from
// the monotonic one, so a wall-clock step never distorts a duration. Tests replace them; every
// member must be safe to call from any thread.
struct TamberloClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // Offset of the process's local zone from UTC at an instant, in seconds.
  std::function<std::int32_t(std::chrono::system_clock::time_point)> utcOffset = LocalOffsetSeconds;
};

// The beat at a Unix time in whole seconds: seconds * (tempo / 60) in double arithmetic, truncated
// toward zero and converted to unsigned 64 bits the way a hardware conversion of a value of 2^63 or
// more does it (2^63 subtracted first, then the top bit set).
std::uint64_t BeatAt(std::int64_t unixSeconds, std::int64_t tempo);

// Masks the secret part of every comma-separated URL: user:pass@ becomes user:***@, a lone token@
// becomes ***@. Everything else is kept as written.
std::string MaskUrlSecrets(std::string_view urls);

// A write to the bus that makes no progress for this long counts as a lost connection: the client
// drops the socket and reconnects, holding publications meanwhile. No publish waits much longer.
inline constexpr std::chrono::milliseconds kBusWriteDeadline{2000};
// Close gives up on the server after this long (less when the connection is down) and leaves the rest
// of the closing to run on its own.
inline constexpr std::chrono::milliseconds kBusCloseBound{2000};

// How the bus client behaves once connected.
struct BusOptions {
  // Reconnect attempts per server before the client gives up for good; -1: never give up.
  int maxReconnect = 60;
};

// A reconnect budget as written in the environment: a whole number from -1 up; anything else fails
// with a message that says what is wanted.
Result<int> ParseMaxReconnect(std::string_view text);

// Cumulative figures of the bus connection, for monitoring. Deliberate closes are not counted.
struct BusCounters {
  std::uint64_t publishFailures = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t disconnects = 0;
};

// Follows each decision operation on the shared beat clock and announces every phase change as a
// status message on the bus. Works without a bus connection: operations are still kept and
// reported, nothing is published. All methods are safe to call concurrently.
class TamberloIntegration {
 public:
  TamberloIntegration(std::string clusterID, std::string agentID, std::int64_t tempo, TamberloClock clock = {});
  ~TamberloIntegration();
  TamberloIntegration(const TamberloIntegration&) = delete;
  TamberloIntegration& operator=(const TamberloIntegration&) = delete;

  // Connects to the comma-separated server list once; a failure leaves the tracker unconnected.
  // Once connected the client logs losing the connection, getting it back and giving up on it.
  Status Connect(std::string_view natsURL, BusOptions options = {});
  // Writes out what the client still holds (when connected), closes and releases the connection.
  // Returns within kBusCloseBound (plus a thread start) whatever the server does.
  void Close();

  Status StartDecisionOperation(std::string_view operationID, std::string_view operationType,
                                std::int64_t estimatedBeats, std::optional<json::Object> data);
  Status UpdateDecisionPhase(std::string_view operationID, std::string_view phase);
  Result<DecisionResult> CompleteDecisionOperation(std::string_view operationID, bool success,
                                                   std::optional<json::Object> resultData);

  // A copy of every running operation, in no defined order; nullopt when there are none.
  std::optional<std::vector<DecisionOperation>> GetActiveOperations() const;
  json::Object GetDecisionMetrics() const;
  // The "active_operations" figure of GetDecisionMetrics alone.
  std::int64_t ActiveOperationCount() const;

  std::uint64_t GetCurrentBeat() const;
  // Publishes the status of `op` (a copy taken by the caller, whose texts the message takes over);
  // does nothing without a connection.
  Status EmitDecisionStatus(DecisionOperation op);

  // True when a connection exists and is up (not reconnecting, not closed). Read from state this
  // tracker keeps from the client's connection events, so it never waits for the client.
  bool Connected() const;

  BusCounters GetBusCounters() const;

  const std::string& Subject() const { return subject_; }

 private:
  struct Bus;
  struct Counters;
  // What every status message of one operation repeats, encoded once for all of them.
  struct StatusBasis {
    DecisionOperationType operationType;
    std::int64_t estimatedBeats = 0;
    Result<std::string> metadata;  // json::EncodeStatusMetadata of the operation's data
  };
  struct ActiveOperation {
    DecisionOperation op;
    // Made when the operation is first published (at the start, when a bus is there).
    std::shared_ptr<const StatusBasis> basis;
  };

  // The current bus, if any, held for the lease's lifetime: Close and Connect free a connection only
  // once no lease taken before they replaced it remains. Taking one without a bus writes nothing
  // shared; with one it writes only the calling thread's reader slot.
  class BusLease {
   public:
    explicit BusLease(const TamberloIntegration& tracker);
    BusLease(const BusLease&) = delete;
    BusLease& operator=(const BusLease&) = delete;
    explicit operator bool() const { return bus_ != nullptr; }
    Bus& operator*() const { return *bus_; }
    Bus* operator->() const { return bus_; }

   private:
    std::optional<ReaderSlots::Entry> entry_;
    Bus* bus_ = nullptr;
  };

  static std::shared_ptr<const StatusBasis> BasisOf(const DecisionOperation& op);
  bool BusPresent() const { return bus_.load(std::memory_order_acquire) != nullptr; }
  // Makes `fresh` (or none) the current bus and returns the one it replaced, which leases taken
  // before may still use: free it only after busReaders_->WaitForEarlierReaders().
  std::shared_ptr<Bus> ReplaceBus(std::shared_ptr<Bus> fresh);
  TimeValue Now() const;
  // Publishes one phase of an operation on `bus` and adds its line to `lines`; the operation's texts
  // are only read.
  Status PublishStatus(Bus& bus, std::string_view operationID, std::string_view phase, const StatusBasis& basis,
                       log::Batch& lines);

  const std::string clusterID_;
  const std::string agentID_;
  const std::int64_t tempo_;
  const std::string subject_;
  const TamberloClock clock_;

  // Serializes Connect and Close, never held across a call into the client.
  std::mutex busMu_;
  std::shared_ptr<Bus> busOwner_;  // guarded by busMu_
  // busOwner_'s connection as publishers see it, through a BusLease. A shared pointer copied per
  // message had every worker write the same reference count five times per bundle.
  std::atomic<Bus*> bus_{nullptr};
  // Shared with the thread that finishes a Close, which may outlive the tracker.
  const std::shared_ptr<ReaderSlots> busReaders_;
  // Shared with the connection's event handlers, which may outlive the tracker.
  const std::shared_ptr<Counters> counters_;

  // Looked up by the caller's view of an id, without making a string of it.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  // The running operations, spread over locks by id: every bundle takes one five times, and with a
  // single lock the workers queued on it.
  struct alignas(64) OperationShard {
    mutable std::mutex mu;
    std::unordered_map<std::string, ActiveOperation, IdHash, std::equal_to<>> operations;
    std::atomic<std::uint32_t> held{0};  // operations.size(), written under mu, read without it
  };
  static constexpr std::size_t kOperationShards = 16;
  OperationShard& ShardOf(std::string_view id) { return shards_[IdHash{}(id) % kOperationShards]; }
  // The lock of every shard that holds operations, for a view of all of them at one moment (a figure
  // taken shard by shard could count an operation that ended with one that started after it). An
  // operation can end only in a shard that is locked; one that starts in a shard passed over as
  // empty started after the view. Readers look only at the shards whose lock they got.
  std::array<std::unique_lock<std::mutex>, kOperationShards> LockOccupiedShards() const;
  std::array<OperationShard, kOperationShards> shards_;
  // How many operations the shards hold, changed under a shard's lock: the readers' way past the
  // locks when there are none (monitoring asks far more often than operations run).
  std::atomic<std::int64_t> activeCount_{0};
};

std::unique_ptr<TamberloIntegration> NewTamberloIntegration(std::string clusterID, std::string agentID,
                                                            std::int64_t tempo, TamberloClock clock = {});

// Releases the bus client library's own threads and memory, waiting up to `wait` (> 0) for them.
// Call it once, after every tracker and connection has been destroyed, on an orderly exit; a process
// that ends with _exit needs nothing, the kernel ends the client's threads with it.
void ReleaseBusClientLibrary(std::chrono::milliseconds wait);

}  // namespace pellith
