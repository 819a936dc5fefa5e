/*
 * Checks that a thread name is cut to the 15 characters Linux keeps besides the terminating null:
 * "pellith-work-12345" becomes "pellith-work-12".
 */
#include "common/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace pellith {
namespace {

std::string NameOfThisThread() {
  char text[64] = {};
  if (pthread_getname_np(pthread_self(), text, sizeof text) != 0) return "?";
  return text;
}

TEST(NameThisThread, KeepsWhatTheKernelHolds) {
  for (const auto& [given, kept] : std::initializer_list<std::pair<std::string, std::string>>{
           {"pellith-log", "pellith-log"},
           {"pellith-work-12345", "pellith-work-12"},
       }) {
    std::string seen;
    // A separate thread keeps the test runner's own name unchanged, and the join makes `seen`
    // ready to read.
    std::thread([&, given = given] {
      NameThisThread(given);
      seen = NameOfThisThread();
    }).join();
    EXPECT_EQ(seen, kept) << given;
  }
}

}  // namespace
}  // namespace pellith
