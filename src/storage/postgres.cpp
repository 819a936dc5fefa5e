#include "storage/postgres.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "common/whole_number.h"
#include "log/log.h"
#include "storage/json_columns.h"
#include "storage/postgres_connection.h"
#include "storage/postgres_uri.h"

namespace pellith {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The statements a connection prepares, each the first time it runs one (in the same exchange). A
// level is the frontier of a walk in queue order, as one text[] parameter; its decisions come back
// in that order, each with its ancestors in edge order.
enum Statement : std::uint8_t { kLevel, kLevelAncestors, kAncestors, kPing, kTables, kStatementCount };

struct StatementText {
  const char* name;
  const char* sql;
};

constexpr std::array<StatementText, kStatementCount> kStatements{
    StatementText{"pellith_level",
                  "SELECT f.ord, d.id, d.statement, d.lifecycle_state, d.role_exposure, d.tags, d.\"timestamp\" "
                  "FROM unnest($1::text[]) WITH ORDINALITY f(id, ord) JOIN decisions d ON d.id = f.id ORDER BY f.ord"},
    StatementText{"pellith_level_ancestors",
                  "SELECT f.ord, d.id, d.statement, d.lifecycle_state, d.role_exposure, d.tags, d.\"timestamp\", "
                  "a.seq, a.source_id FROM unnest($1::text[]) WITH ORDINALITY f(id, ord) "
                  "JOIN decisions d ON d.id = f.id "
                  "LEFT JOIN LATERAL (SELECT source_id, seq FROM edges WHERE target_id = d.id) a ON true "
                  "ORDER BY f.ord, a.seq"},
    StatementText{"pellith_ancestors", "SELECT source_id FROM edges WHERE target_id = $1 ORDER BY seq"},
    // The health check's read: the first row of each table, through the columns the queries use.
    StatementText{"pellith_ping",
                  "SELECT EXISTS (SELECT id, statement, lifecycle_state, role_exposure, tags, \"timestamp\" "
                  "FROM decisions), EXISTS (SELECT source_id, target_id FROM edges)"},
    // Whether the two tables exist where the queries look for them (the search path).
    StatementText{"pellith_tables", "SELECT to_regclass('decisions') IS NOT NULL, to_regclass('edges') IS NOT NULL"},
};

// Sent with a connection's first query.
constexpr const char* kSessionSetup = "SET statement_timeout = 5000";
constexpr const char* kBeginSql = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// A query's bound on the server, as long as the SQLite store's busy wait; the client waits a second
// longer before it gives the connection up.
constexpr milliseconds kStatementTimeout{5000};
constexpr milliseconds kQueryWait = kStatementTimeout + milliseconds(1000);
constexpr milliseconds kPingWait{1000};
constexpr milliseconds kDefaultConnectWait{5000};
// Connection attempts for one query, and the pause between them (see RunQuery).
constexpr int kConnectAttempts = 3;
constexpr milliseconds kConnectPause{100};

// The columns of a level's rows; the decision's six in the order of the SQLite store's query, whose
// indexes and names its errors give.
enum LevelColumn { kOrdColumn = 0, kFirstDecisionColumn = 1, kSeqColumn = 7, kSourceColumn = 8 };
constexpr std::array<const char*, 6> kDecisionColumns{"id",   "statement", "lifecycle_state", "role_exposure",
                                                      "tags", "timestamp"};

std::unexpected<Error> NullColumn(int index, const char* name) {
  return Fail(
      fmt::format("scan error on column index {}, name \"{}\": converting NULL to string is unsupported", index, name));
}

// The text[] literal of `ids`: each element quoted, with '"' and '\' escaped.
std::string ArrayLiteral(std::span<const std::string_view> ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('"');
    for (const char c : ids[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

std::string_view Value(const PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// The 1-based place in the level that a row belongs to.
std::size_t OrdinalOf(const PGresult* result, int row) {
  return ParseWholeNumber<std::size_t>(Value(result, row, kOrdColumn)).value_or(0);
}

// The decision's texts of a level row, valid while the result lives; a NULL in any of them is the
// error, as reading it from SQLite would be.
Result<DecisionRowText> DecisionTextOf(const PGresult* result, int row) {
  std::array<std::string_view, kDecisionColumns.size()> text;
  for (std::size_t i = 0; i < kDecisionColumns.size(); ++i) {
    const int column = kFirstDecisionColumn + static_cast<int>(i);
    if (PQgetisnull(result, row, column) != 0) return NullColumn(static_cast<int>(i), kDecisionColumns[i]);
    text[i] = Value(result, row, column);
  }
  return DecisionRowText{text[0], text[5], text[1], text[2], text[3], text[4]};
}

// The checks the SQLite store makes of a row it hands to a walk, in the same order.
Status CheckRow(const DecisionRowText& row) {
  PELLITH_RETURN_IF_ERROR(CheckRoleExposure(row.RoleExposure));
  return CheckTags(row.Tags);
}

// The schema does not fit the query (a table, column or right missing): class 42 of the SQLSTATEs.
bool IsSchemaMismatch(const Error& error) { return error.code == 42; }

bool IsRecoveryConflict(const PGresult* result) {
  return PgResultState(result) == "40001" &&
         PgResultMessage(result).find("conflict with recovery") != std::string::npos;
}

// How long a new connection may take: the URI's connect_timeout, else kDefaultConnectWait.
milliseconds ConnectWaitOf(const std::string& uri) {
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(options, &PQconninfoFree);
  for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    // libpq takes a timeout below 2 s as 2 s, and 0 as none.
    const std::optional<int> seconds = ParseWholeNumber<int>(o->val);
    if (seconds && *seconds > 0) return std::chrono::seconds(std::max(2, *seconds));
  }
  return kDefaultConnectWait;
}

}  // namespace

namespace internal {

struct PostgresShared {
  explicit PostgresShared(std::string u)
      : uri(std::move(u)), password(PostgresUriPassword(uri)), connectWait(ConnectWaitOf(uri)) {}

  // An error text with the URI's password, should libpq ever repeat it, masked.
  std::string Scrubbed(std::string text) const {
    if (password.empty()) return text;
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
      text.replace(at, password.size(), "***");
    }
    return text;
  }

  Error Scrubbed(Error error) const {
    error.message = Scrubbed(std::move(error.message));
    return error;
  }

  void NoteLost(const Error& error) {
    if (reachable.exchange(false)) log::Printf("⚠️ Lost the PostgreSQL store: {}", error.message);
  }

  void NoteReached(const PgConnection& connection) {
    if (!reachable.load(std::memory_order_relaxed) && !reachable.exchange(true)) {
      log::Printf("✅ PostgreSQL store reachable again at {}", connection.Server());
    }
  }

  const std::string uri;
  const std::string password;
  const milliseconds connectWait;
  std::atomic<bool> reachable{true};
  std::atomic<std::uint64_t> roundTrips{0};
};

}  // namespace internal

namespace {

using internal::PostgresShared;

// The calling thread's connection to one store and the read transaction it is in.
struct PgSession {
  enum class Transaction : std::uint8_t {
    kNone,     // outside a read scope: every query stands alone
    kPending,  // a scope began; BEGIN goes out with its first query
    kOpen,
    kAborted,  // a query of the scope failed; the next one goes out after ROLLBACK and BEGIN
  };

  std::unique_ptr<PgConnection> connection;
  bool configured = false;  // the session settings sent on the connection
  std::array<bool, kStatementCount> prepared{};
  Transaction transaction = Transaction::kNone;
  bool inScope = false;
  // Set when the connection broke in the middle of a scope: the rest of the scope fails at once
  // rather than read another version of the data.
  std::optional<Error> scopeFailure;
  // The level HasDecision read ahead, for the walk that follows in the same scope.
  PgResult readAhead;
  bool readAheadHasAncestors = false;
  std::string readAheadId;

  void Disconnect() {
    connection.reset();
    configured = false;
    prepared.fill(false);
  }

  void EndScope() {
    inScope = false;
    transaction = Transaction::kNone;
    scopeFailure.reset();
    readAhead.reset();
    readAheadId.clear();
  }
};

// The sessions of one thread, one per store it has used. Entries of stores that are gone are
// dropped (closing their connection) the next time the thread meets a store it has no entry for.
class ThreadSessions {
 public:
  PgSession& For(const std::shared_ptr<PostgresShared>& shared) {
    for (auto& e : entries_) {
      if (e.key == shared.get() && !e.shared.expired()) return *e.session;
    }
    std::erase_if(entries_, [](const Entry& e) { return e.shared.expired(); });
    entries_.push_back(Entry{shared.get(), shared, std::make_unique<PgSession>()});
    return *entries_.back().session;
  }

  void Drop(const PostgresShared* shared) {
    std::erase_if(entries_, [shared](const Entry& e) { return e.key == shared; });
  }

 private:
  struct Entry {
    const PostgresShared* key;
    std::weak_ptr<PostgresShared> shared;
    std::unique_ptr<PgSession> session;
  };
  std::vector<Entry> entries_;
};

ThreadSessions& SessionsOfThisThread() {
  thread_local ThreadSessions sessions;
  return sessions;
}

Result<std::unique_ptr<PgConnection>> Connect(PostgresShared& shared, steady_clock::time_point deadline) {
  auto opened = PgConnection::Open(shared.uri, std::min(deadline, steady_clock::now() + shared.connectWait));
  if (!opened) return std::unexpected(shared.Scrubbed(std::move(opened.error())));
  return opened;
}

// The error of a failed command, with the class of its SQLSTATE as the code when it is numeric.
Error QueryError(const PostgresShared& shared, const PGresult* failed) {
  const std::string_view state = PgResultState(failed);
  int stateClass = 0;
  if (state.size() >= 2 && state[0] >= '0' && state[0] <= '9' && state[1] >= '0' && state[1] <= '9') {
    stateClass = (state[0] - '0') * 10 + (state[1] - '0');
  }
  return Error{shared.Scrubbed(PgResultMessage(failed)), ErrorKind::kFailed, stateClass};
}

// Runs `statement` on the session's connection: inside a read scope in its transaction (BEGIN going
// out with the scope's first query), otherwise on its own. Whatever the connection still needs (its
// settings, the statement's preparation) goes out in the same exchange.
Result<PgResult> RunQuery(PostgresShared& shared, PgSession& session, Statement statement,
                          std::span<const std::string> params, milliseconds wait) {
  using Transaction = PgSession::Transaction;
  if (session.scopeFailure) return std::unexpected(*session.scopeFailure);
  const auto deadline = steady_clock::now() + wait;
  bool freshConnection = false;
  bool freshTransaction = false;
  int connectsLeft = kConnectAttempts;
  for (;;) {
    if (!session.connection) {
      auto opened = Connect(shared, deadline);
      // A host on its way down takes the connection and then closes it, and libpq does not go on
      // to the next host then; a moment later the host refuses outright and libpq does. Nothing of
      // the scope has been read, so the query may wait for that.
      const bool nothingRead =
          session.transaction == Transaction::kNone || session.transaction == Transaction::kPending;
      if (!opened && nothingRead && --connectsLeft > 0 && steady_clock::now() + kConnectPause < deadline) {
        std::this_thread::sleep_for(kConnectPause);
        continue;
      }
      if (!opened) {
        shared.NoteLost(opened.error());
        if (session.inScope) session.scopeFailure = opened.error();
        return std::unexpected(std::move(opened.error()));
      }
      session.connection = std::move(*opened);
      freshConnection = true;
    }

    std::array<PgCommand, 5> commands;
    std::size_t count = 0;
    const bool configuring = !session.configured;
    const bool preparing = !session.prepared[statement];
    if (configuring) commands[count++] = PgCommand{.sql = kSessionSetup};
    if (session.transaction == Transaction::kAborted) commands[count++] = PgCommand{.sql = "ROLLBACK"};
    if (session.transaction == Transaction::kPending || session.transaction == Transaction::kAborted) {
      commands[count++] = PgCommand{.sql = kBeginSql};
    }
    const StatementText& text = kStatements[statement];
    const std::size_t prepareAt = count;
    if (preparing) commands[count++] = PgCommand{.name = text.name, .sql = text.sql};
    const std::size_t queryAt = count;
    commands[count++] = PgCommand{.name = text.name, .params = params};

    auto results = session.connection->Exchange(std::span(commands.data(), count), deadline);
    shared.roundTrips.fetch_add(1, std::memory_order_relaxed);
    if (!results) {
      Error error = shared.Scrubbed(std::move(results.error()));
      session.Disconnect();
      // Nothing of the scope has been read yet (or there is no scope): a connection that died while
      // idle is replaced at once, the query sent again on the new one.
      const bool nothingRead =
          session.transaction == Transaction::kNone || session.transaction == Transaction::kPending;
      if (nothingRead && !freshConnection) continue;
      shared.NoteLost(error);
      if (session.inScope) session.scopeFailure = error;
      return std::unexpected(std::move(error));
    }
    shared.NoteReached(*session.connection);
    const auto succeeded = [&](std::size_t i) {
      const ExecStatusType status = PQresultStatus((*results)[i].get());
      return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    };
    if (configuring && succeeded(0)) session.configured = true;
    if (preparing && succeeded(prepareAt)) session.prepared[statement] = true;

    // The first command that failed fails the query; those after it were skipped.
    const PGresult* failed = nullptr;
    for (std::size_t i = 0; i < count && failed == nullptr; ++i) {
      if (!succeeded(i)) failed = (*results)[i].get();
    }
    if (failed == nullptr) {
      if (session.transaction != Transaction::kNone) session.transaction = Transaction::kOpen;
      return std::move((*results)[queryAt]);
    }
    if (session.transaction != Transaction::kNone) session.transaction = Transaction::kAborted;
    if (session.inScope && !freshTransaction && IsRecoveryConflict(failed)) {
      freshTransaction = true;  // ROLLBACK, BEGIN and the query again
      continue;
    }
    return std::unexpected(QueryError(shared, failed));
  }
}

// Hands a level's rows to `sink`, decision by decision in the order of the level.
void DeliverLevel(const PGresult* result, std::size_t levelSize, bool withAncestors, LevelSink& sink) {
  const int rows = PQntuples(result);
  int row = 0;
  for (std::size_t i = 0; i < levelSize; ++i) {
    if (!sink.BeginDecision(i)) return;
    const std::size_t ordinal = i + 1;
    // A decision the table does not hold has no rows; rows of places already passed cannot come.
    while (row < rows && OrdinalOf(result, row) < ordinal) ++row;
    if (row >= rows || OrdinalOf(result, row) != ordinal) {
      sink.DecisionRead(i, false);
      continue;
    }
    const int first = row;
    while (row < rows && OrdinalOf(result, row) == ordinal) ++row;
    auto text = DecisionTextOf(result, first);
    Status checked = text ? CheckRow(*text) : Status(std::unexpected(std::move(text.error())));
    if (!checked) {
      sink.DecisionRead(i, std::unexpected(std::move(checked.error())));
      continue;
    }
    sink.Row(*text);
    sink.DecisionRead(i, true);
    if (!withAncestors) continue;
    Status ancestors = Ok();
    for (int r = first; r < row && ancestors; ++r) {
      if (PQgetisnull(result, r, kSeqColumn) != 0) continue;  // no edge: the outer join's empty side
      if (PQgetisnull(result, r, kSourceColumn) != 0) {
        ancestors = NullColumn(0, "source_id");
        break;
      }
      sink.Ancestor(Value(result, r, kSourceColumn));
    }
    sink.AncestorsRead(i, ancestors);
  }
}

// The level of the decision `id` alone, read with `statement`: nullopt when it names no decision the
// server can hold (it has a NUL byte).
Result<std::optional<PgResult>> ReadSingleLevel(PostgresShared& shared, PgSession& session, Statement statement,
                                                std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return std::optional<PgResult>();
  const std::array<std::string, 1> params{ArrayLiteral(std::span(&id, 1))};
  auto result = RunQuery(shared, session, statement, params, kQueryWait);
  PELLITH_RETURN_IF_ERROR(result);
  return std::optional<PgResult>(std::move(*result));
}

// Collects what a level of one decision hands over.
class SingleDecision final : public LevelSink {
 public:
  explicit SingleDecision(DecisionRowSink* rows) : rows_(rows) {}

  bool BeginDecision(std::size_t) override { return true; }
  void DecisionRead(std::size_t, const Result<bool>& found) override { found_ = found; }
  void AncestorsRead(std::size_t, const Status&) override {}
  void Row(const DecisionRowText& row) override {
    if (rows_ != nullptr) rows_->Row(row);
  }
  void Summary(DecisionRecordSummary&& summary) override {
    if (rows_ != nullptr) rows_->Summary(std::move(summary));
  }
  void Ancestor(std::string_view) override {}

  Result<bool> Found() { return std::move(found_); }

 private:
  DecisionRowSink* rows_;
  Result<bool> found_ = false;
};

// Passes a level through to another sink, reading the ancestors of each decision found with a query
// of its own: for a schema the level query with ancestors does not fit, each decision then fails or
// not on its own, as with point queries.
class AncestorsOneByOne final : public LevelSink {
 public:
  AncestorsOneByOne(Storage& store, std::span<const std::string_view> ids, LevelSink& to)
      : store_(store), ids_(ids), to_(to) {}

  bool BeginDecision(std::size_t index) override { return to_.BeginDecision(index); }
  void DecisionRead(std::size_t index, const Result<bool>& found) override {
    to_.DecisionRead(index, found);
    if (found && *found) to_.AncestorsRead(index, store_.ReadAncestorsForWalk(ids_[index], to_));
  }
  void AncestorsRead(std::size_t, const Status&) override {}
  void Row(const DecisionRowText& row) override { to_.Row(row); }
  void Summary(DecisionRecordSummary&& summary) override { to_.Summary(std::move(summary)); }
  void Ancestor(std::string_view) override {}

 private:
  Storage& store_;
  std::span<const std::string_view> ids_;
  LevelSink& to_;
};

// Hands one decision's part of a level to another sink under its place in the whole level.
class AtPlace final : public LevelSink {
 public:
  AtPlace(LevelSink& to, std::size_t at) : to_(to), at_(at) {}
  bool BeginDecision(std::size_t) override {
    stopped_ = !to_.BeginDecision(at_);
    return !stopped_;
  }
  // Whether the sink wanted no more of the level.
  bool Stopped() const { return stopped_; }
  void DecisionRead(std::size_t, const Result<bool>& found) override { to_.DecisionRead(at_, found); }
  void AncestorsRead(std::size_t, const Status& read) override { to_.AncestorsRead(at_, read); }
  void Row(const DecisionRowText& row) override { to_.Row(row); }
  void Summary(DecisionRecordSummary&& summary) override { to_.Summary(std::move(summary)); }
  void Ancestor(std::string_view ancestor) override { to_.Ancestor(ancestor); }

 private:
  LevelSink& to_;
  std::size_t at_;
  bool stopped_ = false;
};

// Ends a scope's transaction: COMMIT (or ROLLBACK after a failed query) in one exchange.
class PostgresReadScope final : public ReadScope {
 public:
  PostgresReadScope(PostgresShared& shared, PgSession& session) : shared_(shared), session_(session) {}
  ~PostgresReadScope() override {
    using Transaction = PgSession::Transaction;
    const Transaction transaction = session_.transaction;
    const bool broken = session_.scopeFailure.has_value();
    session_.EndScope();
    if (broken || !session_.connection) return;
    if (transaction != Transaction::kOpen && transaction != Transaction::kAborted) return;
    const PgCommand end{.sql = transaction == Transaction::kOpen ? "COMMIT" : "ROLLBACK"};
    auto ended = session_.connection->Exchange(std::span(&end, 1), steady_clock::now() + kQueryWait);
    shared_.roundTrips.fetch_add(1, std::memory_order_relaxed);
    if (!ended || PQresultStatus(ended->front().get()) != PGRES_COMMAND_OK) session_.Disconnect();
  }
  PostgresReadScope(const PostgresReadScope&) = delete;
  PostgresReadScope& operator=(const PostgresReadScope&) = delete;

 private:
  PostgresShared& shared_;
  PgSession& session_;
};

bool HasNul(std::string_view id) { return id.find('\0') != std::string_view::npos; }

}  // namespace

PostgresStore::PostgresStore(std::shared_ptr<internal::PostgresShared> shared) : shared_(std::move(shared)) {}

PostgresStore::~PostgresStore() {
  // Sessions still held by other threads close when those threads end or next meet a store.
  SessionsOfThisThread().Drop(shared_.get());
}

Result<std::vector<std::string>> PostgresStore::GetAncestors(std::string_view id) {
  class Collect final : public AncestorSink {
   public:
    void Ancestor(std::string_view id) override { ids.emplace_back(id); }
    std::vector<std::string> ids;
  } collect;
  PELLITH_RETURN_IF_ERROR(ReadAncestorsForWalk(id, collect));
  return std::move(collect.ids);
}

Status PostgresStore::ReadAncestorsForWalk(std::string_view id, AncestorSink& sink) {
  if (HasNul(id)) return Ok();
  PgSession& session = SessionsOfThisThread().For(shared_);
  const std::array<std::string, 1> params{std::string(id)};
  auto result = RunQuery(*shared_, session, kAncestors, params, kQueryWait);
  PELLITH_RETURN_IF_ERROR(result);
  const int rows = PQntuples(result->get());
  for (int row = 0; row < rows; ++row) {
    if (PQgetisnull(result->get(), row, 0) != 0) return NullColumn(0, "source_id");
  }
  for (int row = 0; row < rows; ++row) sink.Ancestor(Value(result->get(), row, 0));
  return Ok();
}

Result<std::optional<DecisionRecordSummary>> PostgresStore::GetDecisionMetadata(std::string_view id) {
  PgSession& session = SessionsOfThisThread().For(shared_);
  auto level = ReadSingleLevel(*shared_, session, kLevel, id);
  PELLITH_RETURN_IF_ERROR(level);
  if (!*level || PQntuples((*level)->get()) == 0) return std::optional<DecisionRecordSummary>();
  auto text = DecisionTextOf((*level)->get(), 0);
  PELLITH_RETURN_IF_ERROR(text);
  auto summary = ReadSummaryFromRowText(*text);
  PELLITH_RETURN_IF_ERROR(summary);
  return std::optional<DecisionRecordSummary>(std::move(*summary));
}

Result<bool> PostgresStore::ReadDecisionForWalk(std::string_view id, DecisionRowSink& sink) {
  PgSession& session = SessionsOfThisThread().For(shared_);
  auto level = ReadSingleLevel(*shared_, session, kLevel, id);
  PELLITH_RETURN_IF_ERROR(level);
  if (!*level) return false;
  SingleDecision one(&sink);
  DeliverLevel((*level)->get(), 1, false, one);
  return one.Found();
}

Result<bool> PostgresStore::HasDecision(std::string_view id) {
  PgSession& session = SessionsOfThisThread().For(shared_);
  bool withAncestors = true;
  auto level = ReadSingleLevel(*shared_, session, kLevelAncestors, id);
  if (!level && IsSchemaMismatch(level.error())) {
    withAncestors = false;
    level = ReadSingleLevel(*shared_, session, kLevel, id);
  }
  PELLITH_RETURN_IF_ERROR(level);
  if (!*level) return false;
  SingleDecision one(nullptr);
  DeliverLevel((*level)->get(), 1, false, one);
  if (session.inScope) {
    session.readAhead = std::move(**level);
    session.readAheadHasAncestors = withAncestors;
    session.readAheadId.assign(id);
  }
  return one.Found();
}

void PostgresStore::ReadLevelForWalk(std::span<const std::string_view> ids, bool withAncestors, LevelSink& sink) {
  if (ids.empty()) return;
  PgSession& session = SessionsOfThisThread().For(shared_);
  // The start decision's level, read ahead by HasDecision.
  if (session.readAhead && ids.size() == 1 && ids[0] == session.readAheadId) {
    const PgResult level = std::move(session.readAhead);
    session.readAheadId.clear();
    if (withAncestors && !session.readAheadHasAncestors) {
      AncestorsOneByOne oneByOne(*this, ids, sink);
      return DeliverLevel(level.get(), 1, false, oneByOne);
    }
    return DeliverLevel(level.get(), 1, withAncestors, sink);
  }
  session.readAhead.reset();
  // An id with a NUL byte names no decision the server can hold: each id goes on its own then.
  if (std::any_of(ids.begin(), ids.end(), HasNul)) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      AtPlace at(sink, i);
      if (HasNul(ids[i])) {
        if (at.BeginDecision(0)) at.DecisionRead(0, false);
      } else {
        ReadLevelForWalk(ids.subspan(i, 1), withAncestors, at);
      }
      if (at.Stopped()) return;
    }
    return;
  }
  const std::array<std::string, 1> params{ArrayLiteral(ids)};
  auto result = RunQuery(*shared_, session, withAncestors ? kLevelAncestors : kLevel, params, kQueryWait);
  if (!result && withAncestors && IsSchemaMismatch(result.error())) {
    result = RunQuery(*shared_, session, kLevel, params, kQueryWait);
    if (result) {
      AncestorsOneByOne oneByOne(*this, ids, sink);
      return DeliverLevel(result->get(), ids.size(), false, oneByOne);
    }
  }
  if (!result) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!sink.BeginDecision(i)) return;
      sink.DecisionRead(i, std::unexpected(result.error()));
    }
    return;
  }
  DeliverLevel(result->get(), ids.size(), withAncestors, sink);
}

