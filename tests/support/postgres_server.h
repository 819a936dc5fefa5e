#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "process.h"

namespace pellith::test {

// A real PostgreSQL server for a test: a throwaway cluster made by initdb in its own temporary
// directory and served by a postmaster on 127.0.0.1 and a free port (its unix socket in the data
// directory). Durability is traded for speed (fsync, synchronous_commit and full_page_writes off).
// The superuser is `postgres` and every connection from loopback is trusted.
//
// When the tests run as root the cluster belongs to the `postgres` user (initdb and postgres refuse
// to run as root): the programs are started through setpriv, which changes user and execs in place,
// so the child process is the postmaster itself. Otherwise they run as the current user.
//
// Every process of the cluster carries the data directory in its command line (it is the cluster
// name, which the server puts in each process title), so a test can find them in /proc.
// Stop() and Restart() keep the port and the data. The destructor stops the postmaster and every
// process it started, by their pids, whatever state they are in, and removes the directory.
class PostgresServer {
 public:
  struct Options {
    // postgresql.conf lines appended as written ("log_statement = all", "hot_standby_feedback = on").
    std::string extraConfig;
  };

  static Result<PostgresServer> Start(Options options);
  static Result<PostgresServer> Start() { return Start(Options{}); }

  PostgresServer(PostgresServer&& other) noexcept;
  PostgresServer& operator=(PostgresServer&& other) noexcept;
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer();

  std::uint16_t Port() const { return port_; }
  const std::string& DataDir() const { return dataDir_; }
  // postgresql://postgres@127.0.0.1:<port>/<database>
  std::string Uri(std::string_view database = "postgres") const;

  // Runs `sql` (one or more statements) on a fresh connection to `database`. The rows of every
  // statement, one line each with the columns separated by '|' and NULL as empty text (psql -A -t),
  // joined by '\n' without a trailing one; the server's message when a statement fails.
  Result<std::string> Exec(std::string_view sql, std::string_view database = "postgres") const;
  Status CreateDatabase(std::string_view name) const;
  // Opens and closes one connection within `timeout`: fails when the server does not answer in time.
  Status Ping(std::chrono::milliseconds timeout) const;

  // Fast shutdown: SIGINT to the postmaster (after SIGCONT, should the cluster be frozen), SIGKILL to
  // every process of the cluster if it lingers; then waits until the port refuses.
  Status Stop();
  // Starts the server again on the same port with the same data, and waits until it takes queries.
  Status Restart();
  bool Running();
  // Sends a signal to every process of the cluster: the postmaster first (for SIGSTOP: once it has
  // stopped, so that it forks nothing more), then each process whose parent it is (backends, WAL
  // sender or receiver, checkpointer...). SIGSTOP freezes the whole server, SIGCONT thaws it. False
  // when it is not running.
  bool Signal(int signo);

  // A hot standby of this server, running, made with pg_basebackup -R (streaming replication over
  // TCP) into its own temporary directory and started on its own free port. `options.extraConfig` is
  // appended to the configuration it copied from this server.
  Result<PostgresServer> StartStandby(Options options) const;
  Result<PostgresServer> StartStandby() const { return StartStandby(Options{}); }
  // Waits until `standby` has replayed everything this server has written so far.
  Status WaitForReplay(const PostgresServer& standby) const;

  // What the running postmaster has logged since it was last started (empty while it is stopped).
  std::string LogText() const;

 private:
  PostgresServer() = default;
  // Makes the private directory, owned by the cluster's user, in which the data directory goes.
  static Result<PostgresServer> WithDirectory();
  // Starts the postmaster on a free port, picking another when the port was taken.
  Status LaunchOnFreePort();
  Status Launch();
  void Release();

  std::uint16_t port_ = 0;
  std::string dir_;
  std::string dataDir_;
  std::optional<ChildProcess> process_;
};

}  // namespace pellith::test
