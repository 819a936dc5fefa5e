// The shared child-process helpers, checked here because the bus tests rely on them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/nats_server.h"
#include "support/process.h"
#include "support/stalling_nats_server.h"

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

// A client sees a normal handshake (INFO first, PONG for its PING) and then a peer that takes only
// what fits in the socket buffers: a non-blocking write soon reports it would block, for good.
TEST(StallingNatsServerHelper, AnswersTheHandshakeThenStopsReading) {
  auto server = StallingNatsServer::Start();
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ((*server)->Url(), "nats://127.0.0.1:" + std::to_string((*server)->Port()));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((*server)->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  timeval timeout{5, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
  auto readUntil = [&](std::string_view end) {
    std::string got;
    char c = 0;
    while (!got.ends_with(end) && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    return got;
  };
  const std::string info = readUntil("\r\n");
  EXPECT_TRUE(info.starts_with("INFO {")) << info;
  EXPECT_NE(info.find(R"("max_payload":1048576)"), std::string::npos) << info;
  EXPECT_EQ((*server)->Handshakes(), 0);
  const std::string hello = "CONNECT {\"verbose\":false}\r\nPING\r\n";
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  EXPECT_EQ(readUntil("\r\n"), "PONG\r\n");
  EXPECT_TRUE((*server)->WaitForHandshakes(1, seconds(5)));

  // Whatever the kernel still takes (its send buffer grows by itself) stays within the socket
  // buffers: nothing is drained at the far end, so the total levels off.
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(64 * 1024, 'x');
  std::size_t taken = 0;
  int wouldBlock = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 256; ++i) {  // at most 16 MiB a round
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) ++wouldBlock;
        break;
      }
      taken += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(wouldBlock, 10);
  EXPECT_LT(taken, std::size_t{12} << 20) << "the server seems to read";
  ::close(fd);
}

}  // namespace
}  // namespace pellith::test
