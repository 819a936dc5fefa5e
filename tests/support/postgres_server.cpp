#include "postgres_server.h"

#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/percent.h"
#include "common/whole_number.h"
#include "ports.h"

namespace pellith::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kToolTimeout = std::chrono::seconds(60);
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kExecTimeout = std::chrono::seconds(30);
constexpr auto kReplayTimeout = std::chrono::seconds(30);
constexpr auto kStoppedTimeout = std::chrono::seconds(2);
constexpr auto kPingTimeout = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kStatePollInterval = std::chrono::milliseconds(1);

// Written after initdb's own configuration: a test cluster is thrown away, so nothing has to reach
// the disk.
constexpr std::string_view kFastConfig =
    "\n# The tests' throwaway cluster: fast rather than durable.\n"
    "fsync = off\n"
    "synchronous_commit = off\n"
    "full_page_writes = off\n";

// The server's log line once it takes connections, as a primary or as a hot standby.
constexpr std::string_view kReadyLine = "ready to accept";

// The directory of the newest server installed the Debian way (/usr/lib/postgresql/<major>/bin);
// empty when there is none, and the programs are then looked up on PATH.
const std::string& ServerBinDir() {
  static const std::string kDir = [] {
    std::string best;
    int bestMajor = -1;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      const auto major = ParseWholeNumber<int>(entry.path().filename().string());
      const std::filesystem::path bin = entry.path() / "bin";
      if (!major || *major <= bestMajor || !std::filesystem::exists(bin / "postgres", ec)) continue;
      bestMajor = *major;
      best = bin.string();
    }
    return best;
  }();
  return kDir;
}

std::string Program(std::string_view name) {
  const std::string& dir = ServerBinDir();
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// The account the cluster belongs to: the `postgres` user when the tests run as root, since the
// server refuses to run as root; nobody else (the current user) otherwise.
struct ClusterUser {
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<ClusterUser> FindClusterUser() {
  if (::geteuid() != 0) return ClusterUser{};
  const passwd* user = ::getpwnam("postgres");
  if (user == nullptr) return Fail("postgres: running as root, and there is no postgres user to own the cluster");
  return ClusterUser{true, user->pw_uid, user->pw_gid};
}

// `argv` run as the cluster's user. setpriv changes user and execs in place (runuser and su fork),
// so the pid of the child is the pid of the program.
Result<std::vector<std::string>> AsClusterUser(std::vector<std::string> argv) {
  auto user = FindClusterUser();
  if (!user) return std::unexpected(user.error());
  if (!user->switchUser) return argv;
  std::vector<std::string> full = {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return full;
}

// English messages whatever the test's environment says: the log is searched for fixed lines.
const EnvChanges& ToolEnvironment() {
  static const EnvChanges kEnv = {{"LC_ALL", "C"}};
  return kEnv;
}

Result<ChildProcess> SpawnAsClusterUser(std::vector<std::string> argv) {
  auto full = AsClusterUser(std::move(argv));
  if (!full) return std::unexpected(full.error());
  return ChildProcess::Spawn(*full, ToolEnvironment());
}

// Runs one of the server's programs (initdb, pg_basebackup) to its end; its error output on failure.
Status RunTool(std::vector<std::string> argv) {
  const std::string name = argv.front();
  auto child = SpawnAsClusterUser(std::move(argv));
  if (!child) return std::unexpected(child.error());
  const std::optional<int> exit = child->WaitExit(kToolTimeout);
  if (exit == 0) return Ok();
  return Fail(name + (exit ? " failed: " : " did not finish: ") + child->StderrText());
}

Status AppendConfig(const std::string& dataDir, std::string_view lines) {
  const std::string path = dataDir + "/postgresql.conf";
  std::ofstream config(path, std::ios::app);
  config << lines << "\n";
  if (!config) return Fail("postgres: cannot write " + path);
  return Ok();
}

// The state letter of a process (R, S, D, T, Z...) and its parent's pid, from /proc/<pid>/stat;
// nullopt when there is no such process.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
};

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  const std::string text = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  // "<pid> (<command>) <state> <ppid> ...": the command may hold spaces and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcessStat stat;
  stat.state = text[close + 2];
  const auto parentStart = close + 4;
  const auto parentEnd = text.find(' ', parentStart);
  const auto parent = ParseWholeNumber<pid_t>(std::string_view(text).substr(parentStart, parentEnd - parentStart));
  if (!parent) return std::nullopt;
  stat.parent = *parent;
  return stat;
}

// Every process whose parent is `parent`: for a postmaster, all the processes of its cluster.
std::vector<pid_t> ChildPids(pid_t parent) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = ParseWholeNumber<pid_t>(entry.path().filename().string());
    if (!pid) continue;
    const auto stat = ReadProcessStat(*pid);
    if (stat && stat->parent == parent) pids.push_back(*pid);
  }
  return pids;
}

