#include "common/cut_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pellith {
namespace {

TEST(CutText, KeepsTextsWithinTheLimit) {
  EXPECT_EQ(CutText("", 0), "");
  EXPECT_EQ(CutText("abc", 3), "abc");
  EXPECT_EQ(CutText("h\xC3\xA9", 3), "h\xC3\xA9");
}

TEST(CutText, CutsLongerTextsAndMarksTheCut) {
  EXPECT_EQ(CutText("abcdef", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(CutText("abc", 0), "\xE2\x80\xA6");
}

// A cut never ends inside a character: it moves back to the character's first byte.
TEST(CutText, NeverSplitsACharacter) {
  const std::string text =
      "a\xE2\x82\xAC"
      "b";  // a, the euro sign (three bytes), b
  EXPECT_EQ(CutText(text, 1), "a\xE2\x80\xA6");
  EXPECT_EQ(CutText(text, 2), "a\xE2\x80\xA6");
  EXPECT_EQ(CutText(text, 3), "a\xE2\x80\xA6");
  EXPECT_EQ(CutText(text, 4), "a\xE2\x82\xAC\xE2\x80\xA6");
  const std::string emoji = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
  EXPECT_EQ(CutText(emoji, 7), "\xF0\x9F\x98\x80\xE2\x80\xA6");
}

// Bytes that are not UTF-8 are cut where they stand, never past the limit.
TEST(CutText, CutsStrayContinuationBytesAtTheLimit) {
  const std::string stray(10, '\x80');
  EXPECT_EQ(CutText(stray, 5), std::string(5, '\x80') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace pellith
