#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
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

// One decision's row as a walk reads it: the texts of its columns, valid until the call that hands
// them over returns. RoleExposure and Tags are the stored JSON texts, already known to be accepted by
// ParseRoleExposure and ParseTags, so SummaryFromRowText can make the summary later.
struct DecisionRowText {
  std::string_view ID;
  std::string_view Timestamp;
  std::string_view Statement;
  std::string_view LifecycleState;
  std::string_view RoleExposure;
  std::string_view Tags;
};

// The summary GetDecisionMetadata gives for the row whose texts these are, or the error of its
// role_exposure or tags text.
Result<DecisionRecordSummary> ReadSummaryFromRowText(const DecisionRowText& row);
// The same for a row whose JSON texts are known to read.
DecisionRecordSummary SummaryFromRowText(const DecisionRowText& row);

// Receives the decision Storage::ReadDecisionForWalk found: as the texts of its row, from a store
// that reads rows, or else as a whole summary.
class DecisionRowSink {
 public:
  virtual void Row(const DecisionRowText& row) = 0;
  virtual void Summary(DecisionRecordSummary&& summary) = 0;

 protected:
  ~DecisionRowSink() = default;
};

// Receives the ancestor ids Storage::ReadAncestorsForWalk finds, one at a time; each view is valid
// until the call returns.
class AncestorSink {
 public:
  virtual void Ancestor(std::string_view id) = 0;

 protected:
  ~AncestorSink() = default;
};

// Receives what Storage::ReadLevelForWalk finds, decision by decision in the order of the ids asked
// for. For each: BeginDecision, then its row (Row or Summary, once) when it was found, then
// DecisionRead with whether it was found or why it could not be read. For a decision found, unless
// the store left the level's ancestors out, its ancestor ids (Ancestor) follow, then AncestorsRead
// with whether they could all be read; after an error the ids handed over for it are to be dropped.
// A sink that wants no more of the level says so from BeginDecision: the store then reads nothing
// more of it (a store that reads decision by decision stops between its reads) and returns.
class LevelSink : public DecisionRowSink, public AncestorSink {
 public:
  // False: stop reading the level here; nothing of this decision follows.
  virtual bool BeginDecision(std::size_t index) = 0;
  virtual void DecisionRead(std::size_t index, const Result<bool>& found) = 0;
  virtual void AncestorsRead(std::size_t index, const Status& read) = 0;

 protected:
  ~LevelSink() = default;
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

  // GetDecisionMetadata for a walk, which may keep only part of what it reads: the same query, the
  // same errors and the same rows refused, with the decision handed to `sink` (once) when found.
  // True when it was found. Stores that read rows override it to skip building the summary; this
  // one hands GetDecisionMetadata's summary over.
  virtual Result<bool> ReadDecisionForWalk(std::string_view id, DecisionRowSink& sink);

  // Whether the decision exists, as GetDecisionMetadata would tell (the same query, errors and
  // rows refused), without making its summary. A store may take the chance to read ahead what a
  // walk from this decision reads first.
  virtual Result<bool> HasDecision(std::string_view id);

  // GetAncestors for a walk: the same ids in the same order, handed to `sink` one by one. After an
  // error the ids handed over so far are to be dropped, as GetAncestors would give none. This one
  // hands GetAncestors' list over.
  virtual Status ReadAncestorsForWalk(std::string_view id, AncestorSink& sink);

  // One breadth-first level of a walk: each of `ids` as ReadDecisionForWalk reads it and, for each
  // one found, its ancestors as ReadAncestorsForWalk reads them, handed to `sink` in the order of
  // `ids`. With `withAncestors` false (the walk's last level, whose ancestors it does not follow) a
  // store may leave the ancestors out. Stores that can read a whole level at once override it; this
  // one makes the two calls per decision, ancestors always included.
  virtual void ReadLevelForWalk(std::span<const std::string_view> ids, bool withAncestors, LevelSink& sink);

  // Opens what the calling thread reads with (its connection), so that a thread about to serve
  // requests has it before the first one: a shortage of descriptors or memory later cannot fail a
  // request for it. An error when it cannot be opened; a store that tolerates an unreachable server
  // by design succeeds without it (its thread connects at its first query, as it would anyway).
  virtual Status OpenForThisThread() { return Ok(); }

  // Whether the store can be read now, by one cheap read that waits a short time at most; the error
  // says why not. For health checks, from a thread that serves no requests.
  virtual Status Ping() { return Ok(); }

  // Whether the database holds the tables the queries read, by one cheap read that waits a short
  // time at most. A missing one fails with "missing table NAME" (decisions before edges) and kind
  // kNotFound; any other error says why the check could not be made.
  virtual Status CheckTables() { return Ok(); }
};

}  // namespace pellith