bool Gone(pid_t pid) {
  const auto stat = ReadProcessStat(pid);
  return !stat || stat->state == 'Z';
}

// Waits (bounded) until `pid` has stopped on a signal, or is gone.
void WaitUntilStopped(pid_t pid) {
  const auto deadline = Clock::now() + kStoppedTimeout;
  while (Clock::now() < deadline) {
    const auto stat = ReadProcessStat(pid);
    if (!stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z') return;
    std::this_thread::sleep_for(kStatePollInterval);
  }
}

// Waits (bounded) until none of `pids` is left; processes no longer ours are reaped by init.
void WaitUntilGone(const std::vector<pid_t>& pids) {
  const auto deadline = Clock::now() + kStopTimeout;
  while (!std::ranges::all_of(pids, Gone) && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct ConnectionCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using QueryResult = std::unique_ptr<PGresult, ResultClearer>;

// Waits until the connection's socket is ready for reading (or writing) or the deadline passes.
Status WaitForSocket(PGconn* conn, bool forWrite, Clock::time_point deadline) {
  pollfd fd{PQsocket(conn), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  if (fd.fd < 0) return Fail("postgres: the connection has no socket");
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail("postgres: no answer in time");
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready > 0) return Ok();
    if (ready < 0 && errno != EINTR) return Fail("postgres: poll failed");
  }
}

// A connection to 127.0.0.1:port as the superuser, made before `deadline` (libpq's connect_timeout
// counts in whole seconds of at least two).
Result<Connection> Connect(std::uint16_t port, std::string_view database, Clock::time_point deadline) {
  const std::string portText = std::to_string(port);
  const std::string databaseText(database);
  // Neither TLS nor GSSAPI is offered by a test server: asking for them would cost a round trip.
  const char* const keywords[] = {"host", "port", "dbname", "user", "sslmode", "gssencmode", nullptr};
  const char* const values[] = {"127.0.0.1", portText.c_str(), databaseText.c_str(), "postgres", "disable",
                                "disable",   nullptr};
  Connection conn(PQconnectStartParams(keywords, values, 0));
  if (!conn) return Fail("postgres: out of memory");
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(conn.get()) != CONNECTION_BAD) {
    if (polling == PGRES_POLLING_OK) return conn;
    if (polling == PGRES_POLLING_FAILED) break;
    if (auto ready = WaitForSocket(conn.get(), polling == PGRES_POLLING_WRITING, deadline); !ready) {
      return Fail("postgres: no connection to port " + portText + " in time");
    }
    polling = PQconnectPoll(conn.get());
  }
  return Fail("postgres: " + Trimmed(PQerrorMessage(conn.get())));
}

// One line per row, columns separated by '|', appended to `out`.
void AppendRows(const PGresult* result, std::string& out) {
  const int rows = PQntuples(result);
  const int columns = PQnfields(result);
  for (int row = 0; row < rows; ++row) {
    if (!out.empty()) out += '\n';
    for (int column = 0; column < columns; ++column) {
      if (column > 0) out += '|';
      out.append(PQgetvalue(result, row, column), PQgetlength(result, row, column));
    }
  }
}

std::string ResultError(const PGresult* result) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (primary == nullptr) return "postgres: " + Trimmed(PQresultErrorMessage(result));
  std::string text = "postgres: " + std::string(primary);
  if (state != nullptr) text += " (SQLSTATE " + std::string(state) + ")";
  return text;
}

