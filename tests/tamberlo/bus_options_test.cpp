/*
 * Checks ParseMaxReconnect against two tables: texts it must accept, with their values, and texts
 * it must refuse with one fixed message that quotes the input.
 */
#include <gtest/gtest.h>

#include <string>

#include "tamberlo/tamberlo.h"

namespace pellith {
namespace {

TEST(ParseMaxReconnect, TakesWholeNumbersFromMinusOne) {
  // Leading zeros still mean decimal, and the last entry is the largest 32-bit int.
  const std::pair<const char*, int> accepted[] = {
      {"0", 0}, {"2", 2}, {"60", 60}, {"-1", -1}, {"007", 7}, {"2147483647", 2147483647},
  };
  for (const auto& [text, value] : accepted) {
    auto parsed = ParseMaxReconnect(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, value) << text;
  }
}

TEST(ParseMaxReconnect, RefusesAnythingElseSayingWhatIsWanted) {
  // "60abc" shows that the whole text must be a number, and 2147483648 is one past the largest
  // accepted value.
  const char* refused[] = {"",     "abc", "1.5", "-2",    " 5",         "5 ",          "+5",
                           "0x10", "1e3", "--1", "60abc", "2147483648", "-9999999999", "-"};
  for (const char* text : refused) {
    auto parsed = ParseMaxReconnect(text);
    ASSERT_FALSE(parsed) << text << " was taken as " << *parsed;
    EXPECT_EQ(parsed.error().message,
              "want a whole number of attempts from 0 up, or -1 to never give up; got \"" + std::string(text) + "\"");
  }
}

}  // namespace
}  // namespace pellith
