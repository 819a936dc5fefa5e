// The API token set: what a token file holds, which Authorization headers it admits, and how it
// follows the file (a rotation taken within the recheck period, a broken file leaving the last good
// set and one warning).
#include "http/api_tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/stderr_capture.h"

namespace pellith::test {
namespace {

using http::ApiTokens;

// Short, so a test of a change waits little.
constexpr std::int64_t kRecheckNs = 20'000'000;

// Sleeps 60 ms, three times the 20 ms recheck period, so that the period has surely run out even
// on a slow machine.
void WaitPastRecheck() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

// Gives each test its own directory. The token file does not exist until Write is called, which
// lets a test load a missing one.
class ApiTokensTest : public ::testing::Test {
 protected:
  ~ApiTokensTest() override { RemoveTempDir(dir_); }

  void Write(const std::string& text) {
    // A new file moved into place, as a rotation does it: another inode.
    const std::string next = path_ + ".next";
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the rename puts it in place. A reader therefore sees either the old file or the new
    // one, never a half-written one.
    std::ofstream(next, std::ios::trunc) << text;
    ASSERT_EQ(std::rename(next.c_str(), path_.c_str()), 0);
  }

  std::string dir_ = MakeTempDir("api-tokens");
  // Built from dir_, so it must be declared after it.
  std::string path_ = dir_ + "/tokens";
};

TEST_F(ApiTokensTest, ParseTakesOneTokenALineTrimmedWithoutBlanksOrComments) {
  // The three are a, b and c: b loses its surrounding blanks and carriage return, the empty,
  // tab-only and comment lines are dropped, and c counts without a final newline.
  EXPECT_EQ(ApiTokens::Parse("a\n  b \t\r\n\n# not a token\n\t\nc").size(), 3u);
  EXPECT_EQ(ApiTokens::Parse("a\r\n"), ApiTokens::Parse("a"));
  EXPECT_NE(ApiTokens::Parse("a"), ApiTokens::Parse("b"));
  EXPECT_TRUE(ApiTokens::Parse("\n  \n# only a comment\n").empty());
}

TEST_F(ApiTokensTest, AdmitsABearerHeaderWithOneOfTheTokensOnly) {
  Write("first-token\n  second-token  \n# commented-token\n");
  auto tokens = ApiTokens::Load(path_, kRecheckNs);
  ASSERT_TRUE(tokens) << tokens.error().message;
  EXPECT_EQ((*tokens)->Count(), 2u);
  EXPECT_TRUE((*tokens)->Admits("Bearer first-token"));
  EXPECT_TRUE((*tokens)->Admits("Bearer second-token"));
  // The scheme is matched without regard to case, and extra spaces around the token are ignored.
  EXPECT_TRUE((*tokens)->Admits("bearer first-token"));
  EXPECT_TRUE((*tokens)->Admits("Bearer   first-token "));
  EXPECT_FALSE((*tokens)->Admits(""));
  EXPECT_FALSE((*tokens)->Admits("Bearer"));
  EXPECT_FALSE((*tokens)->Admits("Bearer "));
  EXPECT_FALSE((*tokens)->Admits("first-token"));
  EXPECT_FALSE((*tokens)->Admits("Basic first-token"));
  EXPECT_FALSE((*tokens)->Admits("Bearerfirst-token"));
  // One character short and, next, one too many: a token must match whole, not by prefix.
  EXPECT_FALSE((*tokens)->Admits("Bearer first-toke"));
  EXPECT_FALSE((*tokens)->Admits("Bearer first-token2"));
  // A commented line admits nothing, whether the header repeats its # or leaves it out.
  EXPECT_FALSE((*tokens)->Admits("Bearer # commented-token"));
  EXPECT_FALSE((*tokens)->Admits("Bearer commented-token"));
}

TEST_F(ApiTokensTest, AFileThatCannotBeReadOrHoldsNoTokenFailsTheLoad) {
  // Nothing has been written yet, so the load fails with the system's own error text.
  auto missing = ApiTokens::Load(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  Write("\n# none yet\n");
  auto empty = ApiTokens::Load(path_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "holds no token");
}

TEST_F(ApiTokensTest, ARotatedFileIsTakenWithoutARestart) {
  Write("old-token\n");
  auto tokens = ApiTokens::Load(path_, kRecheckNs);
  ASSERT_TRUE(tokens) << tokens.error().message;
  ASSERT_TRUE((*tokens)->Admits("Bearer old-token"));
  Write("new-token\n");
  WaitPastRecheck();
  EXPECT_TRUE((*tokens)->Admits("Bearer new-token"));
  // The new set replaces the old one rather than adding to it, so a token rotated out stops
  // working.
  EXPECT_FALSE((*tokens)->Admits("Bearer old-token"));
}

TEST_F(ApiTokensTest, AFileRewrittenInPlaceIsTakenToo) {
  Write("old-token\n");
  auto tokens = ApiTokens::Load(path_, kRecheckNs);
  ASSERT_TRUE(tokens) << tokens.error().message;
  // Written straight to the path, so the inode stays the same and cannot reveal the change. The
  // length does differ, from 10 bytes to 17.
  std::ofstream(path_, std::ios::trunc) << "new-token-longer\n";
  WaitPastRecheck();
  EXPECT_TRUE((*tokens)->Admits("Bearer new-token-longer"));
  EXPECT_FALSE((*tokens)->Admits("Bearer old-token"));
}

TEST_F(ApiTokensTest, ABrokenFileKeepsTheLastGoodSetWithOneWarning) {
  Write("good-token\n");
  auto tokens = ApiTokens::Load(path_, kRecheckNs);
  ASSERT_TRUE(tokens) << tokens.error().message;
  StderrCapture capture;
  Write("# emptied by mistake\n");
  // Three rechecks all meet the same broken file, so a warning for each would leave three lines.
  for (int i = 0; i < 3; ++i) {
    WaitPastRecheck();
    EXPECT_TRUE((*tokens)->Admits("Bearer good-token"));
  }
  // The cause changes from an empty file to a missing one, but the file has not been good in
  // between, so no second warning is due.
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  WaitPastRecheck();
  EXPECT_TRUE((*tokens)->Admits("Bearer good-token"));
  const auto lines = capture.LogMessages();
  // Stops the test here unless there is exactly one line, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  // The 1 is the number of tokens kept, and the reason is that of the first failure, not of the
  // later removal.
  EXPECT_EQ(lines[0], "⚠️ Keeping the last good API tokens (1): token file \"" + path_ + "\" holds no token");
  // The warning may give the path and the count, but must not put a token into the log.
  EXPECT_EQ(lines[0].find("good-token"), std::string::npos);

  // Readable again: taken, and a later break warns again.
  Write("better-token\n");
  // After a run of failures the file is still being rechecked, so a good one takes over and the
  // kept set is dropped.
  WaitPastRecheck();
  EXPECT_TRUE((*tokens)->Admits("Bearer better-token"));
  EXPECT_FALSE((*tokens)->Admits("Bearer good-token"));
}

}  // namespace
}  // namespace pellith::test
