#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/tracking.h"

namespace pellith {

struct StatusBasis;

// A running operation as the registry keeps it.
struct ActiveOperation {
  DecisionOperation op;
  // Made when the operation is first published (at the start, when a bus is there).
  std::shared_ptr<const StatusBasis> basis;
};

// How many running operations there are, of each type and in each phase, at one moment.
struct OperationCounts {
  std::int64_t active = 0;
  std::map<std::string, std::int64_t, std::less<>> byType;
  std::map<std::string, std::int64_t, std::less<>> byPhase;
};

// The running operations by id. Every bundle reaches it five times, so the operations are spread
// over locks by id; views of all of them (Snapshot, Counts) are still taken at one moment. All
// methods are safe to call concurrently.
class OperationRegistry {
 public:
  OperationRegistry() = default;
  OperationRegistry(const OperationRegistry&) = delete;
  OperationRegistry& operator=(const OperationRegistry&) = delete;

  // Keeps `entry` under `id`, in place of any operation of that id.
  void Put(std::string_view id, ActiveOperation&& entry);
  // Runs `change(ActiveOperation&)` on the operation of `id` under its lock; false when there is
  // none.
  template <class Change>
  bool Update(std::string_view id, Change&& change);
  // Removes the operation of `id` and returns it; nullopt when there is none.
  std::optional<ActiveOperation> Take(std::string_view id);

  // A copy of every running operation, in no defined order; nullopt when there are none. Each text
  // of an operation (its id, type and phase, and every text in its data) longer than
  // `maxTextBytes` is copied cut to that size (CutText), so a listing costs little whatever the
  // operations hold.
  std::optional<std::vector<DecisionOperation>> Snapshot(
      std::size_t maxTextBytes = std::numeric_limits<std::size_t>::max()) const;
  OperationCounts Counts() const;
  // How many operations there are, read without a lock.
  std::int64_t ActiveCount() const { return activeCount_.load(std::memory_order_relaxed); }

 private:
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

inline void OperationRegistry::Put(std::string_view id, ActiveOperation&& entry) {
  OperationShard& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  if (shard.operations.insert_or_assign(std::string(id), std::move(entry)).second) {
    shard.held.store(static_cast<std::uint32_t>(shard.operations.size()), std::memory_order_release);
    activeCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

template <class Change>
bool OperationRegistry::Update(std::string_view id, Change&& change) {
  OperationShard& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  const auto it = shard.operations.find(id);
  if (it == shard.operations.end()) return false;
  std::forward<Change>(change)(it->second);
  return true;
}

inline std::optional<ActiveOperation> OperationRegistry::Take(std::string_view id) {
  std::optional<ActiveOperation> entry;
  OperationShard& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.operations.find(id); it != shard.operations.end()) {
    entry = std::move(it->second);
    shard.operations.erase(it);
    shard.held.store(static_cast<std::uint32_t>(shard.operations.size()), std::memory_order_release);
    activeCount_.fetch_sub(1, std::memory_order_relaxed);
  }
  return entry;
}

}  // namespace pellith
