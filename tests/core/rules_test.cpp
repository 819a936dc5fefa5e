/*
 * Checks the rules that turn a decision timeline or a bundle request into a complexity estimate,
 * constraint lines, evidence references, an alignment score, suggested actions and an escalation.
 * Small builders make timelines in which only the states or the tags vary, and tables of cases
 * pair each input with its exact result. The cases sit at thresholds, at integer limits and at
 * differences in upper and lower case, and the empty timeline has its own expected answer for each
 * rule that takes one.
 */
#include "core/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pellith {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Tags left out stay absent, which is a different input from an empty list of tags.
DecisionRecordSummary Decision(std::string id, std::string state,
                               std::optional<std::vector<std::string>> tags = std::nullopt) {
  DecisionRecordSummary d;
  // The statement must be built before the next line moves `id` away.
  d.Statement = "statement of " + id;
  d.ID = std::move(id);
  d.LifecycleState = std::move(state);
  d.Tags = std::move(tags);
  return d;
}

// Gives the decisions the ids dr-0, dr-1 and so on, and leaves their tags absent.
std::vector<DecisionRecordSummary> WithStates(const std::vector<std::string>& states) {
  std::vector<DecisionRecordSummary> timeline;
  for (std::size_t i = 0; i < states.size(); ++i) timeline.push_back(Decision("dr-" + std::to_string(i), states[i]));
  return timeline;
}

// Every decision is "active" and has a tag list, even where that list is empty.
std::vector<DecisionRecordSummary> WithTags(const std::vector<std::vector<std::string>>& tags) {
  std::vector<DecisionRecordSummary> timeline;
  for (std::size_t i = 0; i < tags.size(); ++i)
    timeline.push_back(Decision("dr-" + std::to_string(i), "active", tags[i]));
  return timeline;
}

TEST(EstimateBundleComplexityTest, AddsBeatsForLargeRequests) {
  struct Case {
    std::int64_t maxHops;
    std::int64_t topK;
    std::string query;
    bool includeFullDR;
    std::int64_t beats;
  };
  // The estimate starts at 2, adds (hops - 5) / 2 above 5 hops and (top - 10) / 5 above 10
  // results, then 1 for a query and 2 for full records. For 9 hops, top 22, a query and full
  // records that is 2 + 2 + 2 + 1 + 2 = 9. Division drops the remainder, so 6 hops add nothing and
  // 7 add one. Small and negative values never lower the result, and at kMinInt a subtraction made
  // before the comparison would overflow.
  const std::vector<Case> cases = {
      {3, 5, "", false, 2},
      {9, 22, "q", true, 9},
      {6, 0, "", false, 2},
      {7, 0, "", false, 3},
      {8, 0, "", false, 3},
      {0, 14, "", false, 2},
      {0, 15, "", false, 3},
      {0, 20, "", false, 4},
      {-7, -15, "", false, 2},
      {kMinInt, kMinInt, "", false, 2},
      {0, 0, "q", false, 3},
      {0, 0, "", true, 4},
      {kMaxInt, 0, "", false, 2 + (kMaxInt - 5) / 2},
      {0, kMaxInt, "", false, 2 + (kMaxInt - 10) / 5},
      {kMaxInt, kMaxInt, "q", true, 6456360425798343065},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxHops << " hops, top " << c.topK);
    DecisionBundleRequest request;
    request.MaxHops = c.maxHops;
    request.TopK = c.topK;
    request.Query = c.query;
    request.IncludeFullDR = c.includeFullDR;
    request.Redaction = true;  // has no effect
    EXPECT_EQ(EstimateBundleComplexity(request), c.beats);
  }
}

// The lines as a bundle shows them: a quoting line is "From <id>: <statement>" of its decision.
std::vector<std::string> LineTexts(const std::vector<ConstraintLine>& lines,
                                   const std::vector<DecisionRecordSummary>& timeline) {
  std::vector<std::string> texts;
  for (const ConstraintLine& line : lines) {
    // A line either carries its own text or names a decision by its position in the timeline, so
    // callers must pass the same timeline, in the same order, that the summary was made from.
    if (line.Decision == ConstraintLine::kNoDecision) {
      texts.push_back(line.Text);
    } else {
      // A quoting line must leave its text empty, since the statement is looked up in the
      // timeline.
      EXPECT_TRUE(line.Text.empty());
      // at() throws on a position outside the timeline, so a wrong index fails the test instead of
      // reading past the end.
      const DecisionRecordSummary& d = timeline.at(line.Decision);
      texts.push_back("From " + d.ID + ": " + d.Statement);
    }
  }
  return texts;
}

