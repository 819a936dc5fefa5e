// docs/schema.sql loaded the way its header says (sqlite3 new.db < docs/schema.sql), filled with
// rows of the shapes it describes, and served by the real service binary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

// One decision of the start's first hop: a timestamp as stored (an SQL literal, so integers stay
// integers) and what the bundle must show for it, per the comments of the schema.
struct TimestampCase {
  const char* id;
  // The literal goes into the INSERT as it stands, so the text forms carry their own single quotes
  // and the two integer forms have none.
  const char* storedLiteral;
  const char* served;
};

const std::vector<TimestampCase> kTimestamps = {
    {"t-space", "'2024-05-01 10:00:00'", "2024-05-01T10:00:00Z"},
    {"t-zulu", "'2024-05-01T10:00:00Z'", "2024-05-01T10:00:00Z"},
    {"t-offset", "'2024-05-01 10:00:00.25+02:00'", "2024-05-01T10:00:00.25+02:00"},
    {"t-minute", "'2024-05-01 10:00'", "2024-05-01T10:00:00Z"},
    {"t-date", "'2024-05-01'", "2024-05-01T00:00:00Z"},
    {"t-garbage", "'next tuesday'", "0001-01-01T00:00:00Z"},
    {"t-seconds", "1714557600", "2024-05-01T10:00:00Z"},
    {"t-millis", "1714557600123", "2024-05-01T10:00:00.123Z"},
};

// Loads the schema into a new database for each test. A test adds its rows first and then starts a
// service on the same path if it needs one.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With sh -c the words after the script become $0 and $1, so both paths reach the shell as
    // quoted arguments and spaces in them do no harm.
    auto load = ChildProcess::Spawn({"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", db_.Path(), PELLITH_SCHEMA_SQL});
    ASSERT_TRUE(load) << load.error().message;
    ASSERT_EQ(load->WaitExit(30s), 0) << load->StderrText();
    // Exit code 0 is not enough: anything printed on standard error, even a warning, fails the
    // load too. A fatal failure here keeps the test body from running.
    ASSERT_EQ(load->StderrText(), "");
  }

  // Gives null when the request itself failed, the plain body as a JSON string when another status
  // than 200 is expected, and otherwise the parsed body. ASSERT_ macros cannot be used in a
  // function that returns a value, so callers check the type of the result before reading it.
  nlohmann::json Bundle(const ServiceProcess& service, const std::string& startID, int expectedStatus = 200) {
    // The id is pasted in unescaped, so it must not hold quotes or backslashes. One hop reaches
    // the direct ancestors, and a top_k of 50 leaves room for all the rows these tests insert.
    auto reply = service.Request("POST", "/decision/bundle",
                                 R"({"start_id":")" + startID + R"(","role":"architect","max_hops":1,"top_k":50})");
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, expectedStatus) << reply->body;
    if (expectedStatus != 200) return reply->body;
    // With exceptions off, a body that is not JSON gives a discarded value, which fails the
    // caller's is_object() check instead of throwing.
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

  // The service is a local of the test body, so it has ended before this member is destroyed.
  TempDb db_{"new.db"};
};

TEST_F(SchemaTest, ServesABundleWithEveryDocumentedTimestampForm) {
  db_.Exec(R"(INSERT INTO decisions VALUES ('start', 'Adopt the schema', 'active',
              '{"architect":true,"sre":false}', '["architecture","policy"]', '2024-06-01 12:00:00'))");
  for (const auto& c : kTimestamps) {
    // 'null' is the JSON text null, not an SQL NULL, which the schema refuses.
    db_.Exec(std::string("INSERT INTO decisions VALUES ('") + c.id + "', 'Decision " + c.id +
             "', 'completed', 'null', '[\"requirement\"]', " + c.storedLiteral + ")");
    db_.InsertEdge(c.id, "start");
  }
  auto service = ServiceProcess::Start({.dbPath = db_.Path()});
  ASSERT_TRUE(service) << service.error().message;

  const nlohmann::json bundle = Bundle(*service, "start");
  ASSERT_TRUE(bundle.is_object());
  ASSERT_TRUE(bundle["timeline"].is_array());
  std::map<std::string, nlohmann::json> byID;
  // Keyed by id, so the checks below do not depend on the order of the timeline.
  for (const auto& d : bundle["timeline"]) byID[d["id"].get<std::string>()] = d;
  // Eight ancestors and the start itself make nine entries.
  ASSERT_EQ(byID.size(), kTimestamps.size() + 1) << bundle.dump();

  const auto& start = byID["start"];
  EXPECT_EQ(start["timestamp"], nlohmann::json("2024-06-01T12:00:00Z"));
  // nlohmann reads a brace list as an object only when each element is a pair led by a string, so
  // this expected value is an array and the next one an object.
  EXPECT_EQ(start["tags"], nlohmann::json({"architecture", "policy"}));
  EXPECT_EQ(start["role_exposure"], nlohmann::json({{"architect", true}, {"sre", false}}));
  for (const auto& c : kTimestamps) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(byID.contains(c.id));
    EXPECT_EQ(byID[c.id]["timestamp"], nlohmann::json(c.served)) << "stored as " << c.storedLiteral;
    // 'null' in role_exposure leaves the key out.
    EXPECT_FALSE(byID[c.id].contains("role_exposure"));
  }
  // source_id is the ancestor: the edges led from the start to every decision of the table.
  EXPECT_EQ(bundle["summary"], "Decision bundle for start, found " + std::to_string(kTimestamps.size() + 1) +
                                   " related decisions through 1-hop traversal.");
}

