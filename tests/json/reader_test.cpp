#include "json/reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace pellith::json {
namespace {

using namespace std::string_literals;

// The expected request, built by naming only the fields that differ from zero.
struct Want {
  DecisionBundleRequest r;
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
  Want& IncludeFullDr() {
    r.IncludeFullDR = true;
    return *this;
  }
  Want& Redaction() {
    r.Redaction = true;
    return *this;
  }
};

void ExpectFields(const DecisionBundleRequest& got, const DecisionBundleRequest& want) {
  EXPECT_EQ(got.StartID, want.StartID);
  EXPECT_EQ(got.Query, want.Query);
  EXPECT_EQ(got.Role, want.Role);
  EXPECT_EQ(got.MaxHops, want.MaxHops);
  EXPECT_EQ(got.TopK, want.TopK);
  EXPECT_EQ(got.IncludeFullDR, want.IncludeFullDR);
  EXPECT_EQ(got.Redaction, want.Redaction);
}

struct DecodeCase {
  std::string name;
  std::string body;
  DecisionBundleRequest want;
};

class Decodes : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decodes, FillsFields) {
  const Result<DecisionBundleRequest> r = DecodeBundleRequest(GetParam().body);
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
                   Want().Role("ops").TopK(1).r}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

struct ErrorCase {
  std::string name;
  std::string body;
  std::string message;
};

class Rejects : public testing::TestWithParam<ErrorCase> {};

TEST_P(Rejects, WithDescription) {
  Result<DecisionBundleRequest> r;
  ASSERT_NO_THROW(r = DecodeBundleRequest(GetParam().body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, GetParam().message);
}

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
        ErrorCase{"BooleanBody", "true", "json: cannot decode boolean into bundle request of type object"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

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
        ErrorCase{"InvalidUtf8InString", "{\"query\":\"\xff\"}", "invalid UTF-8 in string literal"},
        ErrorCase{"EncodedSurrogateInString", "{\"query\":\"\xed\xa0\x80\"}", "invalid UTF-8 in string literal"},
        ErrorCase{"LoneSurrogateEscape", R"({"query":"\ud800"})", "invalid surrogate escape in string literal"},
        ErrorCase{"NulInsideObject", "{\"a\":1\0}"s, "invalid character '\\x00' after object key:value pair"},
        ErrorCase{"NumberOverflowsDouble", R"({"unknown":1e400})", "number 1e400 is out of range"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(DecodeBundleRequest, DeepNestingNeitherCrashesNorRecurses) {
  constexpr std::size_t kDepth = 200000;
  const std::string open(kDepth, '[');
  Result<DecisionBundleRequest> r = DecodeBundleRequest(open);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unexpected end of JSON input");

  r = DecodeBundleRequest(open + std::string(kDepth, ']'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "json: cannot decode array into bundle request of type object");

  r = DecodeBundleRequest("{\"skip\":" + open + std::string(kDepth, ']') + ",\"top_k\":2}");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->TopK, 2);
}

TEST(DecodeBundleRequest, LongStringValueKeptWhole) {
  const std::string query(1 << 20, 'q');
  const Result<DecisionBundleRequest> r = DecodeBundleRequest("{\"query\":\"" + query + "\"}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Query, query);
}

// Arbitrary bytes never throw and always give either a request or a non-empty description.
TEST(DecodeBundleRequest, ArbitraryBodiesNeverThrow) {
  const std::string alphabet = "{}[]:,\"\\ ntrufalse0123456789-+.eE_ukq\x01\xff\xc3\xa9\xe2\x84\xaa";
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 48);
  const std::vector<std::string> seeds = {R"({"start_id":"a","top_k":1})", R"({"max_hops":1e2})", "null", "[]"};
  for (int round = 0; round < 5000; ++round) {
    std::string body = seeds[round % seeds.size()];
    // Mutate a well-formed body in a few places, or replace it entirely.
    if (round % 3 == 0) body.clear();
    const int n = length(rng);
    for (int k = 0; k < n / 8 + 1; ++k) {
      const std::size_t at = body.empty() ? 0 : rng() % (body.size() + 1);
      body.insert(at, 1, alphabet[pick(rng)]);
    }
    Result<DecisionBundleRequest> r;
    ASSERT_NO_THROW(r = DecodeBundleRequest(body)) << body;
    if (!r.has_value()) {
      ASSERT_FALSE(r.error().message.empty()) << body;
    }
  }
}

}  // namespace
}  // namespace pellith::json
