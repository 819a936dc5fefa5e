/*
 * Checks how a store path with optional "?key=value" options becomes the name SQLite opens, which
 * file is watched for replacement, and how later connections reopen it. Two tables drive the
 * string rules through SqliteOpenName and SqliteTargetFor without touching the disk. The later
 * tests open temporary databases through NewSQLiteStore, to show that a translated name reaches
 * the intended file and that a refused one creates nothing.
 */
#include "storage/sqlite_path.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/sqlite.h"
#include "support/sqlite_fixture.h"

namespace pellith {
namespace {

using test::TempDb;
using ::testing::HasSubstr;

struct PathCase {
  std::string_view path;
  std::string_view openName;
};

const PathCase kTranslated[] = {
    {"/var/lib/pellith.db", "/var/lib/pellith.db"},
    {"relative.db", "relative.db"},
    {"/tmp/a b#c%d&e=f.db", "/tmp/a b#c%d&e=f.db"},
    {"file:/tmp/x.db?mode=ro&vfs=unix-none", "file:/tmp/x.db?mode=ro&vfs=unix-none"},
    {"file:relative.db", "file:relative.db"},
    {"?odd-name.db", "?odd-name.db"},
    {"/tmp/x.db?", "file:///tmp/x.db"},
    {"/tmp/x.db?mode=ro", "file:///tmp/x.db?mode=ro"},
    {"/tmp/a b#c%d.db?mode=rw&cache=shared", "file:///tmp/a%20b%23c%25d.db?mode=rw&cache=shared"},
    {"rel dir/x:y.db?immutable=true", "file:rel%20dir/x%3Ay.db?immutable=1"},
    {"x?immutable=0&mode=rwc", "file:x?immutable=0&mode=rwc"},
    {"//server/x.db?mode=ro", "file:////server/x.db?mode=ro"},
    {"/tmp/x.db?mode=%72o", "file:///tmp/x.db?mode=ro"},
    {"/tmp/x.db?&&mode=ro&", "file:///tmp/x.db?mode=ro"},
    {"/tmp/\xc3\xa9.db?mode=ro", "file:///tmp/%C3%A9.db?mode=ro"},
    {"FILE:/tmp/x.db", "FILE:/tmp/x.db"},
};

TEST(SqlitePathTest, TranslatesPathsToOpenNames) {
  for (const auto& c : kTranslated) {
    SCOPED_TRACE(c.path);
    auto name = SqliteOpenName(c.path);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a name.
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, c.openName);
  }
}

struct TargetCase {
  std::string_view path;
  std::string_view watchedFile;   // empty: a replacement is not followed
  std::string_view existingName;  // how later connections open it
};

// For a watched file, mode=rwc becomes mode=rw in existingName, so a later connection cannot
// create a missing file; other options keep their value and place. Only the option is rewritten,
// not the same text in a file name, as "/tmp/mode=rwc.db" shows. Unwatched targets keep their open
// name, mode=rwc included.
const TargetCase kTargets[] = {
    {"/var/lib/pellith.db", "/var/lib/pellith.db", "/var/lib/pellith.db"},
    {"relative.db", "relative.db", "relative.db"},
    {"/tmp/a b#c.db?mode=rwc&immutable=1", "/tmp/a b#c.db", "file:///tmp/a%20b%23c.db?mode=rw&immutable=1"},
    {"/tmp/x.db?immutable=0&mode=rwc", "/tmp/x.db", "file:///tmp/x.db?immutable=0&mode=rw"},
    {"/tmp/x.db?mode=ro", "/tmp/x.db", "file:///tmp/x.db?mode=ro"},
    {"/tmp/x.db?cache=private", "/tmp/x.db", "file:///tmp/x.db?cache=private"},
    {"/tmp/x.db?", "/tmp/x.db", "file:///tmp/x.db"},
    {"/tmp/mode=rwc.db?mode=ro", "/tmp/mode=rwc.db", "file:///tmp/mode%3Drwc.db?mode=ro"},
    {"/tmp/x.db?cache=shared", "", "file:///tmp/x.db?cache=shared"},
    {"/tmp/x.db?mode=rwc&cache=shared", "", "file:///tmp/x.db?mode=rwc&cache=shared"},
    {"file:/tmp/x.db", "", "file:/tmp/x.db"},
    {"file:/tmp/x.db?mode=rwc", "", "file:/tmp/x.db?mode=rwc"},
    {":memory:", "", ":memory:"},
    {":memory:?mode=rw", ":memory:", "file:%3Amemory%3A?mode=rw"},  // a file of that name
    {"", "", ""},
};

TEST(SqlitePathTest, TargetsSayWhichFileIsWatchedAndHowItIsReopened) {
  for (const auto& c : kTargets) {
    SCOPED_TRACE(c.path);
    auto target = SqliteTargetFor(c.path);
    ASSERT_TRUE(target) << target.error().message;
    // Comparing with SqliteOpenName itself keeps the two functions in agreement without a third
    // column in the table.
    EXPECT_EQ(target->openName, SqliteOpenName(c.path).value());
    EXPECT_EQ(target->watchedFile, c.watchedFile);
    EXPECT_EQ(target->existingName, c.existingName);
  }
  EXPECT_FALSE(SqliteTargetFor("/tmp/x.db?mode=bogus"));
}

TEST(SqlitePathTest, RejectsMalformedOrUnknownOptions) {
  // Covers broken escapes, unknown keys or values, a missing "=", and a repeated key. Values are
  // case-sensitive, and ";" separates nothing, so "ro;cache=shared" is one bad value. vfs is
  // refused here although a "file:" URI may carry it.
  const std::string_view bad[] = {
      "/tmp/x.db?mode=%zz",
      "/tmp/x.db?mode=ro%2",
      "/tmp/x.db?mode=%",
      "/tmp/x.db?%6=ro",
      "/tmp/x.db?mode=xx",
      "/tmp/x.db?mode=RO",
      "/tmp/x.db?mode=memory",
      "/tmp/x.db?mode",
      "/tmp/x.db?bogus=1",
      "/tmp/x.db?vfs=unix-none",
      "/tmp/x.db?_busy_timeout=100",
      "/tmp/x.db?mode=ro&mode=rw",
      "/tmp/x.db?mode=ro;cache=shared",
      "/tmp/x.db?cache=shared&immutable=maybe",
      "/tmp/x.db?=ro",
  };
  for (const auto path : bad) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(SqliteOpenName(path));
  }
  // The explicit lengths keep the bytes after the NUL in the view. SQLite takes a C string, so it
  // would stop at the NUL and open "/tmp/x".
  EXPECT_FALSE(SqliteOpenName(std::string_view("/tmp/x\0y.db", 11)));
  EXPECT_FALSE(SqliteOpenName(std::string_view("file:/tmp/x\0y.db", 16)));
}

