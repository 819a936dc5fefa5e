/*
 * Checks how a notifier is set up from environment variables and what reaches the service
 * manager's socket. Each test builds a fake environment, makes a notifier from it, and compares
 * the enabled flag, the watchdog timeout or the datagrams that a test socket receives. Setup and
 * sending can fail separately, so their results are checked one after the other.
 */
#include "common/systemd_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "support/notify_socket.h"

namespace pellith {
namespace {

using namespace std::chrono_literals;

// A missing name gives nullptr, as getenv does. A found value points into the map held by the
// lambda, so the pointer is valid only while that lambda object lives.
SystemdNotifier::Environment With(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

TEST(SystemdNotifier, WithoutNotifySocketNothingIsSent) {
  auto notifier = SystemdNotifier::FromEnvironment(With({{"WATCHDOG_USEC", "1000000"}}));
  ASSERT_TRUE(notifier) << notifier.error().message;
  EXPECT_FALSE(notifier->Enabled());
  EXPECT_TRUE(notifier->Notify("READY=1"));
  EXPECT_EQ(notifier->WatchdogTimeout().count(), 0);
}

TEST(SystemdNotifier, SendsEachStateAsOneDatagram) {
  for (const bool abstract : {false, true}) {
    auto manager = test::NotifySocket::Open(abstract);
    ASSERT_TRUE(manager) << manager.error().message;
    auto notifier = SystemdNotifier::FromEnvironment(With({{"NOTIFY_SOCKET", manager->Address()}}));
    ASSERT_TRUE(notifier) << notifier.error().message;
    EXPECT_TRUE(notifier->Enabled());
    ASSERT_TRUE(notifier->Notify("READY=1\nSTATUS=serving"));
    ASSERT_TRUE(notifier->Notify("STOPPING=1"));
    // Both messages were sent before this first read, so merged, split or reordered datagrams
    // would show up here.
    EXPECT_EQ(manager->Next(5s), "READY=1\nSTATUS=serving") << manager->Address();
    EXPECT_EQ(manager->Next(5s), "STOPPING=1") << manager->Address();
  }
}

TEST(SystemdNotifier, TheWatchdogIsForThisProcessOnly) {
  auto manager = test::NotifySocket::Open();
  ASSERT_TRUE(manager) << manager.error().message;
  const std::string self = std::to_string(getpid());
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::microseconds timeout;
  };
  const Case cases[] = {
      {{{"WATCHDOG_USEC", "30000000"}}, 30s},
      {{{"WATCHDOG_USEC", "500000"}, {"WATCHDOG_PID", self}}, 500ms},
      {{{"WATCHDOG_USEC", "500000"}, {"WATCHDOG_PID", "1"}}, 0us},  // meant for another process
      {{{"WATCHDOG_USEC", "0"}}, 0us},
      {{{"WATCHDOG_USEC", "soon"}}, 0us},
      {{}, 0us},
  };
  for (Case c : cases) {
    // Without a socket the timeout is zero whatever WATCHDOG_USEC says, so each case needs one to
    // test its own values.
    c.env["NOTIFY_SOCKET"] = manager->Address();
    auto notifier = SystemdNotifier::FromEnvironment(With(c.env));
    ASSERT_TRUE(notifier) << notifier.error().message;
    EXPECT_EQ(notifier->WatchdogTimeout(), c.timeout);
  }
}

TEST(SystemdNotifier, ASocketNameThatCannotBeUsedIsAnError) {
  // The first name is not absolute; the second has 200 characters, more than the 108 bytes that
  // Linux gives sun_path.
  for (const std::string& bad : {std::string("relative/path"), std::string(200, '/')}) {
    auto notifier = SystemdNotifier::FromEnvironment(With({{"NOTIFY_SOCKET", bad}}));
    EXPECT_FALSE(notifier) << bad;
  }
  // A socket that nobody listens on any more: the notification fails and says why.
  std::string gone;
  {
    // The inner scope ends the manager's life and leaves only its address behind. Setup still
    // succeeds with it; the failure appears on the first send.
    auto manager = test::NotifySocket::Open();
    ASSERT_TRUE(manager);
    gone = manager->Address();
  }
  auto notifier = SystemdNotifier::FromEnvironment(With({{"NOTIFY_SOCKET", gone}}));
  ASSERT_TRUE(notifier);
  auto told = notifier->Notify("READY=1");
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().message, "cannot notify the service manager: No such file or directory");
}

}  // namespace
}  // namespace pellith