Result<std::unique_ptr<ReadScope>> PostgresStore::BeginRead() {
  PgSession& session = SessionsOfThisThread().For(shared_);
  if (session.inScope) return nullptr;
  session.inScope = true;
  session.transaction = PgSession::Transaction::kPending;
  return std::make_unique<PostgresReadScope>(*shared_, session);
}

Status PostgresStore::OpenForThisThread() {
  if (!shared_->reachable.load()) return Ok();
  PgSession& session = SessionsOfThisThread().For(shared_);
  if (session.connection) return Ok();
  auto opened = Connect(*shared_, steady_clock::now() + shared_->connectWait);
  if (!opened) {
    shared_->NoteLost(opened.error());
    return Ok();
  }
  session.connection = std::move(*opened);
  return Ok();
}

Status PostgresStore::Ping() {
  PgSession& session = SessionsOfThisThread().For(shared_);
  auto result = RunQuery(*shared_, session, kPing, {}, kPingWait);
  PELLITH_RETURN_IF_ERROR(result);
  return Ok();
}

Status PostgresStore::CheckTables() {
  // A server already known to be away is not waited for again; its reason is Ping's to give.
  if (!shared_->reachable.load()) return Fail("the server is unreachable");
  PgSession& session = SessionsOfThisThread().For(shared_);
  auto result = RunQuery(*shared_, session, kTables, {}, kPingWait);
  PELLITH_RETURN_IF_ERROR(result);
  const PGresult* rows = result->get();
  if (PQntuples(rows) != 1 || PQnfields(rows) != 2) return Fail("unexpected answer to the table check");
  if (Value(rows, 0, 0) != "t") return Fail("missing table decisions", ErrorKind::kNotFound);
  if (Value(rows, 0, 1) != "t") return Fail("missing table edges", ErrorKind::kNotFound);
  return Ok();
}

std::uint64_t PostgresStore::RoundTrips() const { return shared_->roundTrips.load(std::memory_order_relaxed); }

Result<std::unique_ptr<PostgresStore>> NewPostgresStore(const std::string& uri) {
  if (auto checked = CheckPostgresUri(uri); !checked) {
    return Fail(fmt::format("invalid connection URI {}: {}", MaskPostgresUri(uri), checked.error().message),
                ErrorKind::kInvalid);
  }
  auto shared = std::make_shared<PostgresShared>(uri);
  // One connection at once tells whether the server answers; one that does not is said in the log,
  // and the store is made all the same.
  auto first = Connect(*shared, steady_clock::now() + shared->connectWait);
  if (!first) {
    shared->reachable.store(false);
    log::Printf("⚠️ PostgreSQL store unreachable at start-up: {}; bundles fail until it answers",
                first.error().message);
  }
  return std::make_unique<PostgresStore>(std::move(shared));
}

}  // namespace pellith
