// The PostgreSQL fixture, checked here because the store's tests rely on it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/whole_number.h"
#include "support/postgres_server.h"
#include "support/process.h"

namespace pellith::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One process found in /proc, with the state letter the kernel gives it in stat, such as 'S' for
// sleeping or 'T' for stopped.
struct ClusterProcess {
  pid_t pid = 0;
  char state = 0;
};

// The live processes whose command line names `dataDir`: the postmaster's arguments, and the title of
// each process it started.
std::vector<ClusterProcess> ClusterProcesses(const std::string& dataDir) {
  std::vector<ClusterProcess> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = ParseWholeNumber<pid_t>(entry.path().filename().string());
    if (!pid) continue;
    const std::string cmdline = ReadFileText(entry.path() / "cmdline");
    if (cmdline.find(dataDir) == std::string::npos) continue;
    const std::string stat = ReadFileText(entry.path() / "stat");
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces and
    // parentheses. Hence the last ')' is the anchor: in "42 (a) b) S 1" it is at index 8, and the
    // state at index 10.
    const auto close = stat.rfind(')');
    // A zombie has ended and merely waits to be reaped, so it does not count as live.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    found.push_back({*pid, stat[close + 2]});
  }
  return found;
}

TEST(PostgresServer, RunsSqlAndKeepsItsDataAndPortAcrossARestart) {
  // Logging each statement is what lets the LogText check below find the SELECT.
  auto server = PostgresServer::Start({.extraConfig = "log_statement = all"});
  ASSERT_TRUE(server) << server.error().message;
  const std::uint16_t port = server->Port();
  EXPECT_EQ(server->Uri(), "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres");
  EXPECT_EQ(server->Uri("a b"), "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/a%20b");
  EXPECT_EQ(server->Exec("SHOW fsync; SHOW synchronous_commit; SHOW full_page_writes"), "off\noff\noff");
  EXPECT_EQ(server->Exec("SHOW server_encoding"), "UTF8");

  ASSERT_TRUE(server->CreateDatabase("store"));
  ASSERT_TRUE(server->Exec("CREATE TABLE t (k int, v text); INSERT INTO t VALUES (1, 'one'), (2, NULL)", "store"));
  // Exec joins columns with '|' and rows with a newline, and a NULL is empty text, so the row (2,
  // NULL) reads "2|".
  EXPECT_EQ(server->Exec("SELECT k, v FROM t ORDER BY k", "store"), "1|one\n2|");
  EXPECT_NE(server->LogText().find("statement: SELECT k, v FROM t ORDER BY k"), std::string::npos);

  auto failed = server->Exec("SELECT * FROM missing");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("relation \"missing\" does not exist"), std::string::npos)
      << failed.error().message;

  // Stopping must close the port and end the processes but keep the data directory, since the
  // restart below has to find table t with its two rows, on the same port.
  ASSERT_TRUE(server->Stop());
  EXPECT_FALSE(server->Running());
  EXPECT_FALSE(LoopbackPortAccepts(port));
  EXPECT_TRUE(ClusterProcesses(server->DataDir()).empty());
  EXPECT_FALSE(server->Exec("SELECT 1"));

  ASSERT_TRUE(server->Restart());
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(server->Port(), port);
  EXPECT_EQ(server->Exec("SELECT count(*) FROM t", "store"), "2");
}

TEST(PostgresServer, SigstopFreezesEveryProcessOfTheClusterAndTheDestructorEndsThem) {
  std::string dataDir;
  {
    auto server = PostgresServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    // Copied out because the server is gone when the checks after the inner scope run.
    dataDir = server->DataDir();
    ASSERT_TRUE(server->Ping(seconds(5)));
    // The postmaster and the processes it started (checkpointer, WAL writer...) all name the cluster.
    ASSERT_GT(ClusterProcesses(dataDir).size(), 3U);

    // The signal has to reach the child processes too, as stopping the postmaster alone does not
    // stop them; each one found must show 'T'.
    ASSERT_TRUE(server->Signal(SIGSTOP));
    for (const ClusterProcess& process : ClusterProcesses(dataDir)) EXPECT_EQ(process.state, 'T') << process.pid;
    // With the cluster stopped nobody replies, so the ping has to give up at its one-second limit
    // instead of hanging.
    EXPECT_FALSE(server->Ping(milliseconds(1000)));

    ASSERT_TRUE(server->Signal(SIGCONT));
    EXPECT_TRUE(server->Ping(seconds(5)));
    EXPECT_EQ(server->Exec("SELECT 1"), "1");

    // Left frozen, as a failing test might leave it.
    ASSERT_TRUE(server->Signal(SIGSTOP));
  }
  EXPECT_TRUE(ClusterProcesses(dataDir).empty());
  EXPECT_FALSE(std::filesystem::exists(dataDir));
}

TEST(PostgresServer, StandbyReplaysThePrimarysWritesAndCatchesUpAfterARestart) {
  std::string primaryDir;
  std::string standbyDir;
  {
    auto primary = PostgresServer::Start();
    ASSERT_TRUE(primary) << primary.error().message;
    auto standby = primary->StartStandby({.extraConfig = "hot_standby_feedback = on"});
    ASSERT_TRUE(standby) << standby.error().message;
    primaryDir = primary->DataDir();
    standbyDir = standby->DataDir();
    EXPECT_NE(standby->Port(), primary->Port());
    EXPECT_EQ(standby->Exec("SELECT pg_is_in_recovery()"), "t");
    EXPECT_EQ(standby->Exec("SHOW hot_standby_feedback"), "on");

    ASSERT_TRUE(primary->Exec("CREATE TABLE t (k int); INSERT INTO t VALUES (1)"));
    // Replay runs behind the primary's commits; without this wait the standby might be asked for a
    // table it does not have yet.
    ASSERT_TRUE(primary->WaitForReplay(*standby));
    EXPECT_EQ(standby->Exec("SELECT k FROM t"), "1");
    EXPECT_FALSE(standby->Exec("INSERT INTO t VALUES (2)"));  // read-only

    const std::uint16_t standbyPort = standby->Port();
    ASSERT_TRUE(standby->Stop());
    // Written while the standby is down, so row 3 can reach it only by catching up after the
    // restart. The result "1,3" also shows that the refused row 2 left no trace.
    ASSERT_TRUE(primary->Exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(standby->Restart());
    EXPECT_EQ(standby->Port(), standbyPort);
    ASSERT_TRUE(primary->WaitForReplay(*standby));
    EXPECT_EQ(standby->Exec("SELECT string_agg(k::text, ',' ORDER BY k) FROM t"), "1,3");
  }
  EXPECT_TRUE(ClusterProcesses(primaryDir).empty());
  EXPECT_TRUE(ClusterProcesses(standbyDir).empty());
  EXPECT_FALSE(std::filesystem::exists(primaryDir));
  EXPECT_FALSE(std::filesystem::exists(standbyDir));
}

}  // namespace
}  // namespace pellith::test
