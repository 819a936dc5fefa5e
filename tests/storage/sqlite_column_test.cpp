// How stored values come out of the store as text, checked through real SQLite files: one database
// per declared type, the value stored both as a decision's timestamp and as an edge's source_id.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sqlite.h"
#include "support/sqlite_fixture.h"

namespace pellith {
namespace {

using namespace std::string_view_literals;
using test::TempDb;

// One row of the table below. The first two fields are pasted into SQL as they stand, and the
// third is compared byte for byte.
struct ConversionCase {
  // An empty string leaves the column without any declared type, and several words, as in
  // TIMESTAMP WITH TIME ZONE, form one type.
  std::string_view declared;  // declared type of the column holding the value
  // Text needs its own single quotes here. Expressions work too: 'a' || char(0) || 'b' stores
  // three characters with a NUL in the middle.
  std::string_view literal;   // SQL literal stored
  // Values with an embedded NUL need the sv suffix. A plain literal would be measured up to its
  // first NUL, turning "a\0b" into "a".
  std::string_view expected;  // text the store gives back
};

// Some results worth tracing: an offset of 99:99 is 99 * 60 + 99 = 6039 minutes, written 100:39.
// The integer -1000000000001 is milliseconds and rounds down to second -1000000001 plus 999 ms,
// hence the .999. Fractions are cut, not rounded, after nine digits and lose trailing zeros. One
// final Z is accepted even after an offset, but two are not. Floats switch to exponent form below
// 0.0001 and from 1e6 up, so 123456.0 gives 123456 and 1e6 gives 1e+06.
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

// Sorts the table by declared type, fills one database per type, then opens a store on it and
// reads each value back by two routes, GetDecisionMetadata and GetAncestors. Both must give the
// same text, so the conversion may not depend on the query or the column name.
TEST(SQLiteColumnTest, ValuesComeBackAsText) {
  // Keys compare exactly, so "TIMESTAMP" and "timestamp" get databases of their own and the
  // case-insensitive match is really exercised.
  std::map<std::string_view, std::vector<const ConversionCase*>> byType;
  // The loop variable must stay a reference: the stored pointers then point into the static table,
  // not at a copy that dies with each pass.
  for (const auto& c : kConversions) byType[c.declared].push_back(&c);

  for (const auto& [declared, cases] : byType) {
    SCOPED_TRACE(testing::Message() << "declared type \"" << declared << "\"");
    // A new database for each type, because the plain CREATE TABLE statements below would fail on
    // tables that already exist.
    TempDb db;
    // Only timestamp and source_id take the type under test. The other columns stay TEXT, so a
    // failure can be traced to the varied type.
    db.Exec(
        "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
        "timestamp " +
        std::string(declared) + "); CREATE TABLE edges (source_id " + std::string(declared) + ", target_id TEXT);");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string id = "c" + std::to_string(i);
      // 'null' in quotes is four characters of text, not SQL NULL, which would make the read fail.
      // The edge runs from the tested value to this row's id, so each id has exactly one ancestor.
      db.Exec("INSERT INTO decisions VALUES ('" + id + "', 's', 'active', 'null', 'null', " +
              std::string(cases[i]->literal) + "); INSERT INTO edges VALUES (" + std::string(cases[i]->literal) +
              ", '" + id + "');");
    }
    // Declared after db, so the store is destroyed before the database it reads, also when an
    // ASSERT leaves early.
    auto store = NewSQLiteStore(db.Path());
    ASSERT_TRUE(store) << store.error().message;
    // The index rebuilds the same ids as the insert loop, "c0" for the first case of the type, so
    // both loops must walk the cases in the same order.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "literal " << cases[i]->literal);
      const std::string id = "c" + std::to_string(i);
      auto summary = (*store)->GetDecisionMetadata(id);
      // A failed ASSERT ends the whole test, including the types not yet reached, while a wrong
      // value under EXPECT lets the remaining cases run.
      ASSERT_TRUE(summary) << summary.error().message;
      // The result has two layers: the outer one reports an error, the inner one whether a
      // decision was returned at all.
      ASSERT_TRUE(summary->has_value());
      EXPECT_EQ((*summary)->Timestamp, cases[i]->expected);
      auto ancestors = (*store)->GetAncestors(id);
      ASSERT_TRUE(ancestors) << ancestors.error().message;
      // Comparing whole vectors also catches missing or extra ancestors. Building the string from
      // the view keeps its length, so X'00FF41' is compared as three bytes.
      EXPECT_EQ(*ancestors, std::vector<std::string>{std::string(cases[i]->expected)});
    }
  }
}