TEST(ConstraintsSummaryTest, OneLinePerConstraintTag) {
  // Lines are counted by matching tag: "policy" twice on a gives two lines. On b only
  // "requirement" matches, because the comparison respects case and "Constraint" is not
  // "constraint". Absent tags on c add nothing.
  std::vector<DecisionRecordSummary> timeline = {
      Decision("a", "active", std::vector<std::string>{"policy", "x", "policy"}),
      Decision("b", "active", std::vector<std::string>{"Constraint", "requirement"}),
      Decision("c", "active", std::nullopt),
      Decision("d", "active", std::vector<std::string>{"constraint"}),
  };
  EXPECT_EQ(LineTexts(GenerateConstraintsSummary(timeline), timeline),
            (std::vector<std::string>{"From a: statement of a", "From a: statement of a", "From b: statement of b",
                                      "From d: statement of d"}));
}

TEST(ConstraintsSummaryTest, FallbackLineWhenNoneFound) {
  const std::vector<std::string> fallback = {"No explicit constraints identified in decision timeline"};
  EXPECT_EQ(LineTexts(GenerateConstraintsSummary({}), {}), fallback);
  // "POLICY" fails on its case, and "conflict" is a tag for escalation, not a constraint.
  const auto timeline = WithTags({{"POLICY", "conflict"}, {}});
  EXPECT_EQ(LineTexts(GenerateConstraintsSummary(timeline), timeline), fallback);
}

TEST(EvidenceRefsTest, ConcatenatesInOrderWithDuplicates) {
  // The middle decision keeps no references. It adds nothing to the list, and the fallback line
  // appears only when the whole timeline has none.
  std::vector<DecisionRecordSummary> timeline = WithStates({"active", "active", "active"});
  timeline[0].EvidenceRefs = {"e1", "e2"};
  timeline[2].EvidenceRefs = {"e2", "e3"};
  EXPECT_EQ(ExtractEvidenceRefs(timeline), (std::vector<std::string>{"e1", "e2", "e2", "e3"}));

  const std::vector<std::string> fallback = {"No evidence references found in timeline"};
  EXPECT_EQ(ExtractEvidenceRefs({}), fallback);
  EXPECT_EQ(ExtractEvidenceRefs(WithStates({"active"})), fallback);
}

