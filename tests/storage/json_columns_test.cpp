// The strict reading of the JSON columns, tags and role_exposure: through real SQLite files, and
// the parsers and checks on their own.

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/json_columns.h"
#include "storage/sqlite.h"
#include "support/sqlite_fixture.h"

namespace pellith {
namespace {

using test::TempDb;

struct JsonCase {
  std::string_view text;
  bool ok;
};

// Tags: a JSON array of strings or null, nothing else.
const JsonCase kTagsCases[] = {
    {"null", true},
    {"[]", true},
    {"[\"a\",\"b\"]", true},
    {" [\"a\"]\n\t ", true},
    {"[\"a\",\"a\"]", true},
    {"[\"\\u00e9\"]", true},
    {"", false},
    {"   ", false},
    {"not json", false},
    {"{}", false},
    {"\"a\"", false},
    {"1", false},
    {"true", false},
    {"[1]", false},
    {"[\"a\",null]", true},
    {"[null]", true},
    {"[\"\xe9\"]", true},
    {"[\"\\ud800\"]", true},
    {"[1e400]", false},
    {"[\"a\",{\"b\":null}]", false},
    {"\xef\xbb\xbf[]", false},
    {"\xef\xbb\xbfnull", false},
    {"[[\"a\"]]", false},
    {"[{}]", false},
    {"[\"a\"] x", false},
    {"[\"a\"][\"b\"]", false},
    {"[\"a\"]\xe9", false},
    {"NULL", false},
    {"[", false},
    {"[\"a\",]", false},
    {"null null", false},
    {"/* c */ []", false},
};

// Role exposure: a JSON object of booleans or null.
const JsonCase kRoleCases[] = {
    {"null", true},
    {"{}", true},
    {"{\"b\":true,\"a\":false}", true},
    {" {\"a\":true} ", true},
    {"", false},
    {"[]", false},
    {"{\"a\":1}", false},
    {"{\"a\":\"true\"}", false},
    {"{\"a\":null}", true},
    {"{\"\xe9\":true}", true},
    {"{\"a\":1e400}", false},
    {"{\"a\":\"\xe9\"}", false},
    {"\xef\xbb\xbf{}", false},
    {"{\"a\":true}\xe9", false},
    {"{\"a\":{}}", false},
    {"{\"a\":[true]}", false},
    {"{\"a\":true} x", false},
    {"true", false},
    {"\"{}\"", false},
    {"{\"a\":true,}", false},
    {"{a:true}", false},
};

TEST(JsonColumnsTest, TagsAreAStrictJsonArrayOfStrings) {
  TempDb db;
  db.CreateDecisionTables();
  for (std::size_t i = 0; i < std::size(kTagsCases); ++i) {
    db.InsertDecision("t" + std::to_string(i), "s", "active", "null", kTagsCases[i].text, "2024-05-01");
  }
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  for (std::size_t i = 0; i < std::size(kTagsCases); ++i) {
    SCOPED_TRACE(testing::Message() << "tags " << kTagsCases[i].text);
    auto summary = (*store)->GetDecisionMetadata("t" + std::to_string(i));
    EXPECT_EQ(summary.has_value(), kTagsCases[i].ok) << (summary ? "" : summary.error().message);
    if (!summary) {
      EXPECT_TRUE(summary.error().message.starts_with("invalid tags: ")) << summary.error().message;
    }
  }

  auto read = [&](std::size_t i) { return (*store)->GetDecisionMetadata("t" + std::to_string(i)).value().value(); };
  EXPECT_EQ(read(0).Tags, std::nullopt);
  EXPECT_EQ(read(1).Tags, std::vector<std::string>{});
  EXPECT_EQ(read(2).Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read(4).Tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(read(5).Tags, std::vector<std::string>{"\xc3\xa9"});
}

TEST(JsonColumnsTest, RoleExposureIsAStrictJsonObjectOfBooleans) {
  TempDb db;
  db.CreateDecisionTables();
  for (std::size_t i = 0; i < std::size(kRoleCases); ++i) {
    db.InsertDecision("r" + std::to_string(i), "s", "active", kRoleCases[i].text, "null", "2024-05-01");
  }
  db.InsertDecision("dup", "s", "active", "{\"a\":true,\"b\":true,\"a\":false}", "null", "2024-05-01");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  for (std::size_t i = 0; i < std::size(kRoleCases); ++i) {
    SCOPED_TRACE(testing::Message() << "role_exposure " << kRoleCases[i].text);
    auto summary = (*store)->GetDecisionMetadata("r" + std::to_string(i));
    EXPECT_EQ(summary.has_value(), kRoleCases[i].ok) << (summary ? "" : summary.error().message);
    if (!summary) {
      EXPECT_TRUE(summary.error().message.starts_with("invalid role_exposure: ")) << summary.error().message;
    }
  }

  auto read = [&](std::string id) { return (*store)->GetDecisionMetadata(id).value().value(); };
  EXPECT_EQ(read("r0").RoleExposure, std::nullopt);
  EXPECT_EQ(read("r1").RoleExposure, (std::map<std::string, bool>{}));
  EXPECT_EQ(read("r2").RoleExposure, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  EXPECT_EQ(read("dup").RoleExposure, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
}

// `levels` arrays around `inner`.
std::string NestedArrays(std::size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string Fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

using Tags = std::optional<std::vector<std::string>>;
using Roles = std::optional<std::map<std::string, bool>>;

// One stored text and what the parser gives for it: a value, or the whole error message.
template <class T>
struct ParseCase {
  std::string name;
  std::string text;
  T want{};
  std::string error{};  // non-empty: the call fails with this message
};

using TagsCase = ParseCase<Tags>;
using RolesCase = ParseCase<Roles>;

const TagsCase kTagsTable[] = {
    {"Null", "null", std::nullopt},
    {"Empty", "[]", std::vector<std::string>{}},
    {"NullElementKeptInPlace", R"(["a",null,"b"])", std::vector<std::string>{"a", "", "b"}},
    {"OnlyNulls", "[null, null]", std::vector<std::string>{"", ""}},
    {"LatinOneByte", "[\"caf\xe9\",\"ok\"]", std::vector<std::string>{"caf" + Fffd(1), "ok"}},
    {"LoneContinuation", "[\"\x80\"]", std::vector<std::string>{Fffd(1)}},
    {"TruncatedSequence", "[\"\xe2\x82\"]", std::vector<std::string>{Fffd(2)}},
    {"OverlongForm", "[\"\xc0\xaf\"]", std::vector<std::string>{Fffd(2)}},
    {"EncodedSurrogate", "[\"\xed\xa0\x80\"]", std::vector<std::string>{Fffd(3)}},
    {"AboveMaxCodePoint", "[\"\xf4\x90\x80\x80\"]", std::vector<std::string>{Fffd(4)}},
    {"FeAndFf", "[\"\xfe\xff\"]", std::vector<std::string>{Fffd(2)}},
    {"LoneHighSurrogateEscape", R"(["\ud800", "\ud800\u0041"])", std::vector<std::string>{Fffd(1), Fffd(1) + "A"}},
    {"LoneLowSurrogateEscape", R"(["\udc00"])", std::vector<std::string>{Fffd(1)}},
    {"SurrogatePair", R"(["\ud83d\ude00"])", std::vector<std::string>{"\xf0\x9f\x98\x80"}},
    {"EmptyText", "", {}, "invalid tags: unexpected end of JSON input"},
    {"Number", "[1e400]", {}, "invalid tags: expected a JSON array of strings or null"},
    {"Object", R"(["a",{}])", {}, "invalid tags: expected a JSON array of strings or null"},
    {"NotAnArray", R"({"a":null})", {}, "invalid tags: expected a JSON array of strings or null"},
    {"TextAfterValue", R"(["a"] x)", {}, "invalid tags: invalid character 'x' after top-level value"},
    {"BadByteAfterValue", "[\"a\"]\xe9", {}, "invalid tags: invalid character '\\xe9' after top-level value"},
    {"BadByteOutsideString", "[\xe9]", {}, "invalid tags: invalid character '\\xe9' looking for beginning of value"},
    {"ControlInString", "[\"a\x01\"]", {}, "invalid tags: invalid character '\\x01' in string literal"},
    {"ByteOrderMark", "\xef\xbb\xbf[]", {}, "invalid tags: invalid byte order mark at beginning of JSON input"},
    {"NestedAtLimit", NestedArrays(10000, ""), {}, "invalid tags: expected a JSON array of strings or null"},
    {"NestedBeyondLimit", NestedArrays(10001, ""), {}, "invalid tags: expected a JSON array of strings or null"},
    {"UnclosedBeyondLimit", std::string(20000, '['), {}, "invalid tags: expected a JSON array of strings or null"},
};

const RolesCase kRolesTable[] = {
    {"Null", "null", std::nullopt},
    {"NullValueIsFalse", R"({"sre":null,"dev":true})", std::map<std::string, bool>{{"dev", true}, {"sre", false}}},
    {"LaterNullWins", R"({"a":true,"a":null})", std::map<std::string, bool>{{"a", false}}},
    {"LaterTrueWinsOverNull", R"({"a":null,"a":true})", std::map<std::string, bool>{{"a", true}}},
    {"LatinOneKey", "{\"r\xe9\":true}", std::map<std::string, bool>{{"r" + Fffd(1), true}}},
    // Two different bad bytes read as the same key, so the later one wins.
    {"ReplacedKeysCollide", "{\"a\xfe\":true,\"a\xff\":false}", std::map<std::string, bool>{{"a" + Fffd(1), false}}},
    {"SurrogateEscapeKey", R"({"\udc00x":true})", std::map<std::string, bool>{{Fffd(1) + "x", true}}},
    {"EmptyText", " ", {}, "invalid role_exposure: unexpected end of JSON input"},
    {"StringValue", R"({"a":"true"})", {}, "invalid role_exposure: expected a JSON object of booleans or null"},
    {"HugeNumberValue", R"({"a":1e400})", {}, "invalid role_exposure: expected a JSON object of booleans or null"},
    {"NestedValue", R"({"a":{"b":true}})", {}, "invalid role_exposure: expected a JSON object of booleans or null"},
    {"Array", "[]", {}, "invalid role_exposure: expected a JSON object of booleans or null"},
    {"TextAfterValue", R"({"a":true} {})", {}, "invalid role_exposure: invalid character '{' after top-level value"},
    {"ControlInKey", "{\"a\x1b\":true}", {}, "invalid role_exposure: invalid character '\\x1b' in string literal"},
    {"C1ControlAfterKey",
     "{\"a\"\xc2\x85:true}",
     {},
     "invalid role_exposure: invalid character '\\xc2\\x85' after object key"},
    {"ByteOrderMark",
     "\xef\xbb\xbf{}",
     {},
     "invalid role_exposure: invalid byte order mark at beginning of JSON input"},
};

template <class T>
void ExpectParsed(const Result<T>& got, const ParseCase<T>& c) {
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(JsonColumnsTest, TagsTableParsed) {
  for (const TagsCase& c : kTagsTable) {
    SCOPED_TRACE(c.name);
    ExpectParsed(ParseTags(c.text), c);
  }
}

TEST(JsonColumnsTest, RolesTableParsed) {
  for (const RolesCase& c : kRolesTable) {
    SCOPED_TRACE(c.name);
    ExpectParsed(ParseRoleExposure(c.text), c);
  }
}

// The same tables through a real database: what the store returns for a decision holding the text,
// or the error of the call.
TEST(JsonColumnsTest, TablesThroughTheStore) {
  TempDb db;
  db.CreateDecisionTables();
  for (const TagsCase& c : kTagsTable) db.InsertDecision("tags-" + c.name, "s", "active", "{}", c.text, "2024-05-01");
  for (const RolesCase& c : kRolesTable)
    db.InsertDecision("roles-" + c.name, "s", "active", c.text, "[]", "2024-05-01");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  // One member of the summary the store read, or the store's error.
  const auto read = [&](const std::string& id,
                        auto member) -> Result<std::decay_t<decltype(member(std::declval<DecisionRecordSummary>()))>> {
    auto summary = (*store)->GetDecisionMetadata(id);
    if (!summary) return std::unexpected(summary.error());
    if (!summary->has_value()) return Fail("no decision " + id);
    return member(**summary);
  };
  for (const TagsCase& c : kTagsTable) {
    SCOPED_TRACE(c.name);
    ExpectParsed(read("tags-" + c.name, [](const DecisionRecordSummary& s) { return s.Tags; }), c);
  }
  for (const RolesCase& c : kRolesTable) {
    SCOPED_TRACE(c.name);
    ExpectParsed(read("roles-" + c.name, [](const DecisionRecordSummary& s) { return s.RoleExposure; }), c);
  }
}

// `text` with the first character of its first string written as a \u escape, which reads the same
// but keeps the text out of the plain form; `text` itself when it has no such character.
std::string EscapeFirstCharacter(const std::string& text) {
  const auto quote = text.find('"');
  if (quote == std::string::npos || quote + 1 >= text.size()) return text;
  const auto c = static_cast<unsigned char>(text[quote + 1]);
  if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return text;
  return text.substr(0, quote + 1) + fmt::format("\\u{:04x}", c) + text.substr(quote + 2);
}

// The checks the walk runs on rows it only validates must accept exactly the texts the parsers
// accept, and refuse the others with the same message; and what the parsers read from the plain
// forms (scanned by a shorter path) must be what the full reading gives for the same value spelled
// otherwise. Checked on the tables above, texts in and just outside the plain forms, and many
// random texts from JSON's alphabet.
TEST(JsonColumnsTest, ChecksAgreeWithTheParsers) {
  std::vector<std::string> texts;
  for (const auto& c : kTagsCases) texts.emplace_back(c.text);
  for (const auto& c : kRoleCases) texts.emplace_back(c.text);
  for (const auto& c : kTagsTable) texts.push_back(c.text);
  for (const auto& c : kRolesTable) texts.push_back(c.text);
  for (const char* text : {
           "[]",
           " [ ] ",
           "[\"a\"]",
           "[ \"a\" , \"b\" ]\n",
           "[\"a\",]",
           "[,\"a\"]",
           "[\"a\" \"b\"]",
           "[\"a\"",
           "[\"a]",
           "[\"a\\\"\"]",
           "[\"a\\u0041\"]",
           "[\"\x7f\"]",
           "[\"~ !\"]",
           "[\"a\"]]",
           "[\"a\"] [",
           "[\"\t\"]",
           "{}",
           " { } ",
           "{\"a\":true}",
           "{ \"a\" : false , \"b\" : null }",
           "{\"a\":true,}",
           "{\"a\":tru}",
           "{\"a\":truex}",
           "{\"a\" true}",
           "{\"a\":true \"b\":true}",
           "{\"a\":}",
           "{:true}",
           "{\"a\":true}}",
           "{\"a\":nul}",
           "{\"a\":false",
           "{\"a\":\"b\"}",
           "{\"a\":True}",
           "{\"\":true}",
           "{\"a\":true,\"a\":false}",
       }) {
    texts.emplace_back(text);
  }
  std::mt19937 rng(13);
  constexpr std::string_view kAlphabet = "[]{}\",: \tabnulltruefalse\\\x01\xe9";
  for (int i = 0; i < 20000; ++i) {
    std::string text = i % 2 == 0 ? "[\"" : "{\"";
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text.push_back(kAlphabet[rng() % kAlphabet.size()]);
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text));
    const auto tags = ParseTags(text);
    const auto tagsChecked = CheckTags(text);
    ASSERT_EQ(tagsChecked.has_value(), tags.has_value());
    if (!tags) {
      EXPECT_EQ(tagsChecked.error().message, tags.error().message);
    }
    const auto roles = ParseRoleExposure(text);
    const auto rolesChecked = CheckRoleExposure(text);
    ASSERT_EQ(rolesChecked.has_value(), roles.has_value());
    if (!roles) {
      EXPECT_EQ(rolesChecked.error().message, roles.error().message);
    }
    const std::string escaped = EscapeFirstCharacter(text);
    if (escaped == text) continue;
    if (tags) {
      const auto tagsEscaped = ParseTags(escaped);
      ASSERT_TRUE(tagsEscaped.has_value()) << escaped;
      EXPECT_EQ(*tagsEscaped, *tags) << escaped;
    }
    if (roles) {
      const auto rolesEscaped = ParseRoleExposure(escaped);
      ASSERT_TRUE(rolesEscaped.has_value()) << escaped;
      EXPECT_EQ(*rolesEscaped, *roles) << escaped;
    }
  }
}

TEST(JsonColumnsTest, RoleExposureIsParsedBeforeTags) {
  TempDb db;
  db.CreateDecisionTables();
  db.InsertDecision("both-bad", "s", "active", "[]", "{}", "2024-05-01");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  auto summary = (*store)->GetDecisionMetadata("both-bad");
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().message.starts_with("invalid role_exposure: ")) << summary.error().message;
}

}  // namespace
}  // namespace pellith
