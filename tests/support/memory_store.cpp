/*
 * Keeps decisions, ancestor edges, injected failures and a log of lookups in memory, all guarded
 * by one mutex. Tests fill it through the Add and Fail calls; the two Storage lookups then log
 * themselves, check for an injected failure and only after that look at the data. The counting
 * methods read that log, so a test can check how often the code above asked the store, and for
 * which id.
 */
#include "support/memory_store.h"

#include <algorithm>
#include <utility>

namespace pellith::test {

void MemoryStore::AddDecision(DecisionRecordSummary summary) {
  std::lock_guard lock(mu_);
  // Copied out first, because the next statement moves the whole summary, its ID included, into
  // the map.
  std::string id = summary.ID;
  decisions_.insert_or_assign(std::move(id), std::move(summary));
}

void MemoryStore::AddEdge(std::string source, std::string target) {
  std::lock_guard lock(mu_);
  // Edges are stored under the target: after AddEdge("a", "c") and AddEdge("b", "c"),
  // GetAncestors("c") gives a, b. An edge added twice is listed twice.
  ancestors_[std::move(target)].push_back(std::move(source));
}

void MemoryStore::FailMetadataFor(std::string id, std::string message) {
  std::lock_guard lock(mu_);
  metadataFailures_.insert_or_assign(std::move(id), std::move(message));
}

void MemoryStore::FailAncestorsFor(std::string id, std::string message) {
  std::lock_guard lock(mu_);
  ancestorFailures_.insert_or_assign(std::move(id), std::move(message));
}

Result<std::vector<std::string>> MemoryStore::GetAncestors(std::string_view id) {
  std::lock_guard lock(mu_);
  // Logged before the failure check, so lookups that fail by injection are counted too.
  calls_.push_back(Call{CallKind::kAncestors, std::string(id)});
  if (auto failure = ancestorFailures_.find(id); failure != ancestorFailures_.end()) return Fail(failure->second);
  auto found = ancestors_.find(id);
  // An id without edges is a success with an empty list, whether or not a decision with that id
  // exists.
  if (found == ancestors_.end()) return std::vector<std::string>{};
  return found->second;
}

Result<std::optional<DecisionRecordSummary>> MemoryStore::GetDecisionMetadata(std::string_view id) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{CallKind::kMetadata, std::string(id)});
  if (auto failure = metadataFailures_.find(id); failure != metadataFailures_.end()) return Fail(failure->second);
  auto found = decisions_.find(id);
  // An unknown id is a success holding an empty optional, which callers can tell apart from an
  // injected failure.
  if (found == decisions_.end()) return std::optional<DecisionRecordSummary>{};
  return std::optional<DecisionRecordSummary>{found->second};
}

std::vector<MemoryStore::Call> MemoryStore::Calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on adding
  // calls.
  return calls_;
}

std::size_t MemoryStore::MetadataCalls() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return c.kind == CallKind::kMetadata; }));
}

std::size_t MemoryStore::AncestorCalls() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return c.kind == CallKind::kAncestors; }));
}

std::size_t MemoryStore::CallsFor(CallKind kind, std::string_view id) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.kind == kind && c.id == id; }));
}

void MemoryStore::ResetCalls() {
  std::lock_guard lock(mu_);
  // Clears only the log; decisions, edges and injected failures stay in force.
  calls_.clear();
}

DecisionRecordSummary MakeDecision(std::string id, std::string lifecycleState,
                                   std::optional<std::vector<std::string>> tags) {
  DecisionRecordSummary summary;
  // Uses id before it is moved into the summary below.
  summary.Statement = "statement of " + id;
  // The same fixed time for each decision made here, so tests that need distinct times must set
  // them.
  summary.Timestamp = "2024-05-01T10:00:00Z";
  summary.ID = std::move(id);
  summary.LifecycleState = std::move(lifecycleState);
  summary.Tags = std::move(tags);
  return summary;
}

}  // namespace pellith::test