TEST(GoalAlignmentTest, WeighsCompletedAndActiveDecisions) {
  struct Case {
    std::vector<std::string> states;
    std::string query;
    double score;
    std::vector<std::string> reasons;
  };
  // The score is 0.7 times the share of completed decisions plus 0.3 times the share of active
  // ones. "validated" counts as completed and "implementing" as active; "Completed" counts as
  // neither. One of each among four gives 0.25 * 0.7 + 0.25 * 0.3 = 0.25. A query adds a third
  // reason, with its quotes and percent sign unchanged, but the totals still count every decision.
  const std::vector<Case> cases = {
      {{"completed", "active", "archived"},
       "",
       0.3333333333333333,
       {"Found 1 completed decisions out of 3 total", "Found 1 active decisions indicating ongoing progress"}},
      {{"completed"},
       "",
       0.7,
       {"Found 1 completed decisions out of 1 total", "Found 0 active decisions indicating ongoing progress"}},
      {{"active"},
       "",
       0.3,
       {"Found 0 completed decisions out of 1 total", "Found 1 active decisions indicating ongoing progress"}},
      {{"Completed"},
       "",
       0,
       {"Found 0 completed decisions out of 1 total", "Found 0 active decisions indicating ongoing progress"}},
      {{"validated", "implementing", "pending", "proposed"},
       "it's 100% \"quoted\"",
       0.25,
       {"Found 1 completed decisions out of 4 total", "Found 1 active decisions indicating ongoing progress",
        "Analysis filtered for query: 'it's 100% \"quoted\"'"}},
      {{"validated", "completed"},
       "db",
       0.7,
       {"Found 2 completed decisions out of 2 total", "Found 0 active decisions indicating ongoing progress",
        "Analysis filtered for query: 'db'"}},
      // Ratios first, then weights: other orders differ in the last digit here.
      {{"completed", "validated", "completed"},
       "",
       0.7,
       {"Found 3 completed decisions out of 3 total", "Found 0 active decisions indicating ongoing progress"}},
      {{"completed", "active", "pending", "archived", "proposed"},
       "",
       0.19999999999999998,
       {"Found 1 completed decisions out of 5 total", "Found 1 active decisions indicating ongoing progress"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reasons.front());
    const GoalAlignment alignment = CalculateGoalAlignment(WithStates(c.states), c.query);
    // Equality is meant to be exact, so a change in the order of the arithmetic is noticed even if
    // it moves only the last digit.
    EXPECT_EQ(alignment.Score, c.score);  // exact double
    EXPECT_EQ(alignment.Reasons, c.reasons);
  }
}

TEST(GoalAlignmentTest, EmptyTimeline) {
  // With no decisions there is no total to divide by, so the result is a zero score with one
  // reason, and the query is not mentioned.
  const GoalAlignment alignment = CalculateGoalAlignment({}, "any query");
  EXPECT_EQ(alignment.Score, 0);
  EXPECT_EQ(alignment.Reasons, (std::vector<std::string>{"No decisions found for alignment analysis"}));
}

TEST(SuggestedActionsTest, ActionsFollowPendingAndActiveCounts) {
  struct Case {
    std::vector<std::string> states;
    std::vector<SuggestedAction> actions;
  };
  const std::string role = "architect";
  const SuggestedAction document{"document", "Document lessons learned from completed decision timeline", role, 0.6};
  // One "pending" or "proposed" decision is enough for a review, while monitoring needs more than
  // two active ones: two give none, three do. When both apply, the review comes first. The
  // document action is the answer when neither applies, even if nothing is completed, as with two
  // active decisions. States in other case are not counted, so "Pending" asks for no review.
  const std::vector<Case> cases = {
      {{"implementing", "implementing", "implementing", "proposed"},
       {{"review", "Review 1 pending decisions for approval or closure", role, 0.9},
        {"monitor", "Monitor progress on 3 active decisions to prevent bottlenecks", role, 0.7}}},
      {{"active", "active"}, {document}},
      {{"completed"}, {document}},
      {{"Completed"}, {document}},
      {{"Pending", "ACTIVE", "active", "active"}, {document}},
      {{"pending", "proposed"}, {{"review", "Review 2 pending decisions for approval or closure", role, 0.9}}},
      {{"active", "implementing", "active", "active"},
       {{"monitor", "Monitor progress on 4 active decisions to prevent bottlenecks", role, 0.7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states.front());
    const auto actions = GenerateSuggestedActions(WithStates(c.states), role);
    // Stops the test on a different length, because the loop below indexes both lists.
    ASSERT_EQ(actions.size(), c.actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i].Type, c.actions[i].Type);
      EXPECT_EQ(actions[i].Description, c.actions[i].Description);
      EXPECT_EQ(actions[i].Assignee, c.actions[i].Assignee);
      EXPECT_EQ(actions[i].Confidence, c.actions[i].Confidence);
    }
  }
}

TEST(SuggestedActionsTest, EmptyTimelineAsksToInvestigateWithTheGivenRole) {
  // An empty role is passed through as the assignee and gets no default.
  for (const std::string role : {"", "cfo"}) {
    const auto actions = GenerateSuggestedActions({}, role);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].Type, "investigate");
    EXPECT_EQ(actions[0].Description, "No related decisions found - investigate if this is a new decision domain");
    EXPECT_EQ(actions[0].Assignee, role);
    EXPECT_EQ(actions[0].Confidence, 0.8);
  }
}

TEST(EscalationTest, CountsTagsNotDecisions) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> tags;
    bool required;
  };
  // A single "conflict" or "contradiction" tag is enough. "high-risk" and "critical" share one
  // count that must reach two, and it makes no difference whether the two tags sit on one decision
  // or on several, or whether they are the same tag twice.
  const std::vector<Case> cases = {
      {"high-risk and critical on one decision", {{"high-risk", "critical"}}, true},
      {"critical alone", {{"critical"}}, false},
      {"contradiction", {{"contradiction"}}, true},
      {"conflict", {{"policy"}, {"conflict"}}, true},
      {"critical twice", {{"critical", "critical"}}, true},
      {"high-risk on two decisions", {{"high-risk"}, {"x"}, {"high-risk"}}, true},
      {"capitalised", {{"Conflict", "High-risk", "CRITICAL"}}, false},
      {"no tags", {{}, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Escalation escalation = CheckEscalationNeeded(WithTags(c.tags));
    EXPECT_EQ(escalation.Required, c.required);
    if (c.required) {
      // The list of people is the same for every cause, and its order is part of the result.
      EXPECT_EQ(escalation.Who, (std::vector<std::string>{"decision_lead", "technical_lead", "product_owner"}));
    } else {
      EXPECT_TRUE(escalation.Who.empty());
    }
  }
}

TEST(EscalationTest, EmptyTimelineAndAbsentTags) {
  const Escalation empty = CheckEscalationNeeded({});
  EXPECT_FALSE(empty.Required);
  EXPECT_TRUE(empty.Who.empty());
  // Here the tags are absent, not merely empty as in the "no tags" case above.
  const Escalation untagged = CheckEscalationNeeded(WithStates({"active"}));
  EXPECT_FALSE(untagged.Required);
  EXPECT_TRUE(untagged.Who.empty());
}

}  // namespace
}  // namespace pellith
