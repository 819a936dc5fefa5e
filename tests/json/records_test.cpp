/*
 * Pins the exact JSON text that Encode yields for summary, bundle, operation, result and status
 * records: member order, escaping, number form, and which members vanish or turn null when unset.
 * Small builder functions return a fresh record, a test alters its own copy, and Text encodes it
 * for comparison. Whole-string comparisons also catch a member that is added or moved, while find
 * is used where one fragment matters.
 */
#include "json/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace pellith::json {
namespace {

template <class T>
std::string Text(const T& record) {
  const Result<std::string> r = Encode(record);
  // EXPECT is used because ASSERT returns without a value and would not compile in a function
  // returning a string. The message after << is evaluated only on failure, so error() is not
  // called on a success.
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.value_or("");
}

// Type stays empty, yet the expected text still carries it as an empty string, so this record
// shows the difference between members that are always written and those dropped when empty.
DecisionRecordSummary MinimalSummary() {
  DecisionRecordSummary s;
  s.ID = "dr-1";
  s.Timestamp = "2025-08-26T23:35:03Z";
  s.Statement = "Use SQLite";
  s.LifecycleState = "active";
  return s;
}

constexpr const char* kMinimalSummary =
    "{\"id\":\"dr-1\",\"timestamp\":\"2025-08-26T23:35:03Z\",\"type\":\"\",\"statement\":\"Use SQLite\","
    "\"lifecycle_state\":\"active\"}";

TEST(SummaryForm, MinimalWritesOnlyTheAlwaysMembers) { EXPECT_EQ(Text(MinimalSummary()), kMinimalSummary); }

TEST(SummaryForm, EmptyButPresentListsAndMapsAreOmittedToo) {
  DecisionRecordSummary s = MinimalSummary();
  // The empty containers are assigned explicitly, so the members are set but hold nothing; the
  // text must still equal that of the untouched record.
  s.Tags = std::vector<std::string>{};
  s.RoleExposure = std::map<std::string, bool>{};
  // Negative zero compares equal to 0, so it counts as no score and is dropped rather than written
  // as -0.
  s.Score = -0.0;
  EXPECT_EQ(Text(s), kMinimalSummary);
}

TEST(SummaryForm, EveryMemberInOrder) {
  DecisionRecordSummary s = MinimalSummary();
  s.Type = "architecture";
  s.Rationale = "small";
  s.RelationToStart = "ancestor";
  s.Score = 0.5;
  s.Tags = std::vector<std::string>{"constraint", "policy"};
  s.RoleExposure = std::map<std::string, bool>{{"zeta", true}, {"alpha", false}};
  s.EvidenceRefs = {"ev-1"};
  s.FullPayloadRef = "payload://1";
  EXPECT_EQ(Text(s),
            "{\"id\":\"dr-1\",\"timestamp\":\"2025-08-26T23:35:03Z\",\"type\":\"architecture\","
            "\"statement\":\"Use SQLite\",\"rationale\":\"small\",\"lifecycle_state\":\"active\","
            "\"relation_to_start\":\"ancestor\",\"score\":0.5,\"tags\":[\"constraint\",\"policy\"],"
            "\"role_exposure\":{\"alpha\":false,\"zeta\":true},\"evidence_refs\":[\"ev-1\"],"
            "\"full_payload_ref\":\"payload://1\"}");
}

TEST(SummaryForm, RoleExposureSortedByBytes) {
  DecisionRecordSummary s = MinimalSummary();
  // std::string compares characters as unsigned bytes: B is 0x42, a is 0x61, z is 0x7a and the
  // UTF-8 lead byte is 0xc3, which gives the order Beta, alpha, zeta, then the accented key.
  s.RoleExposure =
      std::map<std::string, bool>{{"zeta", true}, {"alpha", true}, {"Beta", false}, {"\xc3\xa9t\xc3\xa9", true}};
  const std::string out = Text(s);
  EXPECT_NE(out.find("\"role_exposure\":{\"Beta\":false,\"alpha\":true,\"zeta\":true,\"\xc3\xa9t\xc3\xa9\":true}"),
            std::string::npos)
      << out;
}

TEST(SummaryForm, HtmlInStatementIsEscaped) {
  DecisionRecordSummary s = MinimalSummary();
  s.Statement = "Adopt <b>gRPC</b> & REST";
  const std::string out = Text(s);
  EXPECT_NE(out.find("\"statement\":\"Adopt \\u003cb\\u003egRPC\\u003c/b\\u003e \\u0026 REST\""), std::string::npos)
      << out;
  EXPECT_EQ(out.find('<'), std::string::npos);
  EXPECT_EQ(out.find('>'), std::string::npos);
}

DecisionBundleResponse EmptyBundle() {
  DecisionBundleResponse b;
  b.BundleID = "bundle-1";
  b.StartID = "dr-9";
  b.GeneratedAt = "2025-08-26T23:35:03Z";
  b.Summary = "nothing found";
  return b;
}

TEST(BundleForm, WalkThatFoundNothingWritesNullTimelineAndEmptyLists) {
  // An unset timeline is null, but unset constraint, evidence and action lists are []. The goal
  // score is written even at 0, unlike a summary's score, while empty reasons, who and signatures
  // are left out.
  EXPECT_EQ(Text(EmptyBundle()),
            "{\"bundle_id\":\"bundle-1\",\"start_id\":\"dr-9\",\"generated_at\":\"2025-08-26T23:35:03Z\","
            "\"summary\":\"nothing found\",\"timeline\":null,\"constraints_summary\":[],\"key_evidence_refs\":[],"
            "\"goal_alignment\":{\"score\":0},\"suggested_actions\":[],\"escalation\":{\"required\":false},"
            "\"cache_hit\":false}");
}

TEST(BundleForm, PresentEmptyTimelineIsAnEmptyArray) {
  DecisionBundleResponse b = EmptyBundle();
  b.Timeline = std::vector<DecisionRecordSummary>{};
  EXPECT_NE(Text(b).find("\"timeline\":[],"), std::string::npos);
}

TEST(BundleForm, FullBundle) {
  DecisionBundleResponse b = EmptyBundle();
  DecisionRecordSummary first = MinimalSummary();
  first.Score = 1;
  DecisionRecordSummary second = MinimalSummary();
  second.ID = "dr-0";
  // Needs all sixteen digits, since rounding to 0.525 would change the value read back. The whole
  // score 1 of the first record is written without a decimal point.
  second.Score = 0.5249999999999999;
  b.Timeline = std::vector<DecisionRecordSummary>{first, second};
  b.ConstraintsSummary = {"c1", "c2"};
  b.KeyEvidenceRefs = {"e1"};
  b.GoalAlignment = GoalAlignment{0.44999999999999996, {"r1", "r2"}};
  b.SuggestedActions = {SuggestedAction{"review", "Review it", "architect", 0.6}, SuggestedAction{"", "", "", 0}};
  b.Escalation = Escalation{true, {"cto"}};
  b.Signatures = {"sig"};
  EXPECT_EQ(Text(b),
            "{\"bundle_id\":\"bundle-1\",\"start_id\":\"dr-9\",\"generated_at\":\"2025-08-26T23:35:03Z\","
            "\"summary\":\"nothing found\",\"timeline\":["
            "{\"id\":\"dr-1\",\"timestamp\":\"2025-08-26T23:35:03Z\",\"type\":\"\",\"statement\":\"Use SQLite\","
            "\"lifecycle_state\":\"active\",\"score\":1},"
            "{\"id\":\"dr-0\",\"timestamp\":\"2025-08-26T23:35:03Z\",\"type\":\"\",\"statement\":\"Use SQLite\","
            "\"lifecycle_state\":\"active\",\"score\":0.5249999999999999}],"
            "\"constraints_summary\":[\"c1\",\"c2\"],\"key_evidence_refs\":[\"e1\"],"
            "\"goal_alignment\":{\"score\":0.44999999999999996,\"reasons\":[\"r1\",\"r2\"]},"
            "\"suggested_actions\":[{\"type\":\"review\",\"description\":\"Review it\",\"assignee\":\"architect\","
            "\"confidence\":0.6},{\"type\":\"\",\"description\":\"\",\"assignee\":\"\",\"confidence\":0}],"
            "\"escalation\":{\"required\":true,\"who\":[\"cto\"]},\"signatures\":[\"sig\"],\"cache_hit\":false}");
}

TEST(BundleForm, NaNDeepInsideFailsTheWholeBundle) {
  DecisionBundleResponse b = EmptyBundle();
  b.SuggestedActions = {SuggestedAction{"t", "d", "a", std::numeric_limits<double>::quiet_NaN()}};
  // Encode returns the error in place of text, so a NaN in one nested action leaves the caller
  // with no partial bundle.
  const Result<std::string> r = Encode(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "json: unsupported value: NaN");
}

TimeValue StartTime() {
  using namespace std::chrono;
  TimeValue t;
  // The wall time is 21:35:03.25 UTC; with the offset of 7200 seconds the text shows
  // 23:35:03.25+02:00. The cast is needed because the sum is in nanoseconds and the clock may tick
  // more coarsely.
  t.wall = time_point_cast<system_clock::duration>(sys_days{year{2025} / 8 / 26} + hours{21} + minutes{35} +
                                                   seconds{3} + nanoseconds{250000000});
  t.utcOffsetSeconds = 7200;
  return t;
}

TEST(OperationForm, AllMembersWithNullData) {
  DecisionOperation op{"bundle-17", kOperationBundleGeneration, 58711111, 3, phase::kStarted, StartTime(),
                       std::nullopt};
  EXPECT_EQ(Text(op),
            "{\"id\":\"bundle-17\",\"operation_type\":\"bundle_generation\",\"start_beat\":58711111,"
            "\"estimated_beats\":3,\"phase\":\"started\",\"start_time\":\"2025-08-26T23:35:03.25+02:00\","
            "\"data\":null}");
}

TEST(OperationForm, DataSortedAndEmptyDataIsAnObject) {
  DecisionOperation op{
      "id", "t", 0, -1, "p", StartTime(), Object{{"top_k", 5}, {"query", "<q>"}, {"include_full_dr", false}}};
  EXPECT_NE(Text(op).find("\"data\":{\"include_full_dr\":false,\"query\":\"\\u003cq\\u003e\",\"top_k\":5}}"),
            std::string::npos);
  // Data set to an empty object is written as {}, so a reader can tell it from unset data, which
  // is null.
  op.Data = Object{};
  EXPECT_NE(Text(op).find("\"estimated_beats\":-1,"), std::string::npos);
  EXPECT_NE(Text(op).find("\"data\":{}}"), std::string::npos);
}

TEST(ResultForm, AllMembers) {
  // The largest 64-bit unsigned value must appear digit for digit; going through a double would
  // turn it into 18446744073709551616. The end beat lies below the start beat, and both are
  // written as given.
  DecisionResult r{"bundle-1", "bundle_generation", true, std::numeric_limits<std::uint64_t>::max(), 12, 7,
                   6,          std::nullopt};
  EXPECT_EQ(Text(r),
            "{\"operation_id\":\"bundle-1\",\"operation_type\":\"bundle_generation\",\"success\":true,"
            "\"beats_taken\":18446744073709551615,\"duration_ms\":12,\"start_beat\":7,\"end_beat\":6,"
            "\"result_data\":null}");
  r.ResultData = Object{{"timeline_count", 2}};
  EXPECT_NE(Text(r).find("\"result_data\":{\"timeline_count\":2}}"), std::string::npos);
}

DecisionStatus Status() {
  return DecisionStatus{"pellith-cluster",
                        "pellith-decision-agent",
                        "bundle-1",
                        "bundle_generation",
                        "traversing",
                        58711111,
                        2,
                        "2025-08-26T23:35:03Z",
                        std::nullopt};
}

// Stops short of the closing brace so that a test can append either the brace or the metadata
// member.
constexpr const char* kStatusPrefix =
    "{\"cluster_id\":\"pellith-cluster\",\"agent_id\":\"pellith-decision-agent\",\"operation_id\":\"bundle-1\","
    "\"operation_type\":\"bundle_generation\",\"phase\":\"traversing\",\"beat\":58711111,\"estimated_beats\":2,"
    "\"timestamp\":\"2025-08-26T23:35:03Z\"";

TEST(StatusForm, MetadataOmittedWhenAbsentOrEmpty) {
  DecisionStatus s = Status();
  EXPECT_EQ(Text(s), std::string(kStatusPrefix) + "}");
  // Unlike an operation's data, empty metadata is dropped just like absent metadata.
  s.Metadata = Object{};
  EXPECT_EQ(Text(s), std::string(kStatusPrefix) + "}");
}

TEST(StatusForm, MetadataWrittenSorted) {
  DecisionStatus s = Status();
  // Sorting applies at both levels, and the empty array inside nested is kept: emptiness drops the
  // metadata member itself, not values within it.
  s.Metadata = Object{{"start_id", "dr-1"}, {"max_hops", 3}, {"nested", Object{{"b", 1.5}, {"a", Array{}}}}};
  EXPECT_EQ(Text(s), std::string(kStatusPrefix) +
                         ",\"metadata\":{\"max_hops\":3,\"nested\":{\"a\":[],\"b\":1.5},\"start_id\":\"dr-1\"}}");
}

}  // namespace
}  // namespace pellith::json