// Names that mean something in a URI open exactly the file they name.
TEST(SqlitePathTest, PlainPathsOpenTheFileTheyName) {
  // In a URI, "#" would end the path and "%41" would decode to "A".
  for (const char* fileName : {"we ird #1 %41%zz.db", "a&b=c;d.db", "file name.db"}) {
    SCOPED_TRACE(fileName);
    TempDb db(fileName);
    db.CreateDecisionTables();
    db.InsertDecision("dr-1", "found", "active", "null", "null", "2024-05-01");

    auto store = NewSQLiteStore(db.Path());
    ASSERT_TRUE(store) << store.error().message;
    auto summary = (*store)->GetDecisionMetadata("dr-1");
    // The outer result fails when the query fails; the inner one is empty when no row matches.
    ASSERT_TRUE(summary && summary->has_value()) << (summary ? "not found" : summary.error().message);
    EXPECT_EQ((*summary)->Statement, "found");

    // With options, the same name is still that file.
    auto withOptions = NewSQLiteStore(db.Path() + "?mode=ro&cache=private");
    ASSERT_TRUE(withOptions) << withOptions.error().message;
    summary = (*withOptions)->GetDecisionMetadata("dr-1");
    ASSERT_TRUE(summary && summary->has_value()) << (summary ? "not found" : summary.error().message);

    // A misread name could have created a second file, since the first open uses the default mode.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(db.Dir())) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{fileName});
  }
}

TEST(SqlitePathTest, OptionsAndUrisReachSqlite) {
  TempDb db;
  db.CreateDecisionTables();
  db.InsertDecision("dr-1", "found", "active", "null", "null", "2024-05-01");

  for (const std::string& path : {db.Path() + "?mode=ro", db.Path() + "?immutable=1", "file:" + db.Path() + "?mode=ro",
                                  "file://" + db.Path(), db.Path() + "?cache=shared&mode=rw"}) {
    SCOPED_TRACE(path);
    auto store = NewSQLiteStore(path);
    ASSERT_TRUE(store) << store.error().message;
    auto summary = (*store)->GetDecisionMetadata("dr-1");
    ASSERT_TRUE(summary && summary->has_value()) << (summary ? "not found" : summary.error().message);
  }

  // mode=ro and mode=rw do not create a missing file; the default does.
  const std::string missing = db.Dir() + "/missing.db";
  for (const char* mode : {"ro", "rw"}) {
    SCOPED_TRACE(mode);
    auto store = NewSQLiteStore(missing + "?mode=" + mode);
    ASSERT_FALSE(store);
    EXPECT_THAT(store.error().message, HasSubstr("unable to open database file"));
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  // This must follow the loop: once the file exists, ro and rw would open it.
  auto created = NewSQLiteStore(missing + "?mode=rwc");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(std::filesystem::exists(missing));
}

TEST(SqlitePathTest, BadOptionListFailsTheOpen) {
  TempDb db;
  // Repeating an option is refused even when both values agree.
  for (const std::string& path : {db.Path() + "?mode=%zz", db.Path() + "?nolock=1", db.Path() + "?mode=ro&mode=ro"}) {
    SCOPED_TRACE(path);
    auto store = NewSQLiteStore(path);
    ASSERT_FALSE(store);
    EXPECT_FALSE(store.error().message.empty());
  }
  // The database file did not exist beforehand, so an empty directory shows the options were
  // refused before anything was created.
  EXPECT_TRUE(std::filesystem::is_empty(db.Dir()));
}

}  // namespace
}  // namespace pellith
