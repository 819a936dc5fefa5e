/*
 * Pins the exact bytes that Writer, AppendEscaped, AppendDouble and Encode produce, mostly by
 * comparing them with literal text. Where no literal can cover the range, generated input is
 * checked against a second source: known escapes joined piece by piece, strtod, or nlohmann::json
 * parsing the output. A Writer appends to a string owned by the test, so the string is declared
 * first and read once the last call is made. Bad doubles show up in two ways: a Writer keeps going
 * and reports through Failed() and Failure(), while Encode returns an error in its Result.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/records.h"

namespace pellith::json {
namespace {

using namespace std::string_literals;

// Returns the text with its quotes. No closing call is made on the writer, so the tests rely on
// the bytes being in the string once WriteString returns.
std::string WrittenString(std::string_view s) {
  std::string out;
  Writer w(out);
  w.WriteString(s);
  return out;
}

struct EscapeCase {
  std::string name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

class StringEscapes : public testing::TestWithParam<EscapeCase> {};

// Runs each case by both routes: WriteString adds the surrounding quotes and AppendEscaped does
// not, but the bytes between them must be the same.
TEST_P(StringEscapes, WritesExactBytes) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(WrittenString(c.input), "\"" + c.expected + "\"");
  std::string body;
  AppendEscaped(body, c.input);
  EXPECT_EQ(body, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StringEscapes,
    testing::Values(
        EscapeCase{"Empty", "", ""}, EscapeCase{"Plain", "hello world", "hello world"},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
        EscapeCase{"ShortControlEscapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        EscapeCase{"OtherControlsLowerHex", "\0\x01\x0b\x1a\x1f"s, "\\u0000\\u0001\\u000b\\u001a\\u001f"},
        EscapeCase{"HtmlSensitive", "<a href=\"x\">&amp;</a>",
                   "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
        EscapeCase{"SolidusAndDelUnchanged", "a/b\x7f", "a/b\x7f"},
        EscapeCase{"NonAsciiUnchanged", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        EscapeCase{"LineAndParagraphSeparators",
                   "a\xe2\x80\xa8"
                   "b\xe2\x80\xa9"
                   "c",
                   "a\\u2028b\\u2029c"},
        EscapeCase{"NeighboursOfSeparatorsUnchanged", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        EscapeCase{"ThreeBadBytes", "\xff\xfe\xfd", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"StrayContinuation",
                   "a\x80"
                   "b",
                   "a\\ufffdb"},
        EscapeCase{"OverlongTwoByte", "\xc0\xaf", "\\ufffd\\ufffd"},
        EscapeCase{"OverlongThreeByte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"OverlongFourByte", "\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"HighestSurrogateNeighbour", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        EscapeCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"MaxCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        EscapeCase{"TruncatedAtEnd", "x\xe2\x82", "x\\ufffd\\ufffd"},
        EscapeCase{"TruncatedBeforeAscii",
                   "\xe2\x82"
                   "x",
                   "\\ufffd\\ufffdx"},
        EscapeCase{"TruncatedFourByte", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"BadLeadThenValid", "\xf8\xc3\xa9", "\\ufffd\xc3\xa9"},
        // Long runs cross the eight-byte fast path at different offsets.
        EscapeCase{"EscapesInsideLongRuns",
                   std::string(13, 'a') + "<" + std::string(9, 'b') + "\xff" + std::string(8, 'c') + "\n",
                   std::string(13, 'a') + "\\u003c" + std::string(9, 'b') + "\\ufffd" + std::string(8, 'c') + "\\n"},
        EscapeCase{"SeparatorAfterLongRun", std::string(16, 'z') + "\xe2\x80\xa8", std::string(16, 'z') + "\\u2028"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// Keys from data are escaped like strings; keys from the code are checked when compiled instead
// (Key("<k>") does not build).
TEST(StringEscapes, MapKeysFollowTheSameRules) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  // One key mixes both kinds of replacement, and MapKey has to supply the quotes while the colon
  // appears without a call of its own.
  w.MapKey("<k>\xff");
  w.WriteInt(1);
  w.EndObject();
  EXPECT_EQ(out, "{\"\\u003ck\\u003e\\ufffd\":1}");
}

// Random strings built from pieces whose escaped forms are known and that cannot merge into a
// different UTF-8 sequence when placed side by side; the whole must escape to the concatenation.
TEST(StringEscapes, ConcatenatedPiecesEscapeIndependently) {
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"abcdefgh", "abcdefgh"},
      {"0123456789abcdefghij", "0123456789abcdefghij"},  // runs past a 16-byte block
      {"x", "x"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"},
      {"\x80", "\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
  };
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distributions may map the same generator output differently in another one.
  std::mt19937 rng(20250826);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Both bounds are inclusive, so some rounds can test the empty string.
  std::uniform_int_distribution<int> count(0, 60);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    std::string expected;
    const int n = count(rng);
    for (int k = 0; k < n; ++k) {
      const auto& [raw, escaped] = pieces[pick(rng)];
      input += raw;
      expected += escaped;
    }
    std::string out;
    AppendEscaped(out, input);
    // Stops at the first bad round, whose number is enough to find the input again.
    ASSERT_EQ(out, expected) << "round " << round;
  }
}

struct DoubleCase {
  double value;
  std::string expected;
};

class DoubleForms : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleForms, ShortestRoundTripText) {
  std::string out;
  Writer w(out);
  w.WriteDouble(GetParam().value);
  ASSERT_FALSE(w.Failed());
  EXPECT_EQ(out, GetParam().expected);
  std::string direct;
  AppendDouble(direct, GetParam().value);
  EXPECT_EQ(direct, GetParam().expected);
}

// Plain notation covers magnitudes from 1e-6 up to but not including 1e21; outside it the exponent
// is written with its sign and without leading zeros, as in 1e-7 and 1e+21. Just below the upper
// edge, 9.999999999999999e+20 has 16 digits and is padded with five zeros to 21. Whole numbers get
// no ".0", and negative zero keeps its sign. These cases have no names, so they are numbered by
// position, and inserting one in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Rules, DoubleForms,
    testing::Values(DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"}, DoubleCase{0.6, "0.6"},
                    DoubleCase{0.44999999999999996, "0.44999999999999996"},
                    DoubleCase{0.5249999999999999, "0.5249999999999999"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                    DoubleCase{1.5, "1.5"}, DoubleCase{-2.75, "-2.75"}, DoubleCase{123456789.0, "123456789"},
                    DoubleCase{1e-6, "0.000001"}, DoubleCase{9.5e-7, "9.5e-7"},
                    DoubleCase{9.999999999999997e-7, "9.999999999999997e-7"},
                    DoubleCase{9.999999999999999e+20, "999999999999999900000"}, DoubleCase{1e-5, "0.00001"},
                    DoubleCase{100.0, "100"}, DoubleCase{-1234.5678, "-1234.5678"}, DoubleCase{0.001, "0.001"},
                    DoubleCase{1e-7, "1e-7"}, DoubleCase{-2.5e-8, "-2.5e-8"}, DoubleCase{1e-10, "1e-10"},
                    DoubleCase{1.25e-100, "1.25e-100"}, DoubleCase{5e-324, "5e-324"},
                    DoubleCase{2.2250738585072014e-308, "2.2250738585072014e-308"},
                    DoubleCase{1e20, "100000000000000000000"},
                    DoubleCase{123456789012345680000.0, "123456789012345680000"}, DoubleCase{1e21, "1e+21"},
                    DoubleCase{-1e21, "-1e+21"}, DoubleCase{1.5e300, "1.5e+300"}, DoubleCase{1e100, "1e+100"},
                    DoubleCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                    DoubleCase{std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"}));

// Significant digits of a written number: leading zeros and the zeros that only pad the integer
// part or follow the digits do not count.
int SignificantDigits(const std::string& text) {
  // Collects the digits before any exponent, then measures from the first nonzero digit to the
  // last. "0.000001" collects 0000001 and counts 1, "9.5e-7" counts 2, and "123456789012345680000"
  // counts 17 because its four final zeros are padding.
  std::string digits;
  for (char c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const std::size_t first = digits.find_first_not_of('0');
  // Only zeros were found, as in "0" or "-0"; this counts as one digit.
  if (first == std::string::npos) return 1;
  const std::size_t last = digits.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
}

// Shared by the random tests below. A failed ASSERT leaves only this helper, so the caller's loop
// carries on with its next value.
void ExpectReadsBack(double d) {
  std::string text;
  AppendDouble(text, d);
  const double back = std::strtod(text.c_str(), nullptr);
  // Comparing bytes tells -0.0 from 0.0, which == would treat as equal. Seventeen significant
  // digits are enough to identify any double, hence the limit on the next line.
  ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  ASSERT_LE(SignificantDigits(text), 17) << text;
  const double a = std::fabs(d);
  // Mirrors the writer's choice of notation: the lower edge is included and the upper one is not,
  // so 1e-6 must have no exponent and 1e21 must have one.
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
  ASSERT_EQ(text.find('E'), std::string::npos) << text;
}

// Any finite double written by the writer reads back as the very same double, with no more digits
// than a double can need.
TEST(DoubleForms, RandomBitPatternsReadBackExactly) {
  std::mt19937_64 rng(42);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinity have all exponent bits set, which happens in one of 2048 patterns, so about
    // 10 of the 20000 are skipped.
    if (!std::isfinite(d)) continue;
    ExpectReadsBack(d);
    ++checked;
  }
  // Guards against the loop passing because it skipped nearly everything.
  EXPECT_GT(checked, 19000);
}

// The same across the plain range and both of its edges, where bit patterns rarely land.
TEST(DoubleForms, RandomMagnitudesAroundThePlainRangeReadBackExactly) {
  std::mt19937_64 rng(7);
  // Drawing the exponent evenly gives each power of ten the same share: 27 of the 33 decades lie
  // in the plain range. Uniform bit patterns would put only about one in twenty there.
  std::uniform_real_distribution<double> log10(-9.0, 24.0);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::pow(10.0, log10(rng)) * (i % 2 == 0 ? 1 : -1);
    ExpectReadsBack(d);
  }
  // Each edge is tried with its two neighbouring doubles. The one below 1e-6 must switch to an
  // exponent, and the one below 1e21 must switch to plain digits.
  for (double edge : {1e-6, 1e21}) {
    ExpectReadsBack(edge);
    ExpectReadsBack(std::nextafter(edge, 0.0));
    ExpectReadsBack(std::nextafter(edge, 1e300));
  }
}

// One writer keeps the text of the last double it wrote for a repeat of the same value: a document
// of runs, near values and zeros of both signs must read as each value written on its own.
TEST(DoubleForms, RepeatedValuesInOneDocumentKeepTheirOwnText) {
  // The order matters. 0.0 and -0.0 compare equal, so reuse decided by == would print the wrong
  // sign when they are adjacent. 0.1 + 0.2 beside 0.3, and 0.5 beside the next double above it,
  // would expose a comparison that allows a tolerance.
  const double values[] = {0.5,    0.5,
                           0.5,    0.0,
                           -0.0,   -0.0,
                           0.0,    0.1 + 0.2,
                           0.3,    0.3,
                           1e21,   1e21,
                           5e-324, std::nextafter(0.5, 1.0),
                           0.5,    123456789012345680000.0};
  std::string out;
  Writer w(out);
  w.BeginArray();
  for (double d : values) w.WriteDouble(d);
  w.EndArray();
  std::string want = "[";
  for (double d : values) {
    // A size above 1 means a value already follows the bracket, so a comma is due.
    if (want.size() > 1) want += ',';
    AppendDouble(want, d);
  }
  want += ']';
  EXPECT_EQ(out, want);
  // A literal check on the first 20 bytes, because the comparison above would still hold if Writer
  // and AppendDouble were wrong in the same way.
  EXPECT_EQ(out.substr(0, 20), "[0.5,0.5,0.5,0,-0,-0");
}

struct FailureCase {
  double value;
  std::string message;
};

class UnsupportedDoubles : public testing::TestWithParam<FailureCase> {};

// The same value is tried by three routes: written directly, nested inside a Value, and held in a
// record's field. The message must be identical in each.
TEST_P(UnsupportedDoubles, FailWithTheirNameAndNothingIsReturned) {
  const FailureCase& c = GetParam();
  std::string out;
  Writer w(out);
  w.WriteDouble(c.value);
  ASSERT_TRUE(w.Failed());
  EXPECT_EQ(w.Failure().message, c.message);

  // The bad number sits inside an object in an array in an object, after content that encodes
  // normally. The error must reach the top, and the caller gets no partial text.
  Object deep{{"a", 1}, {"b", Array{Value("x"), Value(Object{{"c", c.value}})}}};
  const Result<std::string> encoded = Encode(deep);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message, c.message);

  // The other fields keep their defaults, so the score is the only value this test makes
  // unsupported.
  DecisionRecordSummary summary;
  summary.Score = c.value;
  const Result<std::string> record = Encode(summary);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message, c.message);
}

// The sign of a NaN is not reported, so both NaN cases share one message, whereas the sign of an
// infinity is.
INSTANTIATE_TEST_SUITE_P(
    Rules, UnsupportedDoubles,
    testing::Values(FailureCase{std::nan(""), "json: unsupported value: NaN"},
                    FailureCase{-std::nan(""), "json: unsupported value: NaN"},
                    FailureCase{std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                    FailureCase{-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}));

// Calls after a failure are still allowed. The later NaN must not replace the message of the -Inf
// that came first.
TEST(UnsupportedDoubles, FirstFailureIsKept) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.WriteDouble(-std::numeric_limits<double>::infinity());
  w.WriteDouble(std::nan(""));
  w.EndArray();
  ASSERT_TRUE(w.Failed());
  EXPECT_EQ(w.Failure().message, "json: unsupported value: -Inf");
}

// The lowest int64 has no positive counterpart in its type, so code that simply negates before
// printing would overflow. The highest uint64 does not fit int64 and goes through WriteUint.
TEST(Integers, PlainDecimalAtTheLimits) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.WriteInt(0);
  w.WriteInt(-1);
  w.WriteInt(std::numeric_limits<std::int64_t>::min());
  w.WriteInt(std::numeric_limits<std::int64_t>::max());
  w.WriteUint(std::numeric_limits<std::uint64_t>::max());
  w.EndArray();
  EXPECT_EQ(out, "[0,-1,-9223372036854775808,9223372036854775807,18446744073709551615]");
}

TimeValue At(std::chrono::nanoseconds sinceMidnightFraction, std::int32_t offset) {
  using namespace std::chrono;
  TimeValue t;
  // Builds 2025-08-26 23:35:03 UTC plus the given duration. The cast truncates to the system
  // clock's tick, so the nine-digit case needs a clock that counts nanoseconds.
  t.wall = time_point_cast<system_clock::duration>(sys_days{year{2025} / 8 / 26} + hours{23} + minutes{35} +
                                                   seconds{3} + sinceMidnightFraction);
  // The offset is stored beside the UTC instant and does not move it; the shift to local time is
  // left to WriteTime.
  t.utcOffsetSeconds = offset;
  return t;
}

struct TimeCase {
  std::string name;
  TimeValue value;
  std::string expected;
};

class TimeForms : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeForms, Rfc3339WithFraction) {
  std::string out;
  Writer w(out);
  w.WriteTime(GetParam().value);
  EXPECT_EQ(out, "\"" + GetParam().expected + "\"");
}

// The offset changes both the clock reading and the suffix: 7200 s turns 23:35:03 into 01:35:03 on
// the next day with +02:00, and -19800 s gives 18:05:03 with -05:30. An offset of 0 is written as
// Z. In the fraction, 120 microseconds is .000120, which loses its last zero and becomes .00012.
INSTANTIATE_TEST_SUITE_P(
    Rules, TimeForms,
    testing::Values(
        TimeCase{"WholeSecondUtc", At(std::chrono::nanoseconds{0}, 0), "2025-08-26T23:35:03Z"},
        TimeCase{"NineDigitsPlusTwo", At(std::chrono::nanoseconds{123456789}, 7200),
                 "2025-08-27T01:35:03.123456789+02:00"},
        TimeCase{"TrailingZerosDropped", At(std::chrono::milliseconds{500}, -19800), "2025-08-26T18:05:03.5-05:30"},
        TimeCase{"LeadingZerosKept", At(std::chrono::microseconds{120}, 0), "2025-08-26T23:35:03.00012Z"},
        TimeCase{"WholeSecondWithOffset", At(std::chrono::nanoseconds{0}, -19800), "2025-08-26T18:05:03-05:30"}),
    [](const testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

TEST(Structure, CommasAndColonsPlacedByTheWriter) {
  // Text already in the string must survive, and it must not cause a comma before the first value.
  std::string out = "prefix:";
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.WriteInt(1);
  // Empty containers are the delicate case: closing one must leave its parent expecting a comma
  // before the next element, while the first element after an opening bracket gets none.
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.WriteString("s");
  w.EndArray();
  w.Key("b");
  w.WriteNull();
  w.Key("c");
  w.BeginObject();
  w.Key("d");
  w.WriteBool(false);
  w.Key("e");
  w.WriteBool(true);
  w.EndObject();
  w.EndObject();
  EXPECT_FALSE(w.Failed());
  EXPECT_EQ(out, "prefix:{\"a\":[1,[],{},\"s\"],\"b\":null,\"c\":{\"d\":false,\"e\":true}}");
}

TEST(Structure, ValuesWrittenByType) {
  // The members are listed out of order, so the sorted output cannot come from the order of
  // insertion. The uint value is too large for int64, and 3.0 must come out as 3.
  const Value v = Object{{"z", Array{}},
                         {"int", Value(std::int64_t{-5})},
                         {"uint", Value(std::uint64_t{18446744073709551615ull})},
                         {"dbl", 2.5},
                         {"whole", 3.0},
                         {"null", nullptr},
                         {"obj", Object{}},
                         {"B", true},
                         {"\xc3\xa9", "accent"},
                         {"a", Array{Value(1), Value("two"), Value(nullptr)}}};
  const Result<std::string> text = Encode(v);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // Keys in ascending byte order: upper case before lower case, non-ASCII last.
  EXPECT_EQ(*text,
            "{\"B\":true,\"a\":[1,\"two\",null],\"dbl\":2.5,\"int\":-5,\"null\":null,\"obj\":{},"
            "\"uint\":18446744073709551615,\"whole\":3,\"z\":[],\"\xc3\xa9\":\"accent\"}");
}

// Compares a written value with what a conforming parser reads back from the text.
void ExpectSame(const Value& v, const nlohmann::json& j, const std::string& where) {
  // Walks both trees together, and the path in the where argument grows with each level to locate
  // a mismatch. The type is asserted before each get because the parser's get throws on the wrong
  // type. A failed ASSERT leaves only the current lambda call, so sibling values are still
  // compared.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          EXPECT_TRUE(j.is_null()) << where;
        } else if constexpr (std::is_same_v<T, bool>) {
          ASSERT_TRUE(j.is_boolean()) << where;
          EXPECT_EQ(j.get<bool>(), x) << where;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // The parser stores nonnegative integers as unsigned, but is_number_integer is true for
          // those too.
          ASSERT_TRUE(j.is_number_integer()) << where;
          EXPECT_EQ(j.get<std::int64_t>(), x) << where;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          ASSERT_TRUE(j.is_number_unsigned() || (j.is_number_integer() && x == 0)) << where;
          EXPECT_EQ(j.get<std::uint64_t>(), x) << where;
        } else if constexpr (std::is_same_v<T, double>) {
          // Any number type is accepted, since a whole double has no decimal point: -0.0 is
          // written as "-0" and parsed as integer 0. The two compare equal, so the sign of zero is
          // not verified here.
          ASSERT_TRUE(j.is_number()) << where;
          EXPECT_EQ(j.get<double>(), x) << where;
        } else if constexpr (std::is_same_v<T, std::string>) {
          ASSERT_TRUE(j.is_string()) << where;
          EXPECT_EQ(j.get<std::string>(), x) << where;
        } else if constexpr (std::is_same_v<T, Array>) {
          ASSERT_TRUE(j.is_array()) << where;
          ASSERT_EQ(j.size(), x.size()) << where;
          for (std::size_t i = 0; i < x.size(); ++i) ExpectSame(x[i], j[i], where + "[" + std::to_string(i) + "]");
        } else {
          ASSERT_TRUE(j.is_object()) << where;
          // With equal sizes, finding every written key in the parsed object proves that neither
          // side has extra keys.
          ASSERT_EQ(j.size(), x.size()) << where;
          for (const auto& [k, e] : x) {
            ASSERT_TRUE(j.contains(k)) << where << " missing " << k;
            ExpectSame(e, j.at(k), where + "." + k);
          }
        }
      },
      v.Variant());
}

TEST(RoundTrip, WrittenValuesParseBackToTheSameValue) {
  // Includes the extremes of each number type, text with an embedded NUL, nested empty containers
  // and an empty key.
  const std::vector<Value> values = {
      Value(nullptr),
      Value(true),
      Value(false),
      Value(0),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::int64_t>::max()),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(0.6),
      Value(-0.0),
      Value(1e-7),
      Value(1e21),
      Value(1e20),
      Value(5e-324),
      Value(std::numeric_limits<double>::max()),
      Value(0.44999999999999996),
      Value(""),
      Value("quote\" backslash\\ slash/ tab\t nul"s + '\0' + " bell\x07"),
      Value("<script>&amp;</script>"),
      Value("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8\xe2\x80\xa9 \x7f"),
      Value(Array{}),
      Value(Object{}),
      Value(Array{Value(1), Value(Array{Value(Array{})}), Value(Object{{"k", Value(nullptr)}})}),
      Value(Object{{"role \xe2\x80\xa8", Value(Object{{"<x>", 1.25}, {"n", Array{Value(-3), Value("s")}}})},
                   {"", Value("empty key")}}),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Result<std::string> text = Encode(values[i]);
    ASSERT_TRUE(text.has_value()) << i;
    // With exceptions off, a syntax error gives a discarded value, so the failure can show the
    // offending text.
    const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << *text;
    ExpectSame(values[i], parsed, "value " + std::to_string(i) + " " + *text);
  }
}

// Replacement is one-way: FF returns as one U+FFFD (EF BF BD), and C0 AF as two, so the original
// bytes cannot be recovered.
TEST(RoundTrip, InvalidUtf8ReadsBackAsReplacementCharacters) {
  const Result<std::string> text =
      Encode(Value("a\xff"
                   "b\xc0\xaf"));
  ASSERT_TRUE(text.has_value());
  const nlohmann::json parsed = nlohmann::json::parse(*text);
  EXPECT_EQ(parsed.get<std::string>(),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace pellith::json