// What the comments promise about rows the service cannot read, and what NOT NULL keeps out.
TEST_F(SchemaTest, RowsOfAnotherShapeAreUnreadableAndNullIsRefused) {
  db_.Exec(R"(INSERT INTO decisions VALUES ('start', 'Start', 'active', 'null', 'null', '2024-06-01'))");
  // The control row: its empty object and empty list are readable, so it must stay in the bundle
  // beside the start.
  db_.Exec(R"(INSERT INTO decisions VALUES ('good', 'Good', 'active', '{}', '[]', '2024-06-01'))");
  // Valid JSON of the wrong type: a bare string where a list is expected.
  db_.Exec(R"(INSERT INTO decisions VALUES ('tags-string', 'Bad', 'active', 'null', '"policy"', '2024-06-01'))");
  // Here the object is right but its value is a number, not a boolean.
  db_.Exec(R"(INSERT INTO decisions VALUES ('roles-number', 'Bad', 'active', '{"sre":1}', 'null', '2024-06-01'))");
  db_.Exec(R"(INSERT INTO decisions VALUES ('tags-empty', 'Bad', 'active', 'null', '', '2024-06-01'))");
  for (const char* ancestor : {"good", "tags-string", "roles-number", "tags-empty"}) db_.InsertEdge(ancestor, "start");
  for (const char* column : {"id", "statement", "lifecycle_state", "role_exposure", "tags", "timestamp"}) {
    SCOPED_TRACE(column);
    // Built anew on each pass, so exactly one column is NULL and the refusal can be put down to
    // that column.
    std::map<std::string, std::string> values = {
        {"id", "'n'"},      {"statement", "'s'"},         {"lifecycle_state", "'active'"}, {"role_exposure", "'null'"},
        {"tags", "'null'"}, {"timestamp", "'2024-06-01'"}};
    values[column] = "NULL";
    const auto inserted = db_.TryExec("INSERT INTO decisions VALUES (" + values["id"] + ", " + values["statement"] +
                                      ", " + values["lifecycle_state"] + ", " + values["role_exposure"] + ", " +
                                      values["tags"] + ", " + values["timestamp"] + ")");
    // Fatal, because the next line reads error(), which exists only after a refusal.
    ASSERT_FALSE(inserted);
    EXPECT_NE(inserted.error().message.find("NOT NULL"), std::string::npos) << inserted.error().message;
  }
  EXPECT_FALSE(db_.TryExec("INSERT INTO edges VALUES (NULL, 'start')"));

  auto service = ServiceProcess::Start({.dbPath = db_.Path()});
  ASSERT_TRUE(service) << service.error().message;
  const nlohmann::json bundle = Bundle(*service, "start");
  ASSERT_TRUE(bundle.is_object());
  std::vector<std::string> ids;
  for (const auto& d : bundle["timeline"]) ids.push_back(d["id"].get<std::string>());
  // Compares order and count as well, so a repeated entry would also fail.
  EXPECT_EQ(ids, (std::vector<std::string>{"start", "good"})) << "unreadable ancestors are left out of the walk";
  for (const char* unreadable : {"tags-string", "roles-number", "tags-empty"}) {
    // The rows that were skipped as ancestors fail the whole request when they are the start.
    const nlohmann::json answer = Bundle(*service, unreadable, 500);
    // The type is tested first because get<std::string>() throws on anything but a string, such as
    // the null of a failed request.
    EXPECT_TRUE(answer.is_string() && answer.get<std::string>().starts_with("Failed to get start node: "))
        << unreadable << ": " << answer;
  }
}

// Every step of a walk asks for a decision's ancestors; the schema's index must serve that query.
TEST_F(SchemaTest, AncestorLookupUsesTheIndex) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_.Path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Declared before the plan, so the statement is finalised before its connection is closed.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  sqlite3_stmt* stmt = nullptr;
  // EXPLAIN QUERY PLAN describes the SELECT without running it, so the parameter can stay unbound
  // and the table empty.
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "EXPLAIN QUERY PLAN SELECT source_id FROM edges WHERE target_id = ?", -1,
                               &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.get());
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> plan(stmt, sqlite3_finalize);
  std::string details;
  while (sqlite3_step(plan.get()) == SQLITE_ROW) {
    // Column 3 of a query plan row holds its readable detail text.
    details += reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3));
    details += "\n";
  }
  // A full scan would read "SCAN" without an index. The match needs this index name and an index
  // that does not cover the query: with source_id added to it, SQLite would report "USING COVERING
  // INDEX" and this check would fail.
  EXPECT_NE(details.find("USING INDEX edges_target_id"), std::string::npos) << details;
}

}  // namespace
}  // namespace pellith::test