// Stores one row per column, "d1" to "d5", where row n has NULL in column n and valid values
// elsewhere. Reading row n must then fail and name that column.
TEST(SQLiteColumnTest, NullInAnyColumnIsAScanError) {
  // The id column is left out: "WHERE id = ?" never selects a row whose id is NULL.
  const char* columns[] = {"id", "statement", "lifecycle_state", "role_exposure", "tags", "timestamp"};
  TempDb db;
  db.CreateDecisionTables();
  for (int nullColumn = 1; nullColumn < 6; ++nullColumn) {
    // The values are inserted by position, so their order must match both the columns array and
    // the table. For nullColumn 5 the row becomes ('d5', 's', 'active', '{}', '[]', NULL).
    std::string values[6] = {
        "'d" + std::to_string(nullColumn) + "'", "'s'", "'active'", "'{}'", "'[]'", "'2024-05-01'"};
    // Replaces the quotes along with the text. Left inside quotes it would be the ordinary string
    // 'NULL' and no error would arise.
    values[nullColumn] = "NULL";
    db.Exec("INSERT INTO decisions VALUES (" + values[0] + ", " + values[1] + ", " + values[2] + ", " + values[3] +
            ", " + values[4] + ", " + values[5] + ");");
  }
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  for (int nullColumn = 1; nullColumn < 6; ++nullColumn) {
    SCOPED_TRACE(columns[nullColumn]);
    auto summary = (*store)->GetDecisionMetadata("d" + std::to_string(nullColumn));
    // A NULL must neither turn into an empty string nor pass for a decision that was not found:
    // the whole lookup fails.
    ASSERT_FALSE(summary);
    // The index counts from zero in the order of the query's result, so row "d5" must report index
    // 5 and the name "timestamp".
    EXPECT_EQ(summary.error().message, "scan error on column index " + std::to_string(nullColumn) + ", name \"" +
                                           columns[nullColumn] + "\": converting NULL to string is unsupported");
  }
}

// One NULL among the edges fails the whole call, so a caller is not handed a shortened list of
// ancestors.
TEST(SQLiteColumnTest, NullSourceIdIsAScanError) {
  TempDb db;
  db.CreateDecisionTables();
  // The readable edge from 'a' shares the target 'd1', which shows that a good row beside the NULL
  // does not rescue the result.
  db.Exec("INSERT INTO edges VALUES ('a', 'd1'), (NULL, 'd1');");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  auto ancestors = (*store)->GetAncestors("d1");
  ASSERT_FALSE(ancestors);
  EXPECT_EQ(ancestors.error().message,
            "scan error on column index 0, name \"source_id\": converting NULL to string is unsupported");
}

// The declared types are read once per compilation of a kept statement. When another connection
// rebuilds the tables with other declared types, SQLite compiles the kept statements again by
// itself, and the values must follow the new types at once.
TEST(SQLiteColumnTest, KeptStatementsFollowChangedDeclaredTypes) {
  TempDb db;
  // Rebuilds both tables through the fixture with the same two rows each time. Only the declared
  // types differ, so any change in the text read back comes from them.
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
  // Uses the same types as the first step, so that step checks a rebuild that changes nothing in
  // the declarations.
  create("TIMESTAMP", "BOOLEAN");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  struct Step {
    std::string_view timeType, sourceType, timestamp, source;
  };
  // Alternates between converting and plain types, so stale types show up in both directions. With
  // the first step's types still in force, the second would give "true" instead of "1".
  const Step steps[] = {
      {"TIMESTAMP", "BOOLEAN", "2024-05-01T10:00:00Z", "true"},
      {"TEXT", "INTEGER", "2024-05-01 10:00:00", "1"},
      {"DATETIME", "BOOLEAN", "2024-05-01T10:00:00Z", "true"},
      {"", "", "2024-05-01 10:00:00", "1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "timestamp " << step.timeType << ", source_id " << step.sourceType);
    // Runs while the store is open and, from the second step on, has already read these tables.
    // Opening a new store here would defeat the test.
    create(step.timeType, step.sourceType);
    // The first round meets the changed schema. The second reads again with no change in between,
    // so the types picked up must also hold when the statements are simply reused.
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

}  // namespace
}  // namespace pellith