// Sends `sql` and reads every result before `deadline`.
Result<std::string> RunQuery(PGconn* conn, std::string_view sql, Clock::time_point deadline) {
  if (PQsendQuery(conn, std::string(sql).c_str()) == 0) return Fail("postgres: " + Trimmed(PQerrorMessage(conn)));
  std::string out;
  std::optional<std::string> failure;
  while (true) {
    while (PQisBusy(conn) != 0) {
      PELLITH_RETURN_IF_ERROR(WaitForSocket(conn, false, deadline));
      if (PQconsumeInput(conn) == 0) return Fail("postgres: " + Trimmed(PQerrorMessage(conn)));
    }
    const QueryResult result(PQgetResult(conn));
    if (!result) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_TUPLES_OK:
        AppendRows(result.get(), out);
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_FATAL_ERROR:
        if (!failure) failure = ResultError(result.get());
        break;
      default:
        // COPY and the like: not something a test sends through this helper.
        return Fail("postgres: unexpected result " + std::string(PQresStatus(PQresultStatus(result.get()))));
    }
  }
  if (failure) return Fail(*failure);
  return out;
}

std::string QuotedIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

}  // namespace

Result<PostgresServer> PostgresServer::WithDirectory() {
  auto user = FindClusterUser();
  if (!user) return std::unexpected(user.error());
  PostgresServer server;
  server.dir_ = MakeTempDir("pellith-pg-");
  if (server.dir_.empty()) return Fail("postgres: cannot make a temporary directory");
  if (user->switchUser && ::chown(server.dir_.c_str(), user->uid, user->gid) != 0) {
    return Fail("postgres: cannot give " + server.dir_ + " to the postgres user");
  }
  server.dataDir_ = server.dir_ + "/data";
  return server;
}

Result<PostgresServer> PostgresServer::Start(Options options) {
  auto server = WithDirectory();
  if (!server) return server;
  PELLITH_RETURN_IF_ERROR(RunTool({Program("initdb"), "-D", server->dataDir_, "-A", "trust", "-E", "UTF8",
                                   "--locale=C.UTF-8", "-U", "postgres", "--no-sync", "--no-instructions"}));
  PELLITH_RETURN_IF_ERROR(AppendConfig(server->dataDir_, kFastConfig));
  PELLITH_RETURN_IF_ERROR(AppendConfig(server->dataDir_, options.extraConfig));
  PELLITH_RETURN_IF_ERROR(server->LaunchOnFreePort());
  return server;
}

Result<PostgresServer> PostgresServer::StartStandby(Options options) const {
  if (!process_) return Fail("postgres: a standby needs its primary running");
  auto standby = WithDirectory();
  if (!standby) return standby;
  // -R leaves standby.signal and the primary's address in the copy; a fast checkpoint starts the
  // copy at once instead of after a spread one.
  PELLITH_RETURN_IF_ERROR(
      RunTool({Program("pg_basebackup"), "-D", standby->dataDir_, "-h", "127.0.0.1", "-p", std::to_string(port_), "-U",
               "postgres", "-R", "-X", "stream", "--checkpoint=fast", "--no-sync"}));
  PELLITH_RETURN_IF_ERROR(AppendConfig(standby->dataDir_, options.extraConfig));
  PELLITH_RETURN_IF_ERROR(standby->LaunchOnFreePort());
  return standby;
}

PostgresServer::PostgresServer(PostgresServer&& other) noexcept
    : port_(std::exchange(other.port_, 0)),
      dir_(std::exchange(other.dir_, {})),
      dataDir_(std::exchange(other.dataDir_, {})),
      process_(std::exchange(other.process_, std::nullopt)) {}

PostgresServer& PostgresServer::operator=(PostgresServer&& other) noexcept {
  if (this != &other) {
    Release();
    port_ = std::exchange(other.port_, 0);
    dir_ = std::exchange(other.dir_, {});
    dataDir_ = std::exchange(other.dataDir_, {});
    process_ = std::exchange(other.process_, std::nullopt);
  }
  return *this;
}

PostgresServer::~PostgresServer() { Release(); }

void PostgresServer::Release() {
  (void)Stop();  // always ends the processes, even when it reports a failure
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  dir_.clear();
  dataDir_.clear();
}

std::string PostgresServer::Uri(std::string_view database) const {
  std::string uri = "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/";
  AppendPercentEncoded(uri, database, IsUnreservedByte);
  return uri;
}

Status PostgresServer::LaunchOnFreePort() {
  return RetryWhilePortTaken([this]() -> Status {
    port_ = FreeWildcardPort();
    if (port_ == 0) return Fail("postgres: no free port");
    return Launch();
  });
}

