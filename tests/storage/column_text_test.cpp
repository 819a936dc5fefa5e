// How stored values come out of the store as text, checked through real SQLite files: one database
// per declared type, the value stored both as a decision's timestamp and as an edge's source_id.

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/time_text.h"
#include "storage/column_text.h"
#include "storage/sqlite.h"
#include "support/sqlite_fixture.h"

namespace pellith {
namespace {

using namespace std::string_view_literals;
using test::TempDb;

// One row drives both halves of ValuesComeBackAsText: the same literal goes into
// decisions.timestamp and edges.source_id, and both must read back as the same expected text. The
// views point at string literals, so they stay valid for the whole run.
struct ConversionCase {
  // Pasted unquoted into CREATE TABLE, so an empty view leaves the column without a declared type.
  std::string_view declared;  // declared type of the column holding the value
  // Pasted into the INSERT as SQL, so an expression such as 'a' || char(0) || 'b' works too, and
  // SQLite picks the storage class from the way it is spelled: 1 is an integer, 1.5 a float, X'41'
  // a blob.
  std::string_view literal;   // SQL literal stored
  // Compared by length and bytes. An expected text holding a NUL needs the sv suffix, because a
  // view made from a plain char pointer would end at the first NUL.
  std::string_view expected;  // text the store gives back
};

// Offsets are added up in minutes before they are written: +99:99 is 99*60+99 = 6039 minutes,
// hence +100:39. The integer limit is inclusive for seconds: 1000000000000 is read as seconds and
// lands in year 33658, while 1000000000001 is read as milliseconds and lands in 2001. In the blob
// row the literal is split before "A", since A is a hex digit and would otherwise be taken into
// the \xff escape.
const ConversionCase kConversions[] = {
    // Time texts in a TIMESTAMP column.
    {"TIMESTAMP", "'2024-05-01 10:00:00'", "2024-05-01T10:00:00Z"},
    {"TIMESTAMP", "'2024-05-01T10:00:00'", "2024-05-01T10:00:00Z"},
    {"TIMESTAMP", "'2024-05-01T10:00:00Z'", "2024-05-01T10:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+02:00'", "2024-05-01T10:00:00+02:00"},
    {"TIMESTAMP", "'2024-05-01T10:00:00-05:30'", "2024-05-01T10:00:00-05:30"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+00:00'", "2024-05-01T10:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00-00:00'", "2024-05-01T10:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00.123456789+02:00'", "2024-05-01T10:00:00.123456789+02:00"},
    {"TIMESTAMP", "'2024-05-01T10:00:00.5-01:00Z'", "2024-05-01T10:00:00.5-01:00"},
    {"TIMESTAMP", "'2024-05-01 10:00:00.500'", "2024-05-01T10:00:00.5Z"},
    {"TIMESTAMP", "'2024-05-01T10:00:00.000Z'", "2024-05-01T10:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00.000000001'", "2024-05-01T10:00:00.000000001Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00.1234567891'", "2024-05-01T10:00:00.123456789Z"},
    {"TIMESTAMP", "'2024-05-01 10:00'", "2024-05-01T10:00:00Z"},
    {"TIMESTAMP", "'2024-05-01T23:59'", "2024-05-01T23:59:00Z"},
    {"TIMESTAMP", "'2024-05-01'", "2024-05-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-02-29'", "2024-02-29T00:00:00Z"},
    {"TIMESTAMP", "'0001-01-01 00:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'1500-06-15 12:00:00+01:00'", "1500-06-15T12:00:00+01:00"},
    {"TIMESTAMP", "'9999-12-31 23:59:59.999999999'", "9999-12-31T23:59:59.999999999Z"},
    {"TIMESTAMP", "'0000-01-01 00:00:00'", "0000-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2000-02-29 12:30:45'", "2000-02-29T12:30:45Z"},
    {"TIMESTAMP", "'2024-02-29T23:59:59Z'", "2024-02-29T23:59:59Z"},
    // Texts no layout fits: the zero time.
    {"TIMESTAMP", "'yesterday'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "''", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01ZZ'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2023-02-29'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 24:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2023-02-29 10:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'1900-02-29 10:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-04-31 10:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-13-01 10:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-00-01 10:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-00 10:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:60'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01_10:00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10-00:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:0a:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:60'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00+02:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00.'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00 '", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-5-01'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+0200'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+2:00'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+24:0'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+ab:cd'", "0001-01-01T00:00:00Z"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+100:00'", "0001-01-01T00:00:00Z"},
    // Offsets: any two digits of hours and of minutes, unchecked, written with minutes below 60.
    {"TIMESTAMP", "'2024-05-01 10:00:00+23:59'", "2024-05-01T10:00:00+23:59"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+24:00'", "2024-05-01T10:00:00+24:00"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+25:00'", "2024-05-01T10:00:00+25:00"},
    {"TIMESTAMP", "'2024-05-01 10:00:00-25:00'", "2024-05-01T10:00:00-25:00"},
    {"TIMESTAMP", "'2024-05-01 10:00:00-05:60'", "2024-05-01T10:00:00-06:00"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+23:99'", "2024-05-01T10:00:00+24:39"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+99:99'", "2024-05-01T10:00:00+100:39"},
    {"TIMESTAMP", "'2024-05-01 10:00:00-99:99'", "2024-05-01T10:00:00-100:39"},
    {"TIMESTAMP", "'2024-05-01 10:00:00+00:60'", "2024-05-01T10:00:00+01:00"},
    {"TIMESTAMP", "'2024-05-01T10:00:00.25-00:99Z'", "2024-05-01T10:00:00.25-01:39"},
    {"TIMESTAMP", "'0001-01-01 00:00:00+99:99'", "0001-01-01T00:00:00+100:39"},
    {"TIMESTAMP", "'9999-12-31 23:59:59.5-99:99'", "9999-12-31T23:59:59.5-100:39"},
    // Integers in a TIMESTAMP column: seconds up to 10^12 either way, milliseconds beyond.
    {"TIMESTAMP", "1714550400", "2024-05-01T08:00:00Z"},
    {"TIMESTAMP", "1714550400123", "2024-05-01T08:00:00.123Z"},
    {"TIMESTAMP", "0", "1970-01-01T00:00:00Z"},
    {"TIMESTAMP", "-1", "1969-12-31T23:59:59Z"},
    {"TIMESTAMP", "1000000000000", "33658-09-27T01:46:40Z"},
    {"TIMESTAMP", "1000000000001", "2001-09-09T01:46:40.001Z"},
    {"TIMESTAMP", "-1000000000000", "-29719-04-05T22:13:20Z"},
    {"TIMESTAMP", "-1000000000001", "1938-04-24T22:13:19.999Z"},
    {"TIMESTAMP", "9223372036854775807", "292278994-08-17T07:12:55.807Z"},
    {"TIMESTAMP", "-9223372036854775808", "-292275055-05-16T16:47:04.192Z"},
    // Floats and blobs in a time column are not converted.
    {"TIMESTAMP", "1.5", "1.5"},
    {"TIMESTAMP", "X'41'", "A"},
    // The declared type is matched whole, without regard to case.
    {"timestamp", "'2024-05-01 10:00:00'", "2024-05-01T10:00:00Z"},
    {"DateTime", "'2024-05-01 10:00:00+02:00'", "2024-05-01T10:00:00+02:00"},
    {"DATE", "'2024-05-01'", "2024-05-01T00:00:00Z"},
    {"date", "1714550400", "2024-05-01T08:00:00Z"},
    {"TIMESTAMP WITH TIME ZONE", "'2024-05-01 10:00:00'", "2024-05-01 10:00:00"},
    {"TEXT", "'2024-05-01 10:00:00'", "2024-05-01 10:00:00"},
    {"TEXT", "'it''s'", "it's"},
    // Booleans: integers only.
    {"BOOLEAN", "1", "true"},
    {"BOOLEAN", "2", "true"},
    {"BOOLEAN", "0", "false"},
    {"BOOLEAN", "-1", "false"},
    {"boolean", "1", "true"},
    {"BOOLEAN", "'yes'", "yes"},
    {"BOOL", "1", "1"},
    // No declared type: values as stored.
    {"", "42", "42"},
    {"", "-9223372036854775808", "-9223372036854775808"},
    {"", "0.0001", "0.0001"},
    {"", "0.00012345", "0.00012345"},
    {"", "0.00001", "1e-05"},
    {"", "1.5e-05", "1.5e-05"},
    {"", "123456.0", "123456"},
    {"", "123456.7", "123456.7"},
    {"", "1e6", "1e+06"},
    {"", "1234567.0", "1.234567e+06"},
    {"", "0.1", "0.1"},
    {"", "-2.5", "-2.5"},
    {"", "0.0", "0"},
    {"", "1e21", "1e+21"},
    {"", "1e100", "1e+100"},
    {"", "2.5e-300", "2.5e-300"},
    {"", "9e999", "+Inf"},
    {"", "-9e999", "-Inf"},
    {"", "X'00FF41'",
     "\0\xff"
     "A"sv},
    {"", "X''", ""},
    {"", "'a' || char(0) || 'b'", "a\0b"sv},
    {"INTEGER", "7", "7"},
};

// A column has one declared type, so the cases are grouped by type and each group gets a database
// of its own. Both reads of a case go through the same store, one by GetDecisionMetadata and one
// by GetAncestors.
TEST(ColumnTextTest, ValuesComeBackAsText) {
  // Keys compare by exact characters, so "timestamp" and "TIMESTAMP" form separate groups and each
  // spelling really reaches a CREATE TABLE. The pointers refer to the static table and need no
  // ownership.
  std::map<std::string_view, std::vector<const ConversionCase*>> byType;
  for (const auto& c : kConversions) byType[c.declared].push_back(&c);

  for (const auto& [declared, cases] : byType) {
    SCOPED_TRACE(testing::Message() << "declared type \"" << declared << "\"");
    // Created anew in each round, because the table names repeat and only the declared type
    // differs.
    TempDb db;
    db.Exec(
        "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
        "timestamp " +
        std::string(declared) + "); CREATE TABLE edges (source_id " + std::string(declared) + ", target_id TEXT);");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The position within the group is the id. The reading loop below builds the same id from
      // the same index, so both loops must walk the vector in the same order.
      const std::string id = "c" + std::to_string(i);
      // The texts 'null' for role_exposure and tags are valid JSON, so the timestamp is the only
      // thing under test in the row. The edge points at the same id, which lets GetAncestors(id)
      // find exactly this literal as its source.
      db.Exec("INSERT INTO decisions VALUES ('" + id + "', 's', 'active', 'null', 'null', " +
              std::string(cases[i]->literal) + "); INSERT INTO edges VALUES (" + std::string(cases[i]->literal) +
              ", '" + id + "');");
    }
    auto store = NewSQLiteStore(db.Path());
    ASSERT_TRUE(store) << store.error().message;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "literal " << cases[i]->literal);
      const std::string id = "c" + std::to_string(i);
      auto summary = (*store)->GetDecisionMetadata(id);
      ASSERT_TRUE(summary) << summary.error().message;
      // Two layers are unwrapped: the outer result tells whether the call failed, the inner
      // optional whether a row with this id was found.
      ASSERT_TRUE(summary->has_value());
      EXPECT_EQ((*summary)->Timestamp, cases[i]->expected);
      auto ancestors = (*store)->GetAncestors(id);
      ASSERT_TRUE(ancestors) << ancestors.error().message;
      // Comparing the whole vector also proves that there is exactly one ancestor. Building the
      // string from the view keeps embedded NULs, such as the three bytes of "a\0b".
      EXPECT_EQ(*ancestors, std::vector<std::string>{std::string(cases[i]->expected)});
    }
  }
}

// Writes one row per column under test, with NULL in that column and good values in the others, so
// the error can have one cause only. Row d3, for instance, has NULL in role_exposure and must
// report index 3 with that name.
TEST(ColumnTextTest, NullInAnyColumnIsAScanError) {
  // The id column is left out: "WHERE id = ?" never selects a row whose id is NULL.
  const char* columns[] = {"id", "statement", "lifecycle_state", "role_exposure", "tags", "timestamp"};
  TempDb db;
  db.CreateDecisionTables();
  for (int nullColumn = 1; nullColumn < 6; ++nullColumn) {
    // The order must match both the column order of the table and the columns array above, as one
    // index is used for all of them.
    std::string values[6] = {
        "'d" + std::to_string(nullColumn) + "'", "'s'", "'active'", "'{}'", "'[]'", "'2024-05-01'"};
    // Written without quotes, this is an SQL NULL. With quotes it would be a four-letter text, and
    // the scan would succeed.
    values[nullColumn] = "NULL";
    db.Exec("INSERT INTO decisions VALUES (" + values[0] + ", " + values[1] + ", " + values[2] + ", " + values[3] +
            ", " + values[4] + ", " + values[5] + ");");
  }
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  for (int nullColumn = 1; nullColumn < 6; ++nullColumn) {
    SCOPED_TRACE(columns[nullColumn]);
    auto summary = (*store)->GetDecisionMetadata("d" + std::to_string(nullColumn));
    ASSERT_FALSE(summary);
    // The index in the message is the position in the store's result row, so this also pins the
    // order in which the store selects its columns.
    EXPECT_EQ(summary.error().message, "scan error on column index " + std::to_string(nullColumn) + ", name \"" +
                                           columns[nullColumn] + "\": converting NULL to string is unsupported");
  }
}

// A good edge stands beside the NULL one: the call must fail as a whole instead of returning the
// list with just "a" in it.
TEST(ColumnTextTest, NullSourceIdIsAScanError) {
  TempDb db;
  db.CreateDecisionTables();
  db.Exec("INSERT INTO edges VALUES ('a', 'd1'), (NULL, 'd1');");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  auto ancestors = (*store)->GetAncestors("d1");
  ASSERT_FALSE(ancestors);
  EXPECT_EQ(ancestors.error().message,
            "scan error on column index 0, name \"source_id\": converting NULL to string is unsupported");
}

// Records only whether a text is accepted. The parsed values and the full error messages are
// checked through ParseCase further down.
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

// Every text is stored as the tags of its own decision. The role_exposure beside it is the valid
// text "null", so a refusal can only come from the tags.
TEST(ColumnTextTest, TagsAreAStrictJsonArrayOfStrings) {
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
    // This is an EXPECT, so one wrong case does not hide the rest. The message is chosen by a
    // condition because error() may be read only when the result holds no value.
    EXPECT_EQ(summary.has_value(), kTagsCases[i].ok) << (summary ? "" : summary.error().message);
    if (!summary) {
      // Only the prefix is compared here, which shows that the error is attributed to the right
      // column.
      EXPECT_TRUE(summary.error().message.starts_with("invalid tags: ")) << summary.error().message;
    }
  }

  // The first value() unwraps the result and the second the optional. Either one throws when it is
  // empty, which fails the test.
  auto read = [&](std::size_t i) { return (*store)->GetDecisionMetadata("t" + std::to_string(i)).value().value(); };
  // The numbers below are positions in kTagsCases, so a row added before the sixth would shift
  // them. JSON null gives no list at all, while "[]" at position 1 gives a list that is present
  // but empty.
  EXPECT_EQ(read(0).Tags, std::nullopt);
  EXPECT_EQ(read(1).Tags, std::vector<std::string>{});
  EXPECT_EQ(read(2).Tags, (std::vector<std::string>{"a", "b"}));
  // Repeated tags are kept, in their order; the list is not treated as a set.
  EXPECT_EQ(read(4).Tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(read(5).Tags, std::vector<std::string>{"\xc3\xa9"});
}

// Mirrors the tags test with the columns swapped: the tags are the valid text "null", so each
// refusal must name role_exposure.
TEST(ColumnTextTest, RoleExposureIsAStrictJsonObjectOfBooleans) {
  TempDb db;
  db.CreateDecisionTables();
  for (std::size_t i = 0; i < std::size(kRoleCases); ++i) {
    db.InsertDecision("r" + std::to_string(i), "s", "active", kRoleCases[i].text, "null", "2024-05-01");
  }
  // Kept out of the table because its value matters and not just its acceptance: "a" appears
  // twice, first true and then false, and the later value must win.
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
  // The text lists "b" before "a". Both sides are sorted maps, so the order of keys in the text
  // has no effect on the comparison.
  EXPECT_EQ(read("r2").RoleExposure, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  EXPECT_EQ(read("dup").RoleExposure, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
}

// `levels` arrays around `inner`.
std::string NestedArrays(std::size_t levels, std::string_view inner) {
  // For example, two levels around an empty inner text give "[[]]". The brackets balance for any
  // count, so such a text is well-formed JSON and can be refused only for its depth or its element
  // type.
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// The UTF-8 bytes of U+FFFD, the replacement character that stands in parsed text where the input
// had something undecodable.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// The tables count one replacement for each bad byte, not one for each broken sequence: the four
// bytes F4 90 80 80 become Fffd(4), and the cut-off pair E2 82 becomes Fffd(2).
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
  // Shown in failure traces and also used to build the decision id in TablesThroughTheStore, so it
  // must be unique within its table.
  std::string name;
  // An owned string and not a view, because some texts are built at start-up, such as the nested
  // arrays.
  std::string text;
  // Ignored when error is set, which is why the failing rows just write {} here.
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

// A null value counts as false and takes part in the rule that the later key wins, so
// {"a":true,"a":null} ends as false. Error messages quote a whole character where the bytes form
// one: the control character C2 85 appears as both bytes, while the stray E9 in the tags table
// appears alone.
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

// Shared by the direct tests and the one through the store. T is deduced from both arguments, so
// the parser's result type must match the table's exactly. A failed ASSERT leaves only this
// helper, and the caller's loop goes on with the next case.
template <class T>
void ExpectParsed(const Result<T>& got, const ParseCase<T>& c) {
  // An empty error marks a row that must succeed, so a row expecting a failure has to spell out
  // the whole message.
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  } else {
    // Must stop here when a value came back, since the next line reads error().
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
}

// Calls the parser without a database. When a row fails both here and in TablesThroughTheStore,
// the parser is the place to look; when it fails only there, storage or scanning is.
TEST(ColumnTextTest, TagsTableParsed) {
  for (const TagsCase& c : kTagsTable) {
    SCOPED_TRACE(c.name);
    ExpectParsed(ParseTags(c.text), c);
  }
}

// Same split as for the tags: the parser alone, against the table that the store test reads again.
TEST(ColumnTextTest, RolesTableParsed) {
  for (const RolesCase& c : kRolesTable) {
    SCOPED_TRACE(c.name);
    ExpectParsed(ParseRoleExposure(c.text), c);
  }
}

// The same tables through a real database: what the store returns for a decision holding the text,
// or the error of the call.
TEST(ColumnTextTest, TablesThroughTheStore) {
  TempDb db;
  db.CreateDecisionTables();
  // The prefixes keep the two tables apart, as names such as "Null" and "EmptyText" occur in both
  // and share one decisions table. The other JSON column always gets a valid text; a bad
  // role_exposure here would be reported before the tags were looked at.
  for (const TagsCase& c : kTagsTable) db.InsertDecision("tags-" + c.name, "s", "active", "{}", c.text, "2024-05-01");
  for (const RolesCase& c : kRolesTable)
    db.InsertDecision("roles-" + c.name, "s", "active", c.text, "[]", "2024-05-01");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  // One member of the summary the store read, or the store's error.
  const auto read = [&](const std::string& id,
                        auto member) -> Result<std::decay_t<decltype(member(std::declval<DecisionRecordSummary>()))>> {
    auto summary = (*store)->GetDecisionMetadata(id);
    // The error is handed on unchanged, because ExpectParsed compares the complete message.
    if (!summary) return std::unexpected(summary.error());
    // Turns a missing row into an error of its own, so the optional below is not dereferenced
    // empty and the failure names the id.
    if (!summary->has_value()) return Fail("no decision " + id);
    // The lambdas passed as member return copies, so the value outlives the local summary it was
    // taken from.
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
  // The second test covers a text that ends with its first quote, where there is no next character
  // to read.
  if (quote == std::string::npos || quote + 1 >= text.size()) return text;
  const auto c = static_cast<unsigned char>(text[quote + 1]);
  // Left as they are: a closing quote, meaning the string is empty; a backslash, which already
  // begins an escape; control characters, which must stay refused; and bytes above 0x7E, which may
  // belong to a longer UTF-8 sequence.
  if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return text;
  return text.substr(0, quote + 1) + fmt::format("\\u{:04x}", c) + text.substr(quote + 2);
}

// The checks the walk runs on rows it only validates must accept exactly the texts the parsers
// accept, and refuse the others with the same message; and what the parsers read from the plain
// forms (scanned by a shorter path) must be what the full reading gives for the same value spelled
// otherwise. Checked on the tables above, texts in and just outside the plain forms, and many
// random texts from JSON's alphabet.
TEST(ColumnTextTest, ChecksAgreeWithTheParsers) {
  // Tags and role texts go into one list, and each text is run through both parsers. Texts made
  // for one column thus serve as mostly refused input for the other.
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
  // The fixed seed makes every run produce the same texts, so a failure can be repeated.
  std::mt19937 rng(13);
  // Letters that occur more than once are drawn more often: "l" fills three of the 27 places.
  // Besides JSON's punctuation and the letters of its three words there are a backslash, a control
  // character and a byte that is not valid UTF-8 on its own.
  constexpr std::string_view kAlphabet = "[]{}\",: \tabnulltruefalse\\\x01\xe9";
  for (int i = 0; i < 20000; ++i) {
    // Even rounds begin an array and odd rounds an object, each already inside its first string.
    // Without this start most random texts would be refused at their first character and the later
    // checks would see little use.
    std::string text = i % 2 == 0 ? "[\"" : "{\"";
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text.push_back(kAlphabet[rng() % kAlphabet.size()]);
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text));
    const auto tags = ParseTags(text);
    const auto tagsChecked = CheckTags(text);
    // An ASSERT, because the error comparison below reads error() from both results and needs both
    // to have failed.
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
    // Nothing could be respelled, so a second reading would only repeat the first.
    if (escaped == text) continue;
    // Only accepted texts are compared with their respelled form. In a refused text the first
    // quote need not open a proper string, and the message could differ.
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

// A stored time text is written back from its own fields; formatting the instant it names at its
// offset, through the calendar, must give the same text. Checked on random fields in every layout.
TEST(ColumnTextTest, TimeTextsMatchTheCalendar) {
  using namespace std::chrono;
  std::mt19937_64 rng(7);
  // Both ends are included: pick(0, 4) is the remainder of a division by 5. The caller must pass
  // lo no greater than hi.
  const auto pick = [&rng](int lo, int hi) {
    return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
  };
  for (int i = 0; i < 20000; ++i) {
    // The years FormatRfc3339's 64-bit nanoseconds reach, with a day of margin either way.
    const year_month_day date{year{pick(1678, 2261)}, month{static_cast<unsigned>(pick(1, 12))},
                              day{static_cast<unsigned>(pick(1, 31))}};
    // The day is drawn up to 31 for every month, so dates like February 30 turn up. They must be
    // skipped: sys_days would roll them over into the next month, while the stored text is refused
    // and gives the zero time.
    if (!date.ok()) continue;
    const int h = pick(0, 23), mi = pick(0, 59), sec = pick(0, 59);
    const int layout = pick(0, 4);  // date; minute; second; fraction; fraction and offset
    const int fractionDigits = layout >= 3 ? pick(1, 9) : 0;
    // The remainder keeps the number within the digits that will be written. With three digits,
    // 123456789 becomes 789.
    const std::int64_t fraction =
        fractionDigits > 0 ? pick(0, 999'999'999) % static_cast<std::int64_t>(std::pow(10, fractionDigits)) : 0;
    // Both parts run to 99, past any real clock, because stored offsets are not range-checked.
    const int oh = layout == 4 ? pick(0, 99) : 0, om = layout == 4 ? pick(0, 99) : 0;
    const bool negative = pick(0, 1) == 1;
    // The sign applies to the sum of hours and minutes, so -99:99 is -362340 seconds. Without an
    // offset in the layout the sum is 0, and the sign drawn has no effect.
    const int offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);

    std::string text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    const char sep = pick(0, 1) == 0 ? ' ' : 'T';
    if (layout >= 1) text += fmt::format("{}{:02}:{:02}", sep, h, mi);
    if (layout >= 2) text += fmt::format(":{:02}", sec);
    // The padding width is the number of digits, so leading zeros survive: 7 with three digits is
    // written ".007" and not ".7".
    if (layout >= 3) text += fmt::format(".{:0{}}", fraction, fractionDigits);
    if (layout == 4) text += fmt::format("{}{:02}:{:02}", negative ? '-' : '+', oh, om);
    // A single trailing Z is accepted after every layout, even after a bare date or a numeric
    // offset, and changes nothing in the expected text.
    if (pick(0, 3) == 0) text += 'Z';

    std::int64_t nanos = fraction;
    // Scales the written digits to nanoseconds: ".25" is 25 with two digits, multiplied by ten
    // seven times to 250000000.
    for (int d = fractionDigits; d < 9; ++d) nanos *= 10;
    // Fields the layout leaves out count as zero here, although values were drawn for them; the
    // text says nothing about them.
    const auto wall = sys_days(date) + hours(layout >= 1 ? h : 0) + minutes(layout >= 1 ? mi : 0) +
                      seconds(layout >= 2 ? sec : 0) + nanoseconds(nanos);
    // The text gives the local wall time, so the offset is subtracted to get the instant: 10:00 at
    // +02:00 is 08:00 UTC. Formatting at the same offset must lead back to the wall time.
    const std::string want = FormatRfc3339(wall - seconds(offset), offset, true);
    ASSERT_EQ(TimeTextFromStoredText(text), want) << text;
    // The overload that writes into a given string must replace what it holds. A longer leftover
    // would show both appending and a tail that was not cut off.
    std::string reused = "left over from a longer text than any of these";
    TimeTextFromStoredText(text, reused);
    ASSERT_EQ(reused, want) << text;
  }
}

// Texts of the common layout "YYYY-MM-DD hh:mm:ss" take a shorter path than the others; it must
// accept and write exactly what the general reading does. The general reading of the same text
// with a zero fraction added, which the short path does not take, is the reference: random digits
// in every field (most dates and times out of range) and random separators.
TEST(ColumnTextTest, WholeSecondTimesReadAsTheGeneralLayouts) {
  std::mt19937 rng(11);
  constexpr std::string_view kSeparators = "-- T:x";
  // Gives a digit from '0' up to and including hi, so hi must not exceed 9.
  const auto digit = [&rng](int hi) { return static_cast<char>('0' + rng() % static_cast<unsigned>(hi + 1)); };
  int valid = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text = "2024-01-01 00:00:00";
    // Years across leap-year rules, then fields near and past their limits.
    const char* years[] = {"2024", "2023", "2000", "1900", "2100", "0000", "0004", "9999", "1600"};
    // Each year has four characters, which keeps the fixed positions below correct.
    text.replace(0, 4, years[rng() % std::size(years)]);
    // Writes the digits in place, leaving the separators alone. Months run from 00 to 19, days
    // from 00 to 39, hours from 00 to 29, and minutes and seconds from 00 to 69, so each field
    // goes past both its valid and its invalid values or its upper limit.
    text[5] = digit(1), text[6] = digit(9), text[8] = digit(3), text[9] = digit(9);
    text[11] = digit(2), text[12] = digit(9), text[14] = digit(6), text[15] = digit(9);
    text[17] = digit(6), text[18] = digit(9);
    if (rng() % 4 == 0) text[10] = 'T';
    // The index yields 4, 7, 10, 13 or 16, the five separator positions. The replacement may be
    // the right character for that place, so not each of these texts becomes invalid.
    if (rng() % 50 == 0) text[4 + 3 * (rng() % 5)] = kSeparators[rng() % kSeparators.size()];
    if (rng() % 4 == 0) text += 'Z';
    std::string general = text;
    // Position 19 is just behind the seconds and before a possible Z. A zero fraction is dropped
    // on output, so both spellings must give the same text.
    general.insert(19, ".0");
    const std::string want = TimeTextFromStoredText(general);
    ASSERT_EQ(TimeTextFromStoredText(text), want) << text;
    // The year 0001 is not among those drawn, so this text can only mean that the reading was
    // refused.
    if (want != "0001-01-01T00:00:00Z") ++valid;
  }
  // Both outcomes were exercised, not just the zero time.
  EXPECT_GT(valid, 5000);
  // About a quarter of the draws fall within range, so both bounds leave wide room. This one shows
  // that a good share of texts was refused.
  EXPECT_LT(valid, 45000);
}

// The declared types are read once per compilation of a kept statement. When another connection
// rebuilds the tables with other declared types, SQLite compiles the kept statements again by
// itself, and the values must follow the new types at once.
TEST(ColumnTextTest, KeptStatementsFollowChangedDeclaredTypes) {
  TempDb db;
  // Rebuilds both tables through the fixture's connection while the store keeps its own open. The
  // stored values are the same each time, so a difference in what is read can come only from the
  // declared types.
  const auto create = [&db](std::string_view timeType, std::string_view sourceType) {
    db.Exec(
        "DROP TABLE IF EXISTS decisions; DROP TABLE IF EXISTS edges;"
        "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
        "timestamp " +
        std::string(timeType) + "); CREATE TABLE edges (source_id " + std::string(sourceType) +
        ", target_id TEXT);"
        "INSERT INTO decisions VALUES ('d', 's', 'active', 'null', 'null', '2024-05-01 10:00:00');"
        "INSERT INTO edges VALUES (1, 'd');");
  };
  // The tables must exist before the store is opened. The first step then rebuilds them with these
  // same types, which gives a baseline before any type changes.
  create("TIMESTAMP", "BOOLEAN");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  struct Step {
    std::string_view timeType, sourceType, timestamp, source;
  };
  // Each step switches both columns between a type that converts and one that does not: the
  // integer 1 reads as "true" under BOOLEAN and as "1" under INTEGER or no type.
  const Step steps[] = {
      {"TIMESTAMP", "BOOLEAN", "2024-05-01T10:00:00Z", "true"},
      {"TEXT", "INTEGER", "2024-05-01 10:00:00", "1"},
      {"DATETIME", "BOOLEAN", "2024-05-01T10:00:00Z", "true"},
      {"", "", "2024-05-01 10:00:00", "1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "timestamp " << step.timeType << ", source_id " << step.sourceType);
    create(step.timeType, step.sourceType);
    // The first round meets the rebuilt tables with statements compiled for the old ones; the
    // second runs them again with no change in between and must give the same values.
    for (int again = 0; again < 2; ++again) {
      auto summary = (*store)->GetDecisionMetadata("d");
      ASSERT_TRUE(summary) << summary.error().message;
      ASSERT_TRUE(summary->has_value());
      EXPECT_EQ((*summary)->Timestamp, step.timestamp);
      auto ancestors = (*store)->GetAncestors("d");
      ASSERT_TRUE(ancestors) << ancestors.error().message;
      EXPECT_EQ(*ancestors, std::vector<std::string>{std::string(step.source)});
    }
  }
}

TEST(ColumnTextTest, RoleExposureIsParsedBeforeTags) {
  TempDb db;
  db.CreateDecisionTables();
  // Each text would be valid in the other column: "[]" is a list of tags but not a role object,
  // and "{}" the reverse. Both columns are therefore bad, and the single error returned shows
  // which was parsed first.
  db.InsertDecision("both-bad", "s", "active", "[]", "{}", "2024-05-01");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  auto summary = (*store)->GetDecisionMetadata("both-bad");
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().message.starts_with("invalid role_exposure: ")) << summary.error().message;
}

}  // namespace
}  // namespace pellith
