/*
 * Drives libpq's asynchronous calls so that a batch of commands goes out together and is answered
 * in order, with the socket waits bounded by the caller's deadline. Open takes a connection
 * through its handshake into pipeline mode; Exchange then queues a batch, flushes it and collects
 * the results through NextResult, sleeping in Wait whenever the socket is not ready. A failure on
 * the way sets broken_, after which Exchange refuses at once, so the owner has to replace the
 * connection. The free functions turn libpq's errors into one-line texts and SQLSTATE codes.
 */
#include "storage/postgres_connection.h"

#include <poll.h>

#include <cerrno>
#include <utility>

namespace pellith {

namespace {

constexpr const char* kApplicationName = "pellith-decision-agent";

std::unexpected<Error> TimedOut() {
  return Fail("timeout: no answer from the PostgreSQL server in time", ErrorKind::kBusy);
}

// libpq's multi-line texts on one line: a continuation ("\n\t...") joins with a space, separate
// messages (one per host tried) with "; ".
std::string OneLine(std::string_view text) {
  // For example "a\n\tb\nc\n" becomes "a b; c": the first newline and its tab give one space, the
  // second a separator, and the last, with nothing after it, is dropped.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n') {
      out.push_back(c == '\t' ? ' ' : c);
      continue;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (i + 1 < text.size() && text[i + 1] == '\t') {
      out.push_back(' ');
      ++i;
    } else if (i + 1 < text.size()) {
      out.append("; ");
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out;
}

}  // namespace

std::string PgConnectionMessage(const PGconn* conn) {
  if (conn == nullptr) return "out of memory";
  std::string text = OneLine(PQerrorMessage(conn));
  return text.empty() ? std::string("the connection to the PostgreSQL server was lost") : text;
}

std::string PgResultMessage(const PGresult* result) {
  if (result == nullptr) return "no result from the PostgreSQL server";
  if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY); primary != nullptr) {
    return OneLine(primary);
  }
  std::string text = OneLine(PQresultErrorMessage(result));
  return text.empty() ? std::string(PQresStatus(PQresultStatus(result))) : text;
}

std::string_view PgResultState(const PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // The view points into the result's own memory, so it must not be used after the result is
  // cleared.
  return state != nullptr ? std::string_view(state) : std::string_view();
}

Result<std::unique_ptr<PgConnection>> PgConnection::Open(const std::string& uri, PgDeadline deadline) {
  // The URI is expanded into its parameters; the name only applies when the URI names none.
  const char* const keywords[] = {"dbname", "fallback_application_name", nullptr};
  const char* const values[] = {uri.c_str(), kApplicationName, nullptr};
  PGconn* raw = PQconnectStartParams(keywords, values, 1);
  if (raw == nullptr) return Fail("out of memory");
  // From here the object owns the raw connection, so each early return below also finishes it.
  auto connection = std::make_unique<PgConnection>(raw);
  if (PQstatus(raw) == CONNECTION_BAD) return connection->Failed();
  // libpq's connect_timeout applies to its blocking connect only; this one waits for the deadline.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  // libpq asks for the first wait to be for writing, before PQconnectPoll has been called at all;
  // after that, each poll says what to wait for next.
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) return connection->Failed();
    if (auto ready = connection->Wait(polling == PGRES_POLLING_WRITING, deadline); !ready) {
      connection->broken_ = true;
      return std::unexpected(std::move(ready.error()));
    }
    polling = PQconnectPoll(raw);
  }
  // Non-blocking mode lets PQflush return with data still unsent instead of waiting, and pipeline
  // mode lets several commands be queued before a result is read.
  if (PQsetnonblocking(raw, 1) != 0 || PQenterPipelineMode(raw) != 1) return connection->Failed();
  return connection;
}

PgConnection::~PgConnection() { PQfinish(conn_); }

std::string PgConnection::Server() const {
  const char* host = PQhost(conn_);
  const char* port = PQport(conn_);
  return std::string(host != nullptr ? host : "") + ":" + (port != nullptr ? port : "");
}

