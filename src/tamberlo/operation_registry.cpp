#include "tamberlo/operation_registry.h"

namespace pellith {

std::array<std::unique_lock<std::mutex>, OperationRegistry::kOperationShards> OperationRegistry::LockOccupiedShards()
    const {
  // Always in the same order; everyone else holds one shard's lock at a time. An empty shard's lock
  // is not taken: its cache line stays where the workers use it.
  std::array<std::unique_lock<std::mutex>, kOperationShards> locks;
  for (std::size_t i = 0; i < kOperationShards; ++i) {
    if (shards_[i].held.load(std::memory_order_acquire) != 0) locks[i] = std::unique_lock(shards_[i].mu);
  }
  return locks;
}

std::optional<std::vector<DecisionOperation>> OperationRegistry::Snapshot() const {
  if (activeCount_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const auto locks = LockOccupiedShards();
  std::vector<DecisionOperation> operations;
  for (std::size_t i = 0; i < kOperationShards; ++i) {
    if (!locks[i].owns_lock()) continue;
    for (const auto& [id, entry] : shards_[i].operations) operations.push_back(entry.op);
  }
  if (operations.empty()) return std::nullopt;
  return operations;
}

OperationCounts OperationRegistry::Counts() const {
  OperationCounts counts;
  if (activeCount_.load(std::memory_order_relaxed) == 0) return counts;
  const auto locks = LockOccupiedShards();
  for (std::size_t i = 0; i < kOperationShards; ++i) {
    if (!locks[i].owns_lock()) continue;
    const OperationShard& shard = shards_[i];
    counts.active += static_cast<std::int64_t>(shard.operations.size());
    for (const auto& [id, entry] : shard.operations) {
      ++counts.byType[entry.op.OperationType];
      ++counts.byPhase[entry.op.Phase];
    }
  }
  return counts;
}

}  // namespace pellith
