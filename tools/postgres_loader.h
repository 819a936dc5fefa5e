#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pellith::tools {

// The code of the error of a COMMIT whose outcome is unknown: the connection broke before the
// server's answer came.
inline constexpr int kCommitOutcomeUnknown = 1;

// One blocking connection to the PostgreSQL database a tool writes: plain statements and
// COPY ... FROM STDIN. Every error is one line with the URI's password masked. Closing the
// connection rolls back a transaction still open, so a tool that fails part-way leaves nothing.
class PgLoader {
 public:
  // Connects with `uri`, sending text as UTF-8 whatever the environment says, within the URI's
  // connect_timeout (10 s when it names none).
  static Result<std::unique_ptr<PgLoader>> Connect(const std::string& uri, const char* applicationName);

  PgLoader(PGconn* conn, std::string password) : conn_(conn), password_(std::move(password)) {}
  ~PgLoader();
  PgLoader(const PgLoader&) = delete;
  PgLoader& operator=(const PgLoader&) = delete;

  // Runs one or more statements, failing at the first that fails.
  Status Exec(const std::string& sql);
  // The first column of every row of a query, as text ("t" and "f" for booleans; NULL as "").
  Result<std::vector<std::string>> QueryColumn(const std::string& sql);
  // COMMIT. A connection lost on the way is an error of code kCommitOutcomeUnknown.
  Status Commit();

  // Starts a COPY ... FROM STDIN; rows are appended to CopyBuffer(), each ending in '\n', with
  // RowAppended() after each, and EndCopy() sends the rest and reads the server's verdict.
  Status BeginCopy(const std::string& sql);
  std::string& CopyBuffer() { return buffer_; }
  Status RowAppended() { return buffer_.size() >= kFlushBytes ? Flush() : Ok(); }
  Status EndCopy();

 private:
  static constexpr std::size_t kFlushBytes = 1 << 20;

  Status Flush();
  // The connection's last error, or a failed result's message, as the tool's error.
  std::unexpected<Error> ConnectionFailed();
  std::unexpected<Error> ResultFailed(const PGresult* result);
  std::string Scrubbed(std::string text) const;

  PGconn* conn_;
  std::string password_;
  std::string buffer_;
};

}  // namespace pellith::tools
