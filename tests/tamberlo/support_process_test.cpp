// The shared child-process helpers, checked here because the bus tests rely on them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include "support/nats_server.h"
#include "support/process.h"

namespace pellith::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ChildProcess, CapturesOutputEnvironmentAndExitStatus) {
  ::setenv("PELLITH_TEST_REMOVED", "present", 1);
  auto child = ChildProcess::Spawn(
      {"/bin/sh", "-c", "echo out:$PELLITH_TEST_VALUE; echo err:${PELLITH_TEST_REMOVED:-gone} >&2; exit 3"},
      {{"PELLITH_TEST_VALUE", "v 1"}, {"PELLITH_TEST_REMOVED", std::nullopt}});
  ::unsetenv("PELLITH_TEST_REMOVED");
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_GT(child->Pid(), 0);
  EXPECT_EQ(child->WaitExit(seconds(10)), 3);
  EXPECT_EQ(child->StdoutText(), "out:v 1\n");
  EXPECT_EQ(child->StderrText(), "err:gone\n");
  EXPECT_FALSE(child->Signal(SIGTERM));  // already reaped
}

TEST(ChildProcess, SignalEndsAWaitingChild) {
  auto child = ChildProcess::Spawn({"/bin/sh", "-c", "echo ready >&2; exec sleep 30"});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->WaitForStderr("ready", seconds(10)));
  EXPECT_EQ(child->WaitExit(milliseconds(50)), std::nullopt);
  EXPECT_TRUE(child->Running());
  ASSERT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->WaitExit(seconds(10)), 128 + SIGTERM);
}

TEST(ChildProcess, DestructorKillsTheChild) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::Spawn({"sleep", "30"});
    ASSERT_TRUE(child) << child.error().message;
    pid = child->Pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no such process
}

TEST(ChildProcess, WaitForStderrGivesUpWhenTheChildEnds) {
  auto child = ChildProcess::Spawn({"/bin/sh", "-c", "echo something else >&2"});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->WaitForStderr("never written", seconds(10)));
}

TEST(ChildProcess, SpawnOfAMissingProgramFails) {
  auto child = ChildProcess::Spawn({"/nonexistent/pellith-no-such-program"});
  EXPECT_FALSE(child);
}

TEST(NatsServerHelper, StopsAndRestartsOnTheSamePort) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server) << server.error().message;
  const std::uint16_t port = server->Port();
  EXPECT_EQ(server->Url(), "nats://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(LoopbackPortAccepts(port));
  ASSERT_TRUE(server->Stop());
  EXPECT_FALSE(LoopbackPortAccepts(port));
  EXPECT_FALSE(server->Running());
  ASSERT_TRUE(server->Restart());
  EXPECT_TRUE(server->Running());
  EXPECT_TRUE(LoopbackPortAccepts(port));
}

}  // namespace
}  // namespace pellith::test
