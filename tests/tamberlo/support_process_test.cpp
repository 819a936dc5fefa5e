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
  auto child = ChildProcess::spawn(
      {"/bin/sh", "-c", "echo out:$PELLITH_TEST_VALUE; echo err:${PELLITH_TEST_REMOVED:-gone} >&2; exit 3"},
      {{"PELLITH_TEST_VALUE", "v 1"}, {"PELLITH_TEST_REMOVED", std::nullopt}});
  ::unsetenv("PELLITH_TEST_REMOVED");
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(child->waitExit(seconds(10)), 3);
  EXPECT_EQ(child->stdoutText(), "out:v 1\n");
  EXPECT_EQ(child->stderrText(), "err:gone\n");
  EXPECT_FALSE(child->signal(SIGTERM));  // already reaped
}

TEST(ChildProcess, SignalEndsAWaitingChild) {
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "echo ready >&2; exec sleep 30"});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->waitForStderr("ready", seconds(10)));
  EXPECT_EQ(child->waitExit(milliseconds(50)), std::nullopt);
  EXPECT_TRUE(child->running());
  ASSERT_TRUE(child->signal(SIGTERM));
  EXPECT_EQ(child->waitExit(seconds(10)), 128 + SIGTERM);
}

TEST(ChildProcess, DestructorKillsTheChild) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn({"sleep", "30"});
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no such process
}

TEST(ChildProcess, WaitForStderrGivesUpWhenTheChildEnds) {
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "echo something else >&2"});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->waitForStderr("never written", seconds(10)));
}

TEST(ChildProcess, SpawnOfAMissingProgramFails) {
  auto child = ChildProcess::spawn({"/nonexistent/pellith-no-such-program"});
  EXPECT_FALSE(child);
}

TEST(NatsServerHelper, StopsAndRestartsOnTheSamePort) {
  auto server = NatsServer::start();
  ASSERT_TRUE(server) << server.error().message;
  const std::uint16_t port = server->port();
  EXPECT_EQ(server->url(), "nats://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(loopbackPortAccepts(port));
  ASSERT_TRUE(server->stop());
  EXPECT_FALSE(loopbackPortAccepts(port));
  EXPECT_FALSE(server->running());
  ASSERT_TRUE(server->restart());
  EXPECT_TRUE(server->running());
  EXPECT_TRUE(loopbackPortAccepts(port));
}

}  // namespace
}  // namespace pellith::test
