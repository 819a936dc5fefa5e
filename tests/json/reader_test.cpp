/*
 * Checks DecodeBundleRequest() from JSON text to a filled request or a one-line error. Tables of
 * bodies feed small parameterised tests: one suite for accepted bodies, others for exact error
 * messages, nesting depth, ill-formed bytes and surrogate escapes. Messages in the tables are
 * compared in full, so a change of wording in the reader has to be repeated here. The rows of
 * ill-formed bytes serve three tests at once, one of which holds the reader to the same number of
 * replacements as AppendEscaped(). A last loop over pseudo-random bodies checks the general
 * promises with IsCleanText() and IsUtf8().
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/utf8.h"
#include "json/writer.h"

namespace pellith::json {
namespace {

using namespace std::string_literals;

// The expected request, built by naming only the fields that differ from zero.
struct Want {
  // Starts as a default-constructed request, so the tables rely on the defaults being empty, zero
  // and false. A chain ends in .r, which copies the request out before the temporary Want dies at
  // the end of the full expression.
  DecisionBundleRequest r;
  // Each setter returns the same object, so calls chain: Want().MaxHops(2).TopK(9).r differs from
  // the default in just those two fields.
  Want& StartId(std::string v) {
    r.StartID = std::move(v);
    return *this;
  }
  Want& Query(std::string v) {
    r.Query = std::move(v);
    return *this;
  }
  Want& Role(std::string v) {
    r.Role = std::move(v);
    return *this;
  }
  Want& MaxHops(std::int64_t v) {
    r.MaxHops = v;
    return *this;
  }
  Want& TopK(std::int64_t v) {
    r.TopK = v;
    return *this;
  }
  // Takes no argument because false is already the default; a row that expects false simply leaves
  // the call out.
  Want& IncludeFullDr() {
    r.IncludeFullDR = true;
    return *this;
  }
  Want& Redaction() {
    r.Redaction = true;
    return *this;
  }
};

// Compares member by member with EXPECT, so one run shows each wrong field with both values. A
// field that has no line here is not compared, so a new request field needs one.
void ExpectFields(const DecisionBundleRequest& got, const DecisionBundleRequest& want) {
  EXPECT_EQ(got.StartID, want.StartID);
  EXPECT_EQ(got.Query, want.Query);
  EXPECT_EQ(got.Role, want.Role);
  EXPECT_EQ(got.MaxHops, want.MaxHops);
  EXPECT_EQ(got.TopK, want.TopK);
  EXPECT_EQ(got.IncludeFullDR, want.IncludeFullDR);
  EXPECT_EQ(got.Redaction, want.Redaction);
}

// The name becomes the last part of the test's name through the lambda at the end of the table.
// GoogleTest accepts only letters, digits and underscores there, and names must be unique within
// one instantiation. The same holds for the other case structs below.
struct DecodeCase {
  std::string name;
  std::string body;
  DecisionBundleRequest want;
};

// Adds no state of its own; it only ties the row type to the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P share.
class Decodes : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decodes, FillsFields) {
  const Result<DecisionBundleRequest> r = DecodeBundleRequest(GetParam().body);
  // ASSERT rather than EXPECT, because the next line dereferences the result, which holds a
  // request only on success.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ExpectFields(*r, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, Decodes,
    testing::Values(
        DecodeCase{"AllFields",
                   R"({"start_id":"dr-1","query":"why","role":"architect","max_hops":3,"top_k":5,)"
                   R"("include_full_dr":true,"redaction":true})",
                   {"dr-1", "why", "architect", 3, 5, true, true}},
        DecodeCase{"Capitals", R"({"START_ID":"dr-2"})", Want().StartId("dr-2").r},
        DecodeCase{"MixedCase",
                   R"({"Start_Id":"a","QUERY":"q","Role":"r","Max_Hops":1,"TOP_K":2,"Include_Full_DR":true,)"
                   R"("REDACTION":true})",
                   {"a", "q", "r", 1, 2, true, true}},
        DecodeCase{"KelvinSignEscaped", R"({"top_\u212A":7})", Want().TopK(7).r},
        DecodeCase{"KelvinSignRaw", "{\"top_\xe2\x84\xaa\":8}", Want().TopK(8).r},
        DecodeCase{"LongSEscaped", R"({"\u017Ftart_id":"x"})", Want().StartId("x").r},
        DecodeCase{"LongSRaw", "{\"\xc5\xbftart_id\":\"y\",\"redaction\":true}", Want().StartId("y").Redaction().r},
        DecodeCase{"ExactAndFoldedDuplicates", R"({"include_full_dr":false,"REDACTION":true,"query":"a","QUERY":"b"})",
                   Want().Query("b").Redaction().r},
        DecodeCase{"EscapedUnderscoreIsExact", R"({"start\u005fid":"z"})", Want().StartId("z").r},
        DecodeCase{"LastDuplicateWins", R"({"max_hops":1,"max_hops":2,"top_k":1,"TOP_K":9})",
                   Want().MaxHops(2).TopK(9).r},
        DecodeCase{"NullKeepsEarlierValue", R"({"max_hops":4,"max_hops":null,"query":"q","query":null})",
                   Want().Query("q").MaxHops(4).r},
        DecodeCase{"NullLeavesZero", R"({"start_id":null,"max_hops":null,"include_full_dr":null})", {}},
        DecodeCase{"NullBody", "null", {}}, DecodeCase{"NullBodyWithSpace", " \n\tnull\r\n", {}},
        DecodeCase{"EmptyObject", "{}", {}},
        DecodeCase{"TwoObjectsFirstWins", R"({"start_id":"a"}{"start_id":"b"})", Want().StartId("a").r},
        DecodeCase{"TrailingGarbageIgnored", "{\"start_id\":\"a\"} ]]] nonsense \xff", Want().StartId("a").r},
        DecodeCase{"TrailingIncompleteValueIgnored", R"({"top_k":3} {"top_k":)", Want().TopK(3).r},
        DecodeCase{"TrailingNulIgnored", "{\"top_k\":3}\0{"s, Want().TopK(3).r},
        DecodeCase{"MaxInt64", R"({"max_hops":9223372036854775807})", Want().MaxHops(9223372036854775807).r},
        DecodeCase{"MinInt64", R"({"top_k":-9223372036854775808})",
                   Want().TopK(std::numeric_limits<std::int64_t>::min()).r},
        DecodeCase{"NegativeAndMinusZero", R"({"max_hops":-3,"top_k":-0})", Want().MaxHops(-3).r},
        DecodeCase{"UnknownKeysWithNestedValuesSkipped",
                   R"({"x":[1,{"max_hops":"s","top_k":[]},[[{}]]],"y":{"top_k":99,"a":{"b":[1.5,true]}},)"
                   R"("z":1.5e300,"w":"str","v":false,"u":null,"top_k":3,"t":{"start_id":"nested"}})",
                   Want().TopK(3).r},
        DecodeCase{"KeysThatFoldToNothing",
                   "{\"start_idx\":\"a\",\"start id\":\"b\",\"\xc5\xbftart_\xc4\xb1"
                   "d\":\"c\","
                   "\"top_\xe2\x84\xab\":1,\"TOP_\xc4\xb7\":2,\"max_hops_\":3,\"\":4,\"maxhops\":5}",
                   {}},
        DecodeCase{"StringEscapesDecoded", R"({"query":"a\"b\\c\/\u00e9\ud83d\ude00\n"})",
                   Want().Query("a\"b\\c/\xc3\xa9\xf0\x9f\x98\x80\n").r},
        DecodeCase{"WhitespaceEverywhere", " {\n\t\"role\" :\r\"ops\" ,\n \"top_k\" : 1 } ",
                   Want().Role("ops").TopK(1).r},
        // Bytes that are not UTF-8 and lone surrogate escapes read as U+FFFD instead of failing.
        DecodeCase{"InvalidUtf8InString", "{\"query\":\"\xff\"}", Want().Query("\xEF\xBF\xBD").r},
        DecodeCase{"EncodedSurrogateInString", "{\"query\":\"\xed\xa0\x80\"}",
                   Want().Query("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD").r},
        DecodeCase{"LoneSurrogateEscape", R"({"query":"\ud800"})", Want().Query("\xEF\xBF\xBD").r},
        DecodeCase{"ReplacedDuplicateWins", "{\"start_id\":\"a\",\"start_id\":\"b\xe9\"}",
                   Want().StartId("b\xEF\xBF\xBD").r},
        DecodeCase{"ReplacedKeyMatchesNoField", "{\"top_k\xe9\":1,\"\xe9top_k\":2,\"top_\\ud800k\":3}", {}},
        // A member under an unknown key is passed over whatever its well-formed value.
        DecodeCase{"UnknownHugeExponent", R"({"x":1e400,"top_k":1})", Want().TopK(1).r},
        DecodeCase{"UnknownHugeNegativeExponent", R"({"x":-1e999999,"top_k":1})", Want().TopK(1).r},
        DecodeCase{"UnknownTinyExponent", R"({"x":1e-400,"top_k":1})", Want().TopK(1).r},
        DecodeCase{"UnknownSignedCapitalExponent", R"({"x":-1.5E+400,"top_k":1})", Want().TopK(1).r},
        DecodeCase{"UnknownLongDigitRun", "{\"x\":" + std::string(1000, '9') + ",\"top_k\":1}", Want().TopK(1).r},
        DecodeCase{"UnknownLongFraction", "{\"x\":0." + std::string(1000, '1') + "e-99999,\"top_k\":1}",
                   Want().TopK(1).r},
        DecodeCase{"UnknownNestedHugeNumbers", R"({"x":[1e400,{"y":[-1e999999,{"z":1e400}]}],"top_k":1})",
                   Want().TopK(1).r},
        DecodeCase{"UnknownBadBytesAndSurrogates", "{\"x\":[\"\xff\",{\"\xfe\":\"\\udc00\"}],\"top_k\":1}",
                   Want().TopK(1).r}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The message is the complete expected text, not a fragment of it.
struct ErrorCase {
  std::string name;
  std::string body;
  std::string message;
};

class Rejects : public testing::TestWithParam<ErrorCase> {};

TEST_P(Rejects, WithDescription) {
  // Declared outside the macro so that the result assigned inside ASSERT_NO_THROW can still be
  // examined afterwards. Failure has to arrive as a Result, even for bodies with huge numbers or
  // broken bytes.
  Result<DecisionBundleRequest> r;
  ASSERT_NO_THROW(r = DecodeBundleRequest(GetParam().body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, GetParam().message);
}

// An integer field wants a plain integer spelling within int64, so 1.0 and 1e2 are refused
// although their values are whole. Messages name the field as max_hops even when the key was
// MAX_HOPS, and quote the number as written, cut to 32 characters plus three dots when it is long;
// -0 is the exception and is shown as 0. The first type error stays: max_hops "x", then top_k "y",
// then a good max_hops 3 still reports the string in max_hops.
INSTANTIATE_TEST_SUITE_P(
    TypeErrors, Rejects,
    testing::Values(
        ErrorCase{"DigitsStringForInteger", R"({"max_hops":"3"})",
                  "json: cannot decode string into field max_hops of type integer"},
        ErrorCase{"BoolForInteger", R"({"top_k":true})",
                  "json: cannot decode boolean into field top_k of type integer"},
        ErrorCase{"FractionForInteger", R"({"max_hops":1.0})",
                  "json: cannot decode number 1.0 into field max_hops of type integer"},
        ErrorCase{"ExponentForInteger", R"({"top_k":1e2})",
                  "json: cannot decode number 1e2 into field top_k of type integer"},
        ErrorCase{"AboveInt64", R"({"max_hops":9223372036854775808})",
                  "json: cannot decode number 9223372036854775808 into field max_hops of type integer"},
        ErrorCase{"BelowInt64", R"({"max_hops":-9223372036854775809})",
                  "json: cannot decode number -9223372036854775809 into field max_hops of type integer"},
        ErrorCase{"AboveUint64", R"({"top_k":18446744073709551616})",
                  "json: cannot decode number 18446744073709551616 into field top_k of type integer"},
        ErrorCase{"LongNumberShortened", R"({"top_k":1234567890123456789012345678901234567890})",
                  "json: cannot decode number 12345678901234567890123456789012... into field top_k of type integer"},
        ErrorCase{"NumberForBoolean", R"({"include_full_dr":1})",
                  "json: cannot decode number 1 into field include_full_dr of type boolean"},
        ErrorCase{"StringForBoolean", R"({"redaction":"true"})",
                  "json: cannot decode string into field redaction of type boolean"},
        ErrorCase{"NumberForString", R"({"start_id":5})",
                  "json: cannot decode number 5 into field start_id of type string"},
        ErrorCase{"NegativeForString", R"({"query":-5})",
                  "json: cannot decode number -5 into field query of type string"},
        ErrorCase{"FloatForString", R"({"query":2.5})",
                  "json: cannot decode number 2.5 into field query of type string"},
        ErrorCase{"BoolForString", R"({"query":false})", "json: cannot decode boolean into field query of type string"},
        ErrorCase{"ArrayForString", R"({"role":["a"]})", "json: cannot decode array into field role of type string"},
        ErrorCase{"ObjectForString", R"({"start_id":{"id":"x"}})",
                  "json: cannot decode object into field start_id of type string"},
        ErrorCase{"ArrayForInteger", R"({"max_hops":[1]})",
                  "json: cannot decode array into field max_hops of type integer"},
        ErrorCase{"ObjectForBoolean", R"({"redaction":{}})",
                  "json: cannot decode object into field redaction of type boolean"},
        ErrorCase{"FoldedKeyStillTyped", R"({"MAX_HOPS":"1"})",
                  "json: cannot decode string into field max_hops of type integer"},
        ErrorCase{"FirstTypeErrorReported", R"({"max_hops":"x","top_k":"y","max_hops":3})",
                  "json: cannot decode string into field max_hops of type integer"},
        ErrorCase{"ArrayBody", "[]", "json: cannot decode array into bundle request of type object"},
        ErrorCase{"ArrayOfObjectsBody", R"([{"start_id":"a"}])",
                  "json: cannot decode array into bundle request of type object"},
        ErrorCase{"StringBody", R"("start_id")", "json: cannot decode string into bundle request of type object"},
        ErrorCase{"NumberBody", "42", "json: cannot decode number 42 into bundle request of type object"},
        ErrorCase{"BooleanBody", "true", "json: cannot decode boolean into bundle request of type object"},
        // A number that does not fit is an error only where it fills a field.
        ErrorCase{"HugeExponentForInteger", R"({"top_k":1e400})",
                  "json: cannot decode number 1e400 into field top_k of type integer"},
        ErrorCase{"HugeNegativeExponentForInteger", R"({"max_hops":-1e999999})",
                  "json: cannot decode number -1e999999 into field max_hops of type integer"},
        ErrorCase{"HugeExponentForString", R"({"query":1e400})",
                  "json: cannot decode number 1e400 into field query of type string"},
        ErrorCase{"HugeExponentBody", "1e400", "json: cannot decode number 1e400 into bundle request of type object"},
        ErrorCase{"LongDigitRunForInteger", "{\"top_k\":" + std::string(1000, '7') + "}",
                  "json: cannot decode number 77777777777777777777777777777777... into field top_k of type integer"},
        ErrorCase{"MinusZeroForString", R"({"query":-0})",
                  "json: cannot decode number 0 into field query of type string"},
        ErrorCase{"TypeErrorAfterSkippedHugeNumber", R"({"x":1e400,"top_k":"1"})",
                  "json: cannot decode string into field top_k of type integer"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// A syntax error outranks a type error met earlier: {"max_hops":"x", reports the unexpected end,
// so a type error cannot be returned before the rest of the value has been read. Positions follow
// the grammar: in 01 the 0 is already a complete number, so the 1 is reported as following a
// key:value pair. Input that stops inside a token, such as nul, is an unexpected end, whereas tru}
// names the brace and the letter that was expected. In contrast to the accepted rows, a NUL byte
// here stands where it is still read.
INSTANTIATE_TEST_SUITE_P(
    SyntaxErrors, Rejects,
    testing::Values(
        ErrorCase{"EmptyBody", "", "unexpected end of JSON input"},
        ErrorCase{"WhitespaceOnly", " \n\t\r ", "unexpected end of JSON input"},
        ErrorCase{"OpenBrace", "{", "unexpected end of JSON input"},
        ErrorCase{"AfterKey", R"({"start_id")", "unexpected end of JSON input"},
        ErrorCase{"AfterColon", R"({"start_id":)", "unexpected end of JSON input"},
        ErrorCase{"AfterComma", R"({"start_id":"a",)", "unexpected end of JSON input"},
        ErrorCase{"UnclosedString", R"({"start_id":"a)", "unexpected end of JSON input"},
        ErrorCase{"PartialLiteral", "nul", "unexpected end of JSON input"},
        ErrorCase{"NestedUnclosed", R"({"x":[1,{"y":[)", "unexpected end of JSON input"},
        ErrorCase{"SyntaxBeatsTypeError", R"({"max_hops":"x", )", "unexpected end of JSON input"},
        ErrorCase{"BadFirstCharacter", "x", "invalid character 'x' looking for beginning of value"},
        ErrorCase{"Comment", "/* c */ {}", "invalid character '/' looking for beginning of value"},
        ErrorCase{"NulByte", "\0"s, "invalid character '\\x00' looking for beginning of value"},
        ErrorCase{"NonAsciiStart", "\xc3\xa9", "invalid character '\xc3\xa9' looking for beginning of value"},
        ErrorCase{"BadByteStart", "\xff", "invalid character '\\xff' looking for beginning of value"},
        ErrorCase{"ByteOrderMark", "\xef\xbb\xbf{}", "invalid byte order mark at beginning of JSON input"},
        ErrorCase{"UnquotedKey", "{x:1}", "invalid character 'x' looking for beginning of object key string"},
        ErrorCase{"CommaForKey", "{,}", "invalid character ',' looking for beginning of object key string"},
        ErrorCase{"TrailingCommaInObject", R"({"a":1,})",
                  "invalid character '}' looking for beginning of object key string"},
        ErrorCase{"MissingColon", R"({"a" 1})", "invalid character '1' after object key"},
        ErrorCase{"MissingComma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        ErrorCase{"LeadingZero", R"({"a":01})", "invalid character '1' after object key:value pair"},
        ErrorCase{"MissingValue", R"({"a":})", "invalid character '}' looking for beginning of value"},
        ErrorCase{"TrailingCommaInArray", R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
        ErrorCase{"MissingArrayComma", R"({"a":[1 2]})", "invalid character '2' after array element"},
        ErrorCase{"BrokenLiteral", R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
        ErrorCase{"BrokenNull", R"({"a":nulL})", "invalid character 'L' in literal null (expecting 'l')"},
        ErrorCase{"BrokenFalseAtStart", "fx", "invalid character 'x' in literal false (expecting 'a')"},
        ErrorCase{"LoneMinus", R"({"a":-})", "invalid character '}' in numeric literal"},
        ErrorCase{"BadExponent", R"({"a":1e+})", "invalid character '}' in numeric literal"},
        ErrorCase{"BadEscape", R"({"a":"\q"})", "invalid character 'q' in string escape code"},
        ErrorCase{"BadUnicodeEscape", R"({"a":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
        ErrorCase{"RawNewlineInString", "{\"a\":\"line\nbreak\"}", "invalid character '\\n' in string literal"},
        ErrorCase{"RawControlInKey", "{\"a\x01\":1}", "invalid character '\\x01' in string literal"},
        ErrorCase{"NulInsideObject", "{\"a\":1\0}"s, "invalid character '\\x00' after object key:value pair"},
        // After a lone high surrogate the next escape is read on its own, with its own errors.
        ErrorCase{"BadEscapeAfterHighSurrogate", R"({"a":"\ud800\u12x4"})",
                  "invalid character 'x' in \\u hexadecimal character escape"},
        ErrorCase{"BadEscapeCodeAfterHighSurrogate", R"({"a":"\ud800\q"})",
                  "invalid character 'q' in string escape code"},
        ErrorCase{"EndAfterHighSurrogate", R"({"a":"\ud800\)", "unexpected end of JSON input"},
        ErrorCase{"EndInsideLowSurrogate", R"({"a":"\ud800\udc)", "unexpected end of JSON input"},
        // A malformed token is reported as such even where no token of its kind may stand.
        ErrorCase{"BrokenLiteralForKey", "{nul 0", "invalid character ' ' in literal null (expecting 'l')"},
        ErrorCase{"BrokenNumberAfterKey", R"({"a" -"x")", "invalid character '\"' in numeric literal"},
        ErrorCase{"BadEscapeForColon", R"({"a" "\q")", "invalid character 'q' in string escape code"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// A byte that is not UTF-8, a control character or a C1 control at the place of an error is shown
// escaped, never raw.
INSTANTIATE_TEST_SUITE_P(
    ShownBytes, Rejects,
    testing::Values(
        ErrorCase{"LatinOneAtStart", "\xe9", "invalid character '\\xe9' looking for beginning of value"},
        ErrorCase{"BadByteAfterValue", "{\"a\":1\xe9}", "invalid character '\\xe9' after object key:value pair"},
        ErrorCase{"BadByteAfterElement", "[1\xfe]", "invalid character '\\xfe' after array element"},
        ErrorCase{"TruncatedAfterKey", "{\"a\"\xe2\x82:1}", "invalid character '\\xe2' after object key"},
        ErrorCase{"C1ControlAfterKey", "{\"a\"\xc2\x85:1}", "invalid character '\\xc2\\x85' after object key"},
        ErrorCase{"DeleteForValue", "{\"a\":\x7f}", "invalid character '\\x7f' looking for beginning of value"},
        ErrorCase{"EscapeForKey", "{\x1b}", "invalid character '\\x1b' looking for beginning of object key string"},
        ErrorCase{"BadByteInLiteral", "{\"a\":t\xff}", "invalid character '\\xff' in literal true (expecting 'r')"},
        ErrorCase{"BadByteInNumber", "{\"a\":1.\xe9}", "invalid character '\\xe9' in numeric literal"},
        ErrorCase{"BadByteInEscape", "{\"a\":\"\\\xe9\"}", "invalid character '\\xe9' in string escape code"},
        ErrorCase{"BadByteInHexEscape", "{\"a\":\"\\u0\xe9\"}",
                  "invalid character '\\xe9' in \\u hexadecimal character escape"},
        ErrorCase{"ControlAfterBadByte", "{\"a\":\"\xe9\x1b\"}", "invalid character '\\x1b' in string literal"},
        ErrorCase{"WellFormedCharacterShown", "{\"a\":\xe2\x82\xac}",
                  "invalid character '\xe2\x82\xac' looking for beginning of value"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// `levels` containers opened by `open`, `inner` inside the innermost, closed by `close`.
std::string Nested(std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
  // The open and close pieces are repeated as they stand, so a piece with several brackets must
  // list its closers in reverse order: [{"b": goes with }]. Such a piece adds two JSON levels for
  // each one counted in levels.
  std::string out;
  // This is the exact final size, so the appends do not reallocate: 10000 levels of {"a": and }
  // around 1 take 10000 * 6 + 1 = 60001 bytes.
  out.reserve(levels * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) out.append(open);
  out.append(inner);
  for (std::size_t i = 0; i < levels; ++i) out.append(close);
  return out;
}

// Rows wrap this in std::string because DepthCase holds a std::string, and the conversion from a
// string_view is explicit.
constexpr std::string_view kTooDeep = "JSON input nested more than 10000 levels deep";

// A filled message does not always mean too deep: an array body of exactly 10000 levels passes the
// depth check and then fails because a request must be an object.
struct DepthCase {
  std::string name;
  std::string body;
  std::string message;  // empty: decodes, with top_k 2 when the body sets it
};

class Depth : public testing::TestWithParam<DepthCase> {};

// The limit counts arrays and objects together. {"skip": plus 9999 arrays makes 10000 levels and
// is accepted; one more array makes 10001 and is refused. In the mixed rows 4999 pairs give 9998
// levels, the outer object makes 9999, and the inner [] reaches 10000, while [[]] goes one over.
// Depth also outranks a type error: too deep an array for query reports the depth and not the
// wrong type.
TEST_P(Depth, LimitIsTenThousandLevels) {
  const Result<DecisionBundleRequest> r = DecodeBundleRequest(GetParam().body);
  if (GetParam().message.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The rows that put top_k behind the deep member show that reading carries on correctly after
    // the skipped value; a body without that ending must leave the field at zero.
    EXPECT_EQ(r->TopK, GetParam().body.ends_with(",\"top_k\":2}") ? 2 : 0);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, GetParam().message);
  }
}

// The top-level object is one level, so a member's value may hold 9,999 more.
INSTANTIATE_TEST_SUITE_P(
    Boundary, Depth,
    testing::Values(
        DepthCase{"ArraysAtLimit", Nested(10000, "[", "", "]"),
                  "json: cannot decode array into bundle request of type object"},
        DepthCase{"ArraysBeyondLimit", Nested(10001, "[", "", "]"), std::string(kTooDeep)},
        DepthCase{"ObjectsAtLimit", Nested(10000, "{\"a\":", "1", "}"), ""},
        DepthCase{"ObjectsBeyondLimit", Nested(10001, "{\"a\":", "1", "}"), std::string(kTooDeep)},
        DepthCase{"UnknownMemberAtLimit", "{\"skip\":" + Nested(9999, "[", "1e400", "]") + ",\"top_k\":2}", ""},
        DepthCase{"UnknownMemberBeyondLimit", "{\"skip\":" + Nested(10000, "[", "1e400", "]") + ",\"top_k\":2}",
                  std::string(kTooDeep)},
        DepthCase{"MixedAtLimit", "{\"skip\":" + Nested(4999, "[{\"b\":", "[]", "}]") + ",\"top_k\":2}", ""},
        DepthCase{"MixedBeyondLimit", "{\"skip\":" + Nested(4999, "[{\"b\":", "[[]]", "}]") + ",\"top_k\":2}",
                  std::string(kTooDeep)},
        DepthCase{"FieldValueBeyondLimit", "{\"query\":" + Nested(10000, "[", "", "]") + "}", std::string(kTooDeep)},
        // Found while reading, before the end of the input is reached.
        DepthCase{"UnclosedBeyondLimit", std::string(200000, '['), std::string(kTooDeep)},
        DepthCase{"UnclosedAtLimit", std::string(10000, '['), "unexpected end of JSON input"},
        DepthCase{"SyntaxErrorBeforeLimit", Nested(100, "[", "x", "]") + std::string(20000, '['),
                  "invalid character 'x' looking for beginning of value"}),
    [](const testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

// The text is 1 << 20 = 1048576 bytes, with nothing in it to decode, and has to come back without
// being cut. Only numbers quoted in error messages are shortened.
TEST(DecodeBundleRequest, LongStringValueKeptWhole) {
  const std::string query(1 << 20, 'q');
  const Result<DecisionBundleRequest> r = DecodeBundleRequest("{\"query\":\"" + query + "\"}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Query, query);
}

// Well-formed UTF-8 without C0 controls, DEL or C1 controls.
bool IsCleanText(std::string_view s) {
  // The header has no increment because each step moves by the length of the decoded character,
  // which is one to four bytes.
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    // A length of 0 marks bytes that do not decode at this place. It has to end the loop, since
    // adding 0 to i would repeat the same position for ever. The range 0x7F to 0x9F takes in DEL
    // and the C1 controls together: the bytes c2 85 decode to U+0085 and fail here although they
    // are valid UTF-8, while c3 a9, U+00E9, passes. An empty text passes.
    if (d.length == 0 || d.codePoint < 0x20 || (d.codePoint >= 0x7F && d.codePoint <= 0x9F)) return false;
    i += d.length;
  }
  return true;
}

// Looser than IsCleanText(), because decoded fields may rightly hold control characters: the
// escape \n in a query becomes a real newline. Error messages must pass the stricter check.
bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

std::size_t CountOf(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// U+FFFD in UTF-8. One ill-formed byte in the input therefore grows to three bytes in the decoded
// text.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// The raw bytes are pasted between quotes both as values and as keys, so a row must not contain a
// bare quote, nor spell a field name. The tests also double them, so the end of a row must not
// join with its own start into a valid character: a9 c3 written twice would contain c3 a9.
struct BadBytesCase {
  std::string name;
  std::string raw;      // bytes as they stand inside a JSON string
  std::string decoded;  // what the reader makes of them
};

class BadBytes : public testing::TestWithParam<BadBytesCase> {};

// The replaced text is what a field keeps, start_id included.
TEST_P(BadBytes, ReadAsReplacementCharacters) {
  const std::string& raw = GetParam().raw;
  const std::string& decoded = GetParam().decoded;
  // Three placements: alone, between two letters, and doubled. The letter b and the second copy
  // show that a truncated sequence does not swallow what follows it: with raw e2 82, the query is
  // a, two replacements, then b.
  const Result<DecisionBundleRequest> r =
      DecodeBundleRequest("{\"start_id\":\"" + raw + "\",\"query\":\"a" + raw + "b\",\"role\":\"" + raw + raw + "\"}");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->StartID, decoded);
  EXPECT_EQ(r->Query, "a" + decoded + "b");
  EXPECT_EQ(r->Role, decoded + decoded);
}

// As keys they match no field and change nothing, and the members after them are still read.
TEST_P(BadBytes, InKeysMatchNothing) {
  const std::string& raw = GetParam().raw;
  // The raw bytes stand alone, after top_k and before it. If the reader dropped bad bytes instead
  // of replacing them, the last two keys would turn into top_k and set the field to 2 or 3.
  const Result<DecisionBundleRequest> r =
      DecodeBundleRequest("{\"" + raw + "\":1,\"top_k" + raw + "\":2,\"" + raw + "top_k\":3,\"max_hops\":4}");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->TopK, 0);
  EXPECT_EQ(r->MaxHops, 4);
}

// One replacement for each byte the writer writes as \ufffd, so reading and writing agree.
TEST_P(BadBytes, CountedAsTheWriterCountsThem) {
  std::string escaped;
  AppendEscaped(escaped, GetParam().raw);
  EXPECT_EQ(CountOf(escaped, "\\ufffd"), CountOf(GetParam().decoded, kFffd)) << escaped;
}

// Each byte that belongs to no well-formed character gives one replacement, rather than one for a
// whole broken sequence: e2 82 gives two, and e2 82 c3 a9 gives two followed by the intact
// character. The same rule covers overlong forms, encoded surrogates and values above U+10FFFF, so
// f4 90 80 80 gives four. Just below that limit, f4 8f bf bf is U+10FFFF and passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BadBytes,
    testing::Values(
        BadBytesCase{"LatinOneE", "caf\xe9", "caf\xEF\xBF\xBD"},
        BadBytesCase{"LoneContinuation", "\x80", "\xEF\xBF\xBD"},
        BadBytesCase{"LoneHighContinuation", "\xbf", "\xEF\xBF\xBD"},
        BadBytesCase{"ContinuationAfterCharacter", "\xc3\xa9\xa9", "\xc3\xa9\xEF\xBF\xBD"},
        BadBytesCase{"TruncatedTwoByte", "\xc3", "\xEF\xBF\xBD"},
        BadBytesCase{"TruncatedThreeByte", "\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"TruncatedFourByte", "\xf0\x9f\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"TruncatedBeforeCharacter", "\xe2\x82\xc3\xa9", "\xEF\xBF\xBD\xEF\xBF\xBD\xc3\xa9"},
        BadBytesCase{"OverlongTwoByte", "\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"OverlongTwoByteC1", "\xc1\xbf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"OverlongThreeByte", "\xe0\x80\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"OverlongFourByte", "\xf0\x80\x80\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"HighSurrogateEncoded", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"LowSurrogateEncoded", "\xed\xbf\xbf", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"LeadByteAboveF4", "\xf5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"ByteFe", "\xfe", "\xEF\xBF\xBD"}, BadBytesCase{"ByteFf", "\xff", "\xEF\xBF\xBD"},
        BadBytesCase{"FeFfPair", "\xfe\xff", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        BadBytesCase{"AmongEscapes", "\\n\xff\\u00e9\xe9", "\n\xEF\xBF\xBD\xc3\xa9\xEF\xBF\xBD"},
        BadBytesCase{"MaxCodePointIsFine", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}),
    [](const testing::TestParamInfo<BadBytesCase>& info) { return info.param.name; });

// Unlike the ill-formed bytes above, a lone half written as an escape counts as one unit and gives
// one replacement for its six characters.
struct SurrogateCase {
  std::string name;
  std::string escaped;  // JSON string contents
  std::string decoded;
};

class SurrogateEscapes : public testing::TestWithParam<SurrogateCase> {};

// A lone half is no error, so decoding must succeed; the bad escapes that do fail after a high
// half are among the syntax error rows.
TEST_P(SurrogateEscapes, LoneHalvesReadAsReplacementCharacter) {
  const Result<DecisionBundleRequest> r = DecodeBundleRequest("{\"query\":\"" + GetParam().escaped + "\"}");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Query, GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SurrogateEscapes,
    testing::Values(SurrogateCase{"LoneHigh", R"(\ud800)", "\xEF\xBF\xBD"},
                    SurrogateCase{"LoneHighestHigh", R"(\udbff)", "\xEF\xBF\xBD"},
                    SurrogateCase{"LoneLow", R"(\udc00)", "\xEF\xBF\xBD"},
                    SurrogateCase{"LoneHighestLow", R"(\uDFFF)", "\xEF\xBF\xBD"},
                    SurrogateCase{"HighThenEscapedLetter", R"(\ud800\u0041)",
                                  "\xEF\xBF\xBD"
                                  "A"},
                    SurrogateCase{"HighThenLetter", R"(\ud800A)",
                                  "\xEF\xBF\xBD"
                                  "A"},
                    SurrogateCase{"HighThenOtherEscape", R"(\ud800\n)", "\xEF\xBF\xBD\n"},
                    SurrogateCase{"HighThenHigh", R"(\ud800\udbff)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    SurrogateCase{"HighThenPair", R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xf0\x90\x80\x80"},
                    SurrogateCase{"LowThenHigh", R"(\udc00\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    SurrogateCase{"LowThenPair", R"(\udc00\ud83d\ude00)", "\xEF\xBF\xBD\xf0\x9f\x98\x80"},
                    SurrogateCase{"HighAtEnd", R"(x\ud800)", "x\xEF\xBF\xBD"},
                    SurrogateCase{"HighThenRawLow", "\\ud800\xed\xb0\x80",
                                  "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    SurrogateCase{"Pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
                    SurrogateCase{"PairUpperCase", R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
                    SurrogateCase{"LowestPair", R"(\ud800\udc00)", "\xf0\x90\x80\x80"},
                    SurrogateCase{"HighestPair", R"(\udbff\udfff)", "\xf4\x8f\xbf\xbf"},
                    SurrogateCase{"BelowSurrogates", R"(\ud7ff)", "\xed\x9f\xbf"},
                    SurrogateCase{"AboveSurrogates", R"(\ue000)", "\xee\x80\x80"}),
    [](const testing::TestParamInfo<SurrogateCase>& info) { return info.param.name; });

// Arbitrary bytes never throw and always give either a request with well-formed UTF-8 texts or a
// short description that shows no raw ill-formed byte or control character.
TEST(DecodeBundleRequest, ArbitraryBodiesNeverThrow) {
  // The multi-byte characters at the end are drawn from byte by byte, so insertions produce stray
  // lead and continuation bytes as well as valid text.
  const std::string alphabet =
      "{}[]:,\"\\ ntrufalse0123456789-+.eE_ukq\x01\x7f\xff\xc3\xa9\xe2\x84\xaa\xc2\x85\xed\xa0\x80";
  // A fixed seed makes a failure repeatable with the same standard library; the distributions may
  // map the numbers differently in another one.
  std::mt19937 rng(7);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 48);
  const std::vector<std::string> seeds = {R"({"start_id":"a","top_k":1})", R"({"max_hops":1e2})", "null", "[]",
                                          R"({"query":"\ud800x","x":[1e400]})"};
  // Seeds rotate every five rounds and every third round starts from nothing. As 3 and 5 share no
  // factor, each seed gets its turn both as a starting text and as a cleared body.
  for (int round = 0; round < 5000; ++round) {
    std::string body = seeds[round % seeds.size()];
    // Mutate a well-formed body in a few places, or replace it entirely.
    if (round % 3 == 0) body.clear();
    const int n = length(rng);
    // With n from 0 to 48 this makes 1 to 7 insertions, so no seed is tried unchanged and a
    // cleared body ends up 1 to 7 bytes long.
    for (int k = 0; k < n / 8 + 1; ++k) {
      // The + 1 allows a position equal to the size, which appends; that is how bytes get behind a
      // complete value.
      const std::size_t at = body.empty() ? 0 : rng() % (body.size() + 1);
      body.insert(at, 1, alphabet[pick(rng)]);
    }
    Result<DecisionBundleRequest> r;
    // The body is printed on failure because it exists only in this round. ASSERT ends the whole
    // test at the first bad body.
    ASSERT_NO_THROW(r = DecodeBundleRequest(body)) << body;
    if (!r.has_value()) {
      const std::string& message = r.error().message;
      ASSERT_FALSE(message.empty()) << body;
      ASSERT_TRUE(IsCleanText(message)) << message;
      // Holds because a message quotes only a short piece of the input: a number is cut, and a
      // syntax error shows a single character.
      ASSERT_LE(message.size(), 120u) << message;
    } else {
      // Only the three texts can carry bytes over from the body, so the integers and flags need no
      // check.
      ASSERT_TRUE(IsUtf8(r->StartID) && IsUtf8(r->Query) && IsUtf8(r->Role)) << body;
    }
  }
}

}  // namespace
}  // namespace pellith::json
