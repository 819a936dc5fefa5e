#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/decision.h"

namespace pellith {

// Held while a group of calls on one thread should read one version of the data. It ends on the
// thread that began it.
class ReadScope {
 public:
  virtual ~ReadScope() = default;
};

// Read-only access to the decision provenance graph. Implementations are safe to call from many
// threads at once.
class Storage {
 public:
  virtual ~Storage() = default;

  // Makes the calling thread's following calls, until the returned scope is destroyed, read one
  // consistent version of the graph, where the store can (it may also make them cheaper). nullptr
  // when the store has nothing to group; the calls behave the same either way. An error when the
  // store cannot be read at all (it cannot reach the database, say): the caller treats it as the
  // failure of its first call, which would have met the same error after the same wait.
  virtual Result<std::unique_ptr<ReadScope>> BeginRead() { return nullptr; }

  // Ids of the decisions that `id` directly derives from, in the order the store yields them.
  virtual Result<std::vector<std::string>> GetAncestors(std::string_view id) = 0;

  // The decision's summary, or nullopt when no such decision exists.
  virtual Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) = 0;

  // Whether the store can be read now, by one cheap read that waits a short time at most; the error
  // says why not. For health checks, from a thread that serves no requests.
  virtual Status Ping() { return Ok(); }
};

}  // namespace pellith