Status PostgresServer::Launch() {
  // The cluster name is the data directory, so every process of the cluster names it in its title.
  auto child = SpawnAsClusterUser({Program("postgres"), "-D", dataDir_, "-p", std::to_string(port_), "-c",
                                   "listen_addresses=127.0.0.1", "-k", dataDir_, "-c", "cluster_name=" + dataDir_});
  if (!child) return std::unexpected(child.error());
  process_.emplace(std::move(*child));
  const auto deadline = Clock::now() + kStartTimeout;
  // The ready line first: until the server has bound its port, another process there could answer.
  while (process_->StderrText().find(kReadyLine) == std::string::npos || !Ping(kPingTimeout)) {
    if (!process_->Running()) {
      const std::string log = process_->StderrText();
      process_.reset();
      return Fail("postgres exited at start: " + log);
    }
    if (Clock::now() >= deadline) {
      const std::string log = process_->StderrText();
      (void)Stop();
      return Fail("postgres did not take connections on port " + std::to_string(port_) + ": " + log);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return Ok();
}

Status PostgresServer::Stop() {
  if (!process_) return Ok();
  const pid_t postmaster = process_->Pid();
  Signal(SIGCONT);  // a frozen cluster would never act on the shutdown request
  process_->Signal(SIGINT);
  if (!process_->WaitExit(kStopTimeout)) {
    // Frozen first, so that the postmaster starts no process after the list is taken.
    Signal(SIGSTOP);
    const std::vector<pid_t> children = ChildPids(postmaster);
    for (const pid_t child : children) ::kill(child, SIGKILL);
    process_->Signal(SIGKILL);
    process_->WaitExit(kStopTimeout);
    WaitUntilGone(children);
  }
  process_.reset();
  const auto deadline = Clock::now() + kStopTimeout;
  while (LoopbackPortAccepts(port_)) {
    if (Clock::now() >= deadline) return Fail("postgres: port still accepts after the server ended");
    std::this_thread::sleep_for(kPollInterval);
  }
  return Ok();
}

Status PostgresServer::Restart() {
  PELLITH_RETURN_IF_ERROR(Stop());
  return Launch();
}

bool PostgresServer::Running() { return process_ && process_->Running(); }

bool PostgresServer::Signal(int signo) {
  if (!Running()) return false;
  const pid_t postmaster = process_->Pid();
  if (!process_->Signal(signo)) return false;
  if (signo == SIGSTOP) WaitUntilStopped(postmaster);
  for (const pid_t child : ChildPids(postmaster)) {
    ::kill(child, signo);
    if (signo == SIGSTOP) WaitUntilStopped(child);
  }
  return true;
}

Result<std::string> PostgresServer::Exec(std::string_view sql, std::string_view database) const {
  const auto deadline = Clock::now() + kExecTimeout;
  auto conn = Connect(port_, database, deadline);
  if (!conn) return std::unexpected(conn.error());
  return RunQuery(conn->get(), sql, deadline);
}

Status PostgresServer::CreateDatabase(std::string_view name) const {
  auto created = Exec("CREATE DATABASE " + QuotedIdentifier(name));
  if (!created) return std::unexpected(created.error());
  return Ok();
}

Status PostgresServer::Ping(std::chrono::milliseconds timeout) const {
  auto conn = Connect(port_, "postgres", Clock::now() + timeout);
  if (!conn) return std::unexpected(conn.error());
  return Ok();
}

Status PostgresServer::WaitForReplay(const PostgresServer& standby) const {
  // A record written after everything so far, in a transaction that commits synchronously: that
  // flushes the WAL through it, which is what the standby is sent (asynchronous commits would wait
  // for the WAL writer first).
  auto written = Exec(
      "SET synchronous_commit = on; "
      "SELECT pg_logical_emit_message(true, 'pellith-test', 'replay')");
  if (!written) return std::unexpected(written.error());
  const std::string query = "SELECT pg_last_wal_replay_lsn() >= '" + *written + "'::pg_lsn";
  const auto deadline = Clock::now() + kReplayTimeout;
  while (true) {
    auto replayed = standby.Exec(query);
    if (replayed && *replayed == "t") return Ok();
    if (Clock::now() >= deadline) {
      return Fail("postgres: the standby did not replay up to " + *written +
                  (replayed ? std::string() : ": " + replayed.error().message));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string PostgresServer::LogText() const { return process_ ? process_->StderrText() : std::string(); }

}  // namespace pellith::test
