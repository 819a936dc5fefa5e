/*
 * Checks percent decoding and encoding. Each table row runs one text through the strict decoder,
 * which stops at a malformed escape and reports where it starts, and through the lenient one,
 * which keeps such an escape as text and goes on. Encoding is checked with a caller-supplied
 * predicate that says which bytes stay as they are.
 */
#include "common/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellith {
namespace {

constexpr std::size_t kWhole = std::string_view::npos;

struct DecodeCase {
  const char* name;
  std::string_view text;
  PlusSign plus;
  std::size_t stop;  // kWhole, or where the malformed escape starts
  std::string_view strict;
  std::string_view lenient;
};

class PercentDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, DecodesOrStopsAtTheMalformedEscape) {
  const DecodeCase& c = GetParam();
  // Old content shows that the decoder replaces out and does not append to it. After a malformed
  // escape, out holds what was decoded before it.
  std::string out = "left over";
  EXPECT_EQ(PercentDecode(c.text, out, c.plus), c.stop);
  EXPECT_EQ(out, c.strict);
  EXPECT_EQ(PercentDecodeLenient(c.text), c.lenient);
}

// In /%%41 the strict decoder stops at offset 1, as %% is no escape; the lenient one keeps the
// first % and still decodes %41 to A. The AnyByte views carry a length because their text starts
// with a NUL, where a plain literal would end.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecodeTest,
    ::testing::Values(DecodeCase{"Plain", "/a/b", PlusSign::kLiteral, kWhole, "/a/b", "/a/b"},
                      DecodeCase{"Escapes", "/a%20b%2Fc%7e", PlusSign::kLiteral, kWhole, "/a b/c~", "/a b/c~"},
                      DecodeCase{"AnyByte", "%00%ff%C3%A9", PlusSign::kLiteral, kWhole,
                                 std::string_view("\0\xff\xc3\xa9", 4), std::string_view("\0\xff\xc3\xa9", 4)},
                      DecodeCase{"PlusKept", "a+b%2B", PlusSign::kLiteral, kWhole, "a+b+", "a+b+"},
                      DecodeCase{"PlusAsSpace", "a+b%2B", PlusSign::kSpace, kWhole, "a b+", "a+b+"},
                      DecodeCase{"LonePercent", "%", PlusSign::kLiteral, 0, "", "%"},
                      DecodeCase{"OneDigit", "%2", PlusSign::kLiteral, 0, "", "%2"},
                      DecodeCase{"NotHex", "/a%zz", PlusSign::kLiteral, 2, "/a", "/a%zz"},
                      DecodeCase{"SecondNotHex", "/a%2g", PlusSign::kLiteral, 2, "/a", "/a%2g"},
                      DecodeCase{"PercentBeforeEscape", "/%%41", PlusSign::kLiteral, 1, "/", "/%A"},
                      DecodeCase{"TrailingPercent", "ab%4", PlusSign::kSpace, 2, "ab", "ab%4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The result is appended, so the file: prefix stays. The lambda adds the slash to the unreserved
// bytes, which leaves path separators unescaped.
TEST(AppendPercentEncoded, EscapesWhatThePredicateRefusesInUpperCaseHex) {
  std::string out = "file:";
  AppendPercentEncoded(out, "/a b/~x-y_z.1?#%\xC3\xA9",
                       [](unsigned char c) { return IsUnreservedByte(c) || c == '/'; });
  EXPECT_EQ(out, "file:/a%20b/~x-y_z.1%3F%23%25%C3%A9");
}

// Bytes are tried in rising order, so the expected text has to be in ASCII order too.
TEST(IsUnreservedByte, MatchesTheUnreservedSet) {
  std::string unreserved;
  for (int c = 0; c < 256; ++c) {
    if (IsUnreservedByte(static_cast<unsigned char>(c))) unreserved.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(unreserved, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
}

}  // namespace
}  // namespace pellith
