#include "common/log_text.h"

#include <gtest/gtest.h>

namespace pellith {
namespace {

// Outside text in a log line cannot break it into two or hide in control characters.
TEST(LogSafeTest, ControlCharactersAreEscapedTheRestKept) {
  EXPECT_EQ(LogSafe("plain text, café ⚠️"), "plain text, café ⚠️");
  EXPECT_EQ(LogSafe("a\nb\r\tc"), "a\\x0ab\\x0d\\x09c");
  EXPECT_EQ(LogSafe(std::string("nul\0end", 7)), "nul\\x00end");
  EXPECT_EQ(LogSafe("del\x7f"), "del\\x7f");
  EXPECT_EQ(LogSafe(""), "");
}

}  // namespace
}  // namespace pellith
