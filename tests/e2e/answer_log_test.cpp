// The log an operator reads, through the real binary: one line for every answer of 400, 404, 413,
// 500 and 503 with the status, the operation id where there is one and the reason (the store's own
// for a 500); and PELLITH_LOG_LEVEL=warn, which keeps those and drops every per-bundle line.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

class AnswerLogTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_.CreateDecisionTables(true);
    db_.InsertDecision("S", "Start", "active", "null", "null", "2024-05-01 10:00:00");
    db_.Exec("INSERT INTO decisions VALUES ('N', NULL, 'active', 'null', '[]', '2024-01-01 10:00:00');");
  }
  TempDb db_;
};

// The answers' lines with their operation ids replaced by <id>; every other line as it is.
std::vector<std::string> Normalised(const std::vector<std::string>& messages) {
  static const std::regex kId(R"(bundle-\d+)");
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(std::regex_replace(m, kId, "<id>"));
  return out;
}

TEST_P(AnswerLogTest, EveryFailedAnswerHasItsLine) {
  const bool warnOnly = GetParam();
  EnvChanges env = {{"PELLITH_MAX_BODY_BYTES", "100"}};
  if (warnOnly) env.emplace_back("PELLITH_LOG_LEVEL", "warn");
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .extraEnv = env});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Request("POST", "/decision/bundle", R"({"start_id":"S"})")->status, 200);
  EXPECT_EQ(service->Request("POST", "/decision/bundle", "{")->status, 400);
  EXPECT_EQ(service->Request("POST", "/decision/bundle", R"({"start_id":"missing"})")->status, 404);
  EXPECT_EQ(service->Request("POST", "/decision/bundle", R"({"start_id":"N"})")->status, 500);
  EXPECT_EQ(service->Request("GET", "/no/such/path")->status, 404);
  EXPECT_EQ(service->Request("POST", "/decision/bundle", std::string(200, ' '))->status, 413);
  EXPECT_EQ(service->Request("GET", "/decision/bundle")->status, 405);
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  ASSERT_EQ(service->Process().WaitExit(10s), 0);

  std::vector<std::string> answered;
  std::size_t perBundle = 0;
  for (const auto& m : Normalised(service->LogMessages())) {
    if (m.starts_with("⚠️ Answered ")) answered.push_back(m);
    if (m.starts_with("📊 ") || m.starts_with("🔄 Updated") || m.starts_with("✅ Completed")) ++perBundle;
  }
  EXPECT_EQ(answered, (std::vector<std::string>{
                          "⚠️ Answered 400: unexpected end of JSON input",
                          "⚠️ Answered 404 to <id>: Start node not found",
                          "⚠️ Answered 500 to <id>: Failed to get start node: scan error on column index 1, "
                          "name \"statement\": converting NULL to string is unsupported",
                          "⚠️ Answered 404: no route for GET /no/such/path",
                          "⚠️ Answered 413: request body larger than 100 bytes",
                      }))
      << service->Process().StderrText();
  if (warnOnly) {
    EXPECT_EQ(perBundle, 0u) << service->Process().StderrText();
    // The start's lines about the bus are kept when they say something failed.
    const auto messages = service->LogMessages();
    EXPECT_EQ(messages.front().rfind("⚠️ Failed to connect to TAMBERLO: ", 0), 0u) << messages.front();
    for (const auto& m : messages) EXPECT_TRUE(m.starts_with("⚠️") || m.starts_with("🔌")) << m;
  } else {
    EXPECT_EQ(perBundle, 3u * 5u - 2u * 2u) << service->Process().StderrText();  // 200: five lines, 404 and 500: three
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, AnswerLogTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Warn" : "Info"; });

}  // namespace
}  // namespace pellith::test
