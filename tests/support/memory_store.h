#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/decision.h"
#include "storage/storage.h"

namespace pellith::test {

// A Storage held in memory, for tests of the units above the store. Ancestors come back in the order
// their edges were added. Every call is recorded; failures can be injected per id. Safe to call from
// many threads at once.
class MemoryStore : public Storage {
 public:
  enum class CallKind { kMetadata, kAncestors };
  struct Call {
    CallKind kind;
    std::string id;
    bool operator==(const Call&) const = default;
  };

  // Adds a decision, replacing one with the same ID.
  void AddDecision(DecisionRecordSummary summary);
  // Records that `target` derives from `source` (so `source` is an ancestor of `target`). Neither
  // needs to be a stored decision.
  void AddEdge(std::string source, std::string target);
  // Makes GetDecisionMetadata(id) / GetAncestors(id) fail with `message`.
  void FailMetadataFor(std::string id, std::string message = "injected metadata failure");
  void FailAncestorsFor(std::string id, std::string message = "injected ancestors failure");

  Result<std::vector<std::string>> GetAncestors(std::string_view id) override;
  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override;

  // Every call so far, in order.
  std::vector<Call> Calls() const;
  std::size_t MetadataCalls() const;
  std::size_t AncestorCalls() const;
  std::size_t CallsFor(CallKind kind, std::string_view id) const;
  void ResetCalls();

 private:
  mutable std::mutex mu_;
  std::map<std::string, DecisionRecordSummary, std::less<>> decisions_;
  std::map<std::string, std::vector<std::string>, std::less<>> ancestors_;
  std::map<std::string, std::string, std::less<>> metadataFailures_;
  std::map<std::string, std::string, std::less<>> ancestorFailures_;
  std::vector<Call> calls_;
};

// A decision with the given id, state and tags, and a statement derived from the id.
DecisionRecordSummary MakeDecision(std::string id, std::string lifecycleState = "active",
                                   std::optional<std::vector<std::string>> tags = std::nullopt);

}  // namespace pellith::test
