/*
 * Drives libpq and turns its status codes into the tool's results and errors. Connect returns an
 * object that owns the connection; statements go through Exec and QueryColumn, while bulk rows
 * gather in buffer_ between BeginCopy and EndCopy and leave in blocks. Messages from the server
 * pass through Scrubbed before they become errors.
 */
#include "tools/postgres_loader.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "storage/postgres_connection.h"
#include "storage/postgres_uri.h"

namespace pellith::tools {

namespace {

// The server's notices ("relation \"edges\" already exists, skipping") say nothing the tool does
// not; its warnings go to standard error, on one line under the tool's name.
void OnNotice(void* applicationName, const PGresult* result) {
  // The nonlocalized field reads WARNING whatever language the server writes its messages in; a
  // notice without the field is dropped.
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr || std::string_view(severity) != "WARNING") return;
  std::fputs(fmt::format("{}: warning from the server: {}\n", static_cast<const char*>(applicationName),
                         PgResultMessage(result))
                 .c_str(),
             stderr);
}

}  // namespace

Result<std::unique_ptr<PgLoader>> PgLoader::Connect(const std::string& uri, const char* applicationName) {
  // Later keywords override the URI's parameters and earlier ones are overridden by them, so the
  // timeout is a default and the encoding is fixed: the rows are sent as UTF-8.
  const char* const keywords[] = {"connect_timeout", "dbname", "fallback_application_name", "client_encoding", nullptr};
  const char* const values[] = {"10", uri.c_str(), applicationName, "UTF8", nullptr};
  // The loader takes the connection before it is checked, so the early returns below close it
  // through the destructor.
  auto loader = std::make_unique<PgLoader>(PQconnectdbParams(keywords, values, 1), PostgresUriPassword(uri));
  if (loader->conn_ == nullptr) return Fail("out of memory");
  if (PQstatus(loader->conn_) != CONNECTION_OK) return loader->ConnectionFailed();
  // libpq keeps this pointer and hands it to OnNotice with each notice, so applicationName must
  // outlive the loader.
  PQsetNoticeReceiver(loader->conn_, OnNotice, const_cast<char*>(applicationName));
  return loader;
}

PgLoader::~PgLoader() { PQfinish(conn_); }

std::string PgLoader::Scrubbed(std::string text) const {
  if (password_.empty()) return text;
  // The search resumes 3 characters on, past the mask just written: with the password "*" it would
  // otherwise match its own mask and never end. An empty password would match everywhere, hence
  // the return above.
  for (std::size_t at = text.find(password_); at != std::string::npos; at = text.find(password_, at + 3)) {
    text.replace(at, password_.size(), "***");
  }
  return text;
}

std::unexpected<Error> PgLoader::ConnectionFailed() { return Fail(Scrubbed(PgConnectionMessage(conn_))); }

std::unexpected<Error> PgLoader::ResultFailed(const PGresult* result) {
  if (PQstatus(conn_) == CONNECTION_BAD) return ConnectionFailed();
  return Fail(Scrubbed(PgResultMessage(result)));
}

Status PgLoader::Exec(const std::string& sql) {
  const PgResult result(PQexec(conn_, sql.c_str()));
  // PQexec stops at the first statement that fails and returns the last result, so one check
  // covers the whole string. A null result counts as PGRES_FATAL_ERROR and fails here too.
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return ResultFailed(result.get());
  }
  return Ok();
}

Result<std::vector<std::string>> PgLoader::QueryColumn(const std::string& sql) {
  const PgResult result(PQexec(conn_, sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return ResultFailed(result.get());
  std::vector<std::string> values;
  const int rows = PQntuples(result.get());
  values.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) values.emplace_back(PQgetvalue(result.get(), row, 0));
  return values;
}

Status PgLoader::Commit() {
  const PgResult result(PQexec(conn_, "COMMIT"));
  // Tested before the result, because a lost connection leaves open whether the server committed,
  // which an ordinary failure would hide.
  if (PQstatus(conn_) == CONNECTION_BAD) {
    return Fail(Scrubbed("the connection was lost while committing (" + PgConnectionMessage(conn_) +
                         "): whether the transaction was committed is unknown"),
                ErrorKind::kFailed, kCommitOutcomeUnknown);
  }
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return ResultFailed(result.get());
  // A transaction that had failed ends in ROLLBACK, which COMMIT reports as success.
  if (std::string_view(PQcmdStatus(result.get())) != "COMMIT") return Fail("the transaction was rolled back");
  return Ok();
}

Status PgLoader::BeginCopy(const std::string& sql) {
  const PgResult result(PQexec(conn_, sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_COPY_IN) return ResultFailed(result.get());
  buffer_.clear();
  return Ok();
}

Status PgLoader::Flush() {
  // The length must fit an int; calling RowAppended after each row keeps the buffer below 1 MiB (1
  // << 20 bytes) plus one row.
  if (!buffer_.empty() && PQputCopyData(conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
    return ConnectionFailed();
  }
  buffer_.clear();
  return Ok();
}

Status PgLoader::EndCopy() {
  PELLITH_RETURN_IF_ERROR(Flush());
  if (PQputCopyEnd(conn_, nullptr) != 1) return ConnectionFailed();
  // The COPY's own result, then none.
  Status status = Ok();
  // Reading up to the null result ends the command, so the loop goes on after a failure; the first
  // failure is the one kept.
  for (PgResult result(PQgetResult(conn_)); result; result.reset(PQgetResult(conn_))) {
    if (status && PQresultStatus(result.get()) != PGRES_COMMAND_OK) status = ResultFailed(result.get());
  }
  return status;
}

}  // namespace pellith::tools
