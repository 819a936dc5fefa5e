/*
 * Checks that a number is parsed only when the text is a whole decimal integer that fits the
 * requested type.
 */
#include "common/whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace pellith {
namespace {

TEST(ParseWholeNumber, TakesOnlyTheWholeTextInRange) {
  EXPECT_EQ(ParseWholeNumber<int>("0"), 0);
  EXPECT_EQ(ParseWholeNumber<int>("-1"), -1);
  EXPECT_EQ(ParseWholeNumber<std::int64_t>("9223372036854775807"), INT64_MAX);
  // One above INT64_MAX is refused, not clamped or wrapped.
  EXPECT_EQ(ParseWholeNumber<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseWholeNumber<std::uint64_t>("-1"), std::nullopt);
  // Empty text, a plus sign, spaces, prefixes and fractions are refused rather than parsed in
  // part.
  for (const char* text : {"", "-", "+1", " 1", "1 ", "1x", "0x10", "1.0", "1e3"}) {
    EXPECT_EQ(ParseWholeNumber<int>(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace pellith
