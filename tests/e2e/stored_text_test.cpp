// Rows written by other tools, read through the real service binary on a real SQLite file: bytes
// that are not UTF-8, nulls inside the JSON columns and unusual zone offsets keep their decision
// in every bundle.
#include <gtest/gtest.h>

#include <string>

#include "e2e/service_fixture.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

// S derives from A and B. A has a tag holding a Latin-1 "é" (one byte, not UTF-8); B has a null
// tag element, a null role exposure and a zone offset of +23:99, as a Python tool may write them.
// Another decision's id holds the replacement character that a Latin-1 byte reads as.
class StoredTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.CreateDecisionTables();
    db_.InsertDecision("S", "Start", "active", "null", R"(["architecture"])", "2024-05-01 10:00:00");
    db_.InsertDecision("A", "Latin-1 tag", "pending", R"({"dev":true})", "[\"ops\",\"caf\xe9\"]",
                       "2024-04-01 09:00:00");
    db_.InsertDecision("B", "Python tool", "validated", R"({"sre":null,"dev":true})", R"(["a",null])",
                       "2024-04-02 09:00:00+23:99");
    db_.InsertDecision("dr-\xEF\xBF\xBD", "Replaced id", "active", "null", "null", "2024-05-02");
    // Times as people type them: an hour of one digit, a comma before the fraction.
    db_.InsertDecision("H", "One-digit hour", "active", "null", "null", "2024-05-01 7:30:00");
    db_.InsertDecision("C", "Comma fraction", "active", "null", "null", "2024-05-01 10:00:00,5");
    db_.InsertEdge("A", "S");
    db_.InsertEdge("B", "S");
    auto service = ServiceProcess::Start({.dbPath = db_.Path()});
    ASSERT_TRUE(service) << service.error().message;
    service_.emplace(std::move(*service));
  }

  HttpResponse Bundle(const std::string& request) {
    auto reply = service_->Request("POST", "/decision/bundle", request);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : HttpResponse{};
  }

  TempDb db_;
  std::optional<ServiceProcess> service_;
};

const std::string kRecordA =
    R"({"id":"A","timestamp":"2024-04-01T09:00:00Z","type":"","statement":"Latin-1 tag","lifecycle_state":"pending",)"
    R"("score":0.3,"tags":["ops","caf)"
    "\xEF\xBF\xBD"
    R"("],"role_exposure":{"dev":true}})";
const std::string kRecordB = R"({"id":"B","timestamp":"2024-04-02T09:00:00+24:39","type":"","statement":"Python tool",)"
                             R"("lifecycle_state":"validated","score":0.3,"tags":["a",""],)"
                             R"("role_exposure":{"dev":true,"sre":false}})";

TEST_F(StoredTextTest, BadByteAndNullElementBothInTheBundle) {
  const HttpResponse reply = Bundle(R"({"start_id":"S","max_hops":1,"top_k":10})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("found 3 related decisions through 1-hop traversal"), std::string::npos) << reply.body;
  EXPECT_NE(
      reply.body.find(
          R"({"id":"S","timestamp":"2024-05-01T10:00:00Z","type":"","statement":"Start","lifecycle_state":"active",)"
          R"("score":0.6,"tags":["architecture"]})"),
      std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find(kRecordA), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(kRecordB), std::string::npos) << reply.body;
}

// As the start of a bundle such a decision answers 200, not 500.
TEST_F(StoredTextTest, SuchDecisionsStartBundles) {
  for (const char* id : {"A", "B"}) {
    const HttpResponse reply = Bundle(std::string(R"({"start_id":")") + id + R"(","max_hops":0,"top_k":1})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(id[0] == 'A' ? R"("score":0.6,"tags":["ops","caf)"
                                             "\xEF\xBF\xBD"
                                             R"("])"
                                           : R"("score":0.6,"tags":["a",""])"),
              std::string::npos)
        << reply.body;
  }
}

// A start_id holding a byte that is not UTF-8 looks up the replaced id and echoes it.
TEST_F(StoredTextTest, StartIdWithABadByteFindsTheReplacedId) {
  const HttpResponse reply = Bundle("{\"start_id\":\"dr-\xe9\",\"max_hops\":0,\"top_k\":1}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.rfind("{\"bundle_id\":\"bundle:dr-\xEF\xBF\xBD\",\"start_id\":\"dr-\xEF\xBF\xBD\",", 0), 0u)
      << reply.body;
  EXPECT_NE(reply.body.find("\"statement\":\"Replaced id\""), std::string::npos) << reply.body;
}

TEST_F(StoredTextTest, OneDigitHourAndCommaFractionReadAsMeant) {
  for (const auto& [id, timestamp] :
       {std::pair{"H", "2024-05-01T07:30:00Z"}, std::pair{"C", "2024-05-01T10:00:00.5Z"}}) {
    const HttpResponse reply = Bundle(std::string(R"({"start_id":")") + id + R"(","max_hops":0,"top_k":1})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(std::string(R"("timestamp":")") + timestamp + "\""), std::string::npos) << reply.body;
  }
}

// A decoding error shows the offending byte escaped in its one-line plain-text answer.
TEST_F(StoredTextTest, DecodingErrorShowsABadByteEscaped) {
  const HttpResponse reply = Bundle("{\"start_id\":\"S\"\xe9}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "invalid character '\\xe9' after object key:value pair\n");
}

}  // namespace
}  // namespace pellith::test
