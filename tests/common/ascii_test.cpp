/*
 * Checks the ASCII helpers against plain reference rules: hex digit values over the full byte
 * range, case folding limited to letters, and lowering of a first letter.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace pellith {
namespace {

// Bytes outside the three digit ranges must give -1. For hex digits, the lower and upper digit
// tables must map back to the same value.
TEST(HexDigitValue, EveryByte) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexDigitValue(ch), want) << c;
    if (want >= 0) {
      EXPECT_EQ(HexDigitValue(kLowerHexDigits[want]), want);
      EXPECT_EQ(HexDigitValue(kUpperHexDigits[want]), want);
    }
  }
}

TEST(EqualsIgnoreCase, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("a", "ab"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ by the case bit, but are no letters
  // The second bytes differ by the case bit 0x20 alone, yet they are not ASCII and must stay
  // distinct.
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\xa9", "\xc3\x89"));
}

// The second letter decides: a capital there, as in EOF, keeps the word, while a lone A is
// lowered.
TEST(LowerFirstLetter, LowersALeadingCapitalButNotAnAcronym) {
  EXPECT_EQ(LowerFirstLetter("Address already in use"), "address already in use");
  EXPECT_EQ(LowerFirstLetter("EOF"), "EOF");
  EXPECT_EQ(LowerFirstLetter("A"), "a");
  EXPECT_EQ(LowerFirstLetter("already lower"), "already lower");
  EXPECT_EQ(LowerFirstLetter(""), "");
}

}  // namespace
}  // namespace pellith