std::unexpected<Error> PgConnection::Failed() {
  broken_ = true;
  return Fail(PgConnectionMessage(conn_));
}

Status PgConnection::Wait(bool write, PgDeadline deadline) {
  for (;;) {
    // The socket is asked for anew on each call, because libpq may replace it while connecting,
    // for instance when it moves on to another host.
    const int fd = PQsocket(conn_);
    if (fd < 0) return Failed();
    // Rounded up, so that 0.4 ms left still waits 1 ms rather than counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return TimedOut();
    pollfd watched{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
    // The cap keeps the cast to int in range; with a later deadline, poll returns 0 after a minute
    // and the loop works out the remaining time again, as it does after a signal (EINTR).
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    // An error or hang-up on the socket also counts as ready; the libpq call that follows finds
    // and reports it.
    if (ready > 0) return Ok();
    if (ready < 0 && errno != EINTR) return Fail("poll: failed to wait for the PostgreSQL server");
  }
}

Result<PgResult> PgConnection::NextResult(PgDeadline deadline) {
  // PQgetResult would block while libpq is busy, so input is consumed until a result, or the null
  // that ends a command, can be had without waiting.
  while (PQisBusy(conn_) != 0) {
    if (auto ready = Wait(false, deadline); !ready) {
      // The late answer may still arrive on this connection and would be read as the next
      // exchange's, so a timeout rules out its reuse.
      broken_ = true;
      return std::unexpected(std::move(ready.error()));
    }
    if (PQconsumeInput(conn_) == 0) return Failed();
  }
  return PgResult(PQgetResult(conn_));
}

Result<std::vector<PgResult>> PgConnection::Exchange(std::span<const PgCommand> commands, PgDeadline deadline) {
  if (broken_) return Fail("the connection to the PostgreSQL server was lost");
  std::vector<const char*> values;
  for (const PgCommand& command : commands) {
    // The pointers are needed only until the send call returns, since libpq copies the parameters
    // into its output buffer; one vector therefore serves all the commands.
    values.clear();
    for (const std::string& param : command.params) values.push_back(param.c_str());
    const int count = static_cast<int>(values.size());
    int sent = 0;
    if (command.name != nullptr && command.sql != nullptr) {
      sent = PQsendPrepare(conn_, command.name, command.sql, 0, nullptr);
    } else if (command.name != nullptr) {
      sent = PQsendQueryPrepared(conn_, command.name, count, values.data(), nullptr, nullptr, 0);
    } else {
      sent = PQsendQueryParams(conn_, command.sql, count, nullptr, values.data(), nullptr, nullptr, 0);
    }
    if (sent != 1) return Failed();
  }
  // The sync makes the server answer what was queued, and it is also where the server resumes
  // after a failed command.
  if (PQpipelineSync(conn_) != 1) return Failed();

  // What the server answers meanwhile is read, so that neither side waits for the other to read.
  for (int flushed = PQflush(conn_); flushed != 0; flushed = PQflush(conn_)) {
    if (flushed < 0) return Failed();
    if (auto ready = Wait(true, deadline); !ready) {
      broken_ = true;
      return std::unexpected(std::move(ready.error()));
    }
    if (PQconsumeInput(conn_) == 0) return Failed();
  }

  // Each command's results end with a null one; the sync's result comes last.
  std::vector<PgResult> results;
  results.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    PgResult last;
    for (;;) {
      auto next = NextResult(deadline);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      last = std::move(*next);
    }
    // A command without a single result means the connection failed, not the command: a failed
    // command still has a result, which is handed to the caller.
    if (!last || PQstatus(conn_) == CONNECTION_BAD) return Failed();
    results.push_back(std::move(last));
  }
  // Reading the sync's result leaves the pipeline empty, so that the next exchange starts with its
  // own first result.
  auto sync = NextResult(deadline);
  if (!sync) return std::unexpected(std::move(sync.error()));
  if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) return Failed();
  return results;
}

}  // namespace pellith
