#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pellith {

struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

using PgDeadline = std::chrono::steady_clock::time_point;

// One command of a pipeline, with its text parameters: with a name and an SQL text, preparing the
// statement under that name; with a name alone, running the prepared statement; with an SQL text
// alone, running it.
struct PgCommand {
  const char* name = nullptr;
  const char* sql = nullptr;
  std::span<const std::string> params = {};
};

// One open connection to a PostgreSQL server, in non-blocking pipeline mode: every exchange sends its
// commands and a sync at once and reads their results, and every wait is bounded by a deadline, so
// a server that stops answering never holds its caller past that. Not for use by two threads at once.
class PgConnection {
 public:
  // Opens a connection with `uri` (libpq's multi-host lists, target_session_attrs, sslmode,
  // passfile and the PG* variables apply) within `deadline`.
  static Result<std::unique_ptr<PgConnection>> Open(const std::string& uri, PgDeadline deadline);

  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Sends `commands` and a sync, and gives back the last result of each command, in order. A command
  // that failed has a result of status PGRES_FATAL_ERROR; the ones after it in the pipeline are
  // skipped by the server (PGRES_PIPELINE_ABORTED). The error is the exchange's own: the connection
  // broke or the deadline passed, after which the connection is of no further use (Broken()).
  Result<std::vector<PgResult>> Exchange(std::span<const PgCommand> commands, PgDeadline deadline);

  bool Broken() const { return broken_; }

  // "host:port" of the server this connection reached.
  std::string Server() const;

 private:
  // The next result of the pipeline, reading from the socket as needed.
  Result<PgResult> NextResult(PgDeadline deadline);
  // Waits until the socket is readable (and, with `write`, writable) or the deadline passes.
  Status Wait(bool write, PgDeadline deadline);
  // The connection's failure as a one-line error, marking it broken.
  std::unexpected<Error> Failed();

  PGconn* conn_;
  bool broken_ = false;
};

// libpq's message for a connection (its last error) on one line, without the trailing newline.
std::string PgConnectionMessage(const PGconn* conn);

// The message of a failed result: the server's primary message ("relation \"decisions\" does not
// exist"), or libpq's text when the server sent none.
std::string PgResultMessage(const PGresult* result);

// The SQLSTATE code of a failed result ("40001"); empty when there is none.
std::string_view PgResultState(const PGresult* result);

}  // namespace pellith
