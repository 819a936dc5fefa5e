#include "tamberlo/operation_registry.h"

#include "common/cut_text.h"

namespace pellith {

namespace {

json::Value CutValue(const json::Value& value, std::size_t maxTextBytes);

json::Object CutObject(const json::Object& object, std::size_t maxTextBytes) {
  json::Object out;
  for (const auto& [key, value] : object) out.emplace(CutText(key, maxTextBytes), CutValue(value, maxTextBytes));
  return out;
}

json::Value CutValue(const json::Value& value, std::size_t maxTextBytes) {
  if (const auto* text = value.Find<std::string>()) return CutText(*text, maxTextBytes);
  if (const auto* object = value.Find<json::Object>()) return CutObject(*object, maxTextBytes);
  if (const auto* array = value.Find<json::Array>()) {
    json::Array out;
    out.reserve(array->size());
    for (const json::Value& element : *array) out.push_back(CutValue(element, maxTextBytes));
    return out;
  }
  return value;
}

// The copy of `op` a listing shows: its texts cut, the rest as it is.
DecisionOperation CutOperation(const DecisionOperation& op, std::size_t maxTextBytes) {
  DecisionOperation out;
  out.ID = CutText(op.ID, maxTextBytes);
  out.OperationType = CutText(op.OperationType, maxTextBytes);
  out.StartBeat = op.StartBeat;
  out.EstimatedBeats = op.EstimatedBeats;
  out.Phase = CutText(op.Phase, maxTextBytes);
  out.StartTime = op.StartTime;
  if (op.Data) out.Data = CutObject(*op.Data, maxTextBytes);
  return out;
}

}  // namespace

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

std::optional<std::vector<DecisionOperation>> OperationRegistry::Snapshot(std::size_t maxTextBytes) const {
  if (activeCount_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const auto locks = LockOccupiedShards();
  std::vector<DecisionOperation> operations;
  for (std::size_t i = 0; i < kOperationShards; ++i) {
    if (!locks[i].owns_lock()) continue;
    for (const auto& [id, entry] : shards_[i].operations) {
      if (maxTextBytes == std::numeric_limits<std::size_t>::max()) {
        operations.push_back(entry.op);
      } else {
        operations.push_back(CutOperation(entry.op, maxTextBytes));
      }
    }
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
