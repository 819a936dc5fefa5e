// PELLITH_MAX_BODY_BYTES: the largest request body the service reads, and start-up refusing a bad
// value.
#include <gtest/gtest.h>

#include <string>

#include "e2e/service_fixture.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

// Each bad value gets its own fixture and a database with its tables in place, so the limit
// setting is the only thing that can stop start-up.
class BodyLimitSetting : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { db_.CreateDecisionTables(); }
  TempDb db_;
};

TEST_P(BodyLimitSetting, BadValueExitsOneBeforeAnythingElse) {
  const std::string value = GetParam();
  // The process is expected to exit rather than serve, so the start must not wait for it to begin
  // serving.
  auto service = ServiceProcess::Start(
      {.dbPath = db_.Path(), .extraEnv = {{"PELLITH_MAX_BODY_BYTES", value}}, .waitUntilServing = false});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().WaitExit(10s), 1);
  EXPECT_EQ(service->Process().StdoutText(), "");
  const auto messages = service->LogMessages();
  // Exactly one message shows that nothing was logged before the refusal, and the assert guards
  // the index below.
  ASSERT_EQ(messages.size(), 1u) << service->Process().StderrText();
  EXPECT_EQ(messages[0], "Invalid PELLITH_MAX_BODY_BYTES \"" + value + "\": want a whole number of bytes from 1");
}

// The values cover non-numbers, zero, signs, surrounding spaces, an exponent, a unit suffix and
// 2^64, one more than an unsigned 64-bit integer holds.
INSTANTIATE_TEST_SUITE_P(Values, BodyLimitSetting,
                         ::testing::Values("abc", "0", "-1", "+5", " 5", "5 ", "1e6", "1048576k",
                                           "18446744073709551616"));

TEST(BodyLimit, SetLimitIsHeldAgainstRequests) {
  TempDb db;
  db.CreateDecisionTables();
  auto service = ServiceProcess::Start({.dbPath = db.Path(), .extraEnv = {{"PELLITH_MAX_BODY_BYTES", "100"}}});
  ASSERT_TRUE(service) << service.error().message;

  // At the limit the handler has the body (and finds no such decision).
  const std::string atLimit = R"({"start_id":"missing")" + std::string(100 - 22, ' ') + "}";
  // The opening text is 21 bytes and the brace 1, so 78 spaces of padding make 100.
  ASSERT_EQ(atLimit.size(), 100u);
  auto served = service->Request("POST", "/decision/bundle", atLimit);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->status, 404);
  EXPECT_EQ(served->body, "Start node not found\n");

  // One trailing space makes 101 bytes and leaves the JSON valid, so only the size differs from
  // the request served above.
  auto refused = service->Request("POST", "/decision/bundle", atLimit + " ");
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->Header("Connection"), "close");
}

}  // namespace
}  // namespace pellith::test
