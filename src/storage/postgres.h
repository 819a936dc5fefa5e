#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/decision.h"
#include "storage/storage.h"

namespace pellith {

namespace internal {
// What the store's threads share: the URI, whether the server was last seen reachable, the counts.
// Defined in postgres.cpp, so that the store's users never see libpq's types.
struct PostgresShared;
}  // namespace internal

// The decision store over a PostgreSQL database (tables decisions and edges, docs/schema-postgres.sql),
// read through libpq. Safe for any number of threads: each thread keeps one connection, opened on
// its first use, with the queries prepared on it.
//
// A read scope is one REPEATABLE READ READ ONLY transaction, begun in the same exchange as its first
// query; a walk reads one breadth-first level per query, and the start decision's check reads the
// first level ahead. So a bundle takes as many round trips as the levels it walks, and one more to
// end the transaction.
//
// Every wait is bounded: a query by the server's statement_timeout (5 s) and by the client itself a
// second later, a connection by connect_timeout (5 s when the URI sets none). A connection that
// breaks is dropped and opened anew on the thread's next use (libpq's host list gives failover); a
// query that is the first of its scope, or outside any scope, is tried once more on a fresh
// connection at once, and a connection that cannot be opened for it is tried twice more, 100 ms
// apart (a host on its way down takes connections and closes them, and libpq does not pass it by
// then; a moment later it refuses them, and libpq goes on to the next host). A standby's cancellation for a conflict
// with recovery is retried once in a fresh transaction. The log says once when the server is lost and once when it is
// back.
class PostgresStore final : public Storage {
 public:
  explicit PostgresStore(std::shared_ptr<internal::PostgresShared> shared);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // The source_id of every edge whose target_id is `id`, in the order of the edges' seq.
  Result<std::vector<std::string>> GetAncestors(std::string_view id) override;
  // The decisions row whose id is `id`, or nullopt when there is none.
  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override;

  Result<bool> ReadDecisionForWalk(std::string_view id, DecisionRowSink& sink) override;
  Status ReadAncestorsForWalk(std::string_view id, AncestorSink& sink) override;
  // One query for the whole level: its decisions in the order of `ids`, each with its ancestors in
  // seq order unless `withAncestors` is false.
  void ReadLevelForWalk(std::span<const std::string_view> ids, bool withAncestors, LevelSink& sink) override;
  // Reads the level of `id` alone, ancestors included, and keeps it for the walk that follows in
  // the same read scope.
  Result<bool> HasDecision(std::string_view id) override;

  // The calling thread's transaction; nullptr when the thread is already inside one. Sends nothing
  // until the scope's first query.
  Result<std::unique_ptr<ReadScope>> BeginRead() override;

  // Connects the calling thread (waiting at most the connect timeout) unless the server is known to
  // be away; a connection that cannot be made is not an error: the thread tries again at its first
  // query.
  Status OpenForThisThread() override;

  // Reads the first row of each table, waiting at most 1 s (connecting included); the error is the
  // reason it could not.
  Status Ping() override;

  // Looks the two tables up on the server's search path, waiting at most 1 s; fails at once while
  // the server is known to be unreachable.
  Status CheckTables() override;

  // Exchanges with the server (each one round trip) made by all threads so far.
  std::uint64_t RoundTrips() const;

 private:
  std::shared_ptr<internal::PostgresShared> shared_;
};

// Makes the store for the libpq connection URI `uri`. A URI libpq cannot read is an error (kind
// kInvalid); a server that cannot be reached is not: the store is made, says so in the log, and its
// calls fail until the server answers.
Result<std::unique_ptr<PostgresStore>> NewPostgresStore(const std::string& uri);

}  // namespace pellith
