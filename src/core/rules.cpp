/*
 * Derives the secondary sections of a bundle from the request and its timeline. The estimate reads
 * the request alone; the other functions each make at most one pass over the timeline and share no
 * state, so they can run in any order. The small predicates at the top hold the state and tag
 * vocabulary, so a new spelling is added there once. Where nothing matches, the constraint,
 * evidence and action lists get a placeholder entry instead of staying empty.
 */
#include "core/rules.h"

#include <fmt/format.h>

#include <limits>

namespace pellith {
namespace {

// Hops past 5 and results past 10 add beats by integer division, so a partial step adds nothing.
// For example, 8 hops, topK 22 and both flags set give 2 + 1 + 2 + 1 + 2 = 8.
constexpr std::int64_t BeatsFor(std::int64_t maxHops, std::int64_t topK, bool hasQuery, bool includeFullDR) {
  std::int64_t baseBeats = 2;
  // Without the guard, a small or negative limit would lower the base.
  if (maxHops > 5) baseBeats += (maxHops - 5) / 2;
  if (topK > 10) baseBeats += (topK - 10) / 5;
  if (hasQuery) baseBeats += 1;
  if (includeFullDR) baseBeats += 2;
  return baseBeats;
}

// The sum stays below 0.7 * 2^63 even for the largest inputs; a constant expression with signed
// overflow would not compile, so this proves no request can overflow the estimate.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
static_assert(BeatsFor(kMaxInt, kMaxInt, true, true) == 2 + (kMaxInt - 5) / 2 + (kMaxInt - 10) / 5 + 1 + 2);

// The three state groups do not overlap; a state outside them counts only towards the total.
bool IsCompleted(const std::string& state) { return state == "completed" || state == "validated"; }
bool IsActive(const std::string& state) { return state == "active" || state == "implementing"; }
bool IsPending(const std::string& state) { return state == "pending" || state == "proposed"; }
bool IsConstraintTag(const std::string& tag) { return tag == "constraint" || tag == "requirement" || tag == "policy"; }
bool IsConflictTag(const std::string& tag) { return tag == "conflict" || tag == "contradiction"; }
bool IsHighRiskTag(const std::string& tag) { return tag == "high-risk" || tag == "critical"; }

}  // namespace

std::int64_t EstimateBundleComplexity(const DecisionBundleRequest& request) {
  return BeatsFor(request.MaxHops, request.TopK, !request.Query.empty(), request.IncludeFullDR);
}

std::vector<ConstraintLine> GenerateConstraintsSummary(std::span<const DecisionRecordSummary> timeline) {
  std::vector<ConstraintLine> constraints;
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const DecisionRecordSummary& decision = timeline[i];
    if (!decision.Tags) continue;
    for (const std::string& tag : *decision.Tags) {
      // The line refers to the decision by its place, so it holds only for a timeline in this same
      // order. A decision tagged both constraint and policy gets two lines.
      if (IsConstraintTag(tag)) constraints.push_back(ConstraintLine::Quoting(i));
    }
  }
  if (constraints.empty()) constraints.emplace_back("No explicit constraints identified in decision timeline");
  return constraints;
}

std::vector<std::string> ExtractEvidenceRefs(std::span<const DecisionRecordSummary> timeline) {
  std::vector<std::string> refs;
  for (const DecisionRecordSummary& decision : timeline) {
    refs.insert(refs.end(), decision.EvidenceRefs.begin(), decision.EvidenceRefs.end());
  }
  if (refs.empty()) refs.emplace_back("No evidence references found in timeline");
  return refs;
}

GoalAlignment CalculateGoalAlignment(std::span<const DecisionRecordSummary> timeline, std::string_view query) {
  GoalAlignment alignment;
  // Returning here also keeps the divisions below from dividing by zero.
  if (timeline.empty()) {
    alignment.Reasons.emplace_back("No decisions found for alignment analysis");
    return alignment;
  }
  std::size_t completedDecisions = 0;
  std::size_t activeDecisions = 0;
  for (const DecisionRecordSummary& decision : timeline) {
    if (IsCompleted(decision.LifecycleState)) ++completedDecisions;
    if (IsActive(decision.LifecycleState)) ++activeDecisions;
  }
  const std::size_t total = timeline.size();
  // Without the casts, integer division would give 0 for every share below 1. With 4 decisions, 2
  // completed and 1 active, the score is 0.5 * 0.7 + 0.25 * 0.3 = 0.425; it peaks at about 0.7,
  // when all are completed.
  alignment.Score = static_cast<double>(completedDecisions) / static_cast<double>(total) * 0.7 +
                    static_cast<double>(activeDecisions) / static_cast<double>(total) * 0.3;
  alignment.Reasons.push_back(fmt::format("Found {} completed decisions out of {} total", completedDecisions, total));
  alignment.Reasons.push_back(fmt::format("Found {} active decisions indicating ongoing progress", activeDecisions));
  if (!query.empty()) alignment.Reasons.push_back(fmt::format("Analysis filtered for query: '{}'", query));
  return alignment;
}

std::vector<SuggestedAction> GenerateSuggestedActions(std::span<const DecisionRecordSummary> timeline,
                                                      std::string_view role) {
  std::vector<SuggestedAction> actions;
  if (timeline.empty()) {
    actions.push_back(SuggestedAction{"investigate",
                                      "No related decisions found - investigate if this is a new decision domain",
                                      std::string(role), 0.8});
    return actions;
  }
  std::size_t pendingDecisions = 0;
  std::size_t activeDecisions = 0;
  for (const DecisionRecordSummary& decision : timeline) {
    if (IsPending(decision.LifecycleState)) ++pendingDecisions;
    if (IsActive(decision.LifecycleState)) ++activeDecisions;
  }
  if (pendingDecisions > 0) {
    actions.push_back(
        SuggestedAction{"review", fmt::format("Review {} pending decisions for approval or closure", pendingDecisions),
                        std::string(role), 0.9});
  }
  // Independent of the pending check, so 1 pending and 3 active decisions yield both actions,
  // review first.
  if (activeDecisions > 2) {
    actions.push_back(SuggestedAction{
        "monitor", fmt::format("Monitor progress on {} active decisions to prevent bottlenecks", activeDecisions),
        std::string(role), 0.7});
  }
  // Holds when nothing is pending and at most two decisions are active, so the caller never gets
  // an empty list.
  if (actions.empty()) {
    actions.push_back(SuggestedAction{"document", "Document lessons learned from completed decision timeline",
                                      std::string(role), 0.6});
  }
  return actions;
}

Escalation CheckEscalationNeeded(std::span<const DecisionRecordSummary> timeline) {
  Escalation escalation;
  std::size_t conflictingDecisions = 0;
  std::size_t highRiskDecisions = 0;
  for (const DecisionRecordSummary& decision : timeline) {
    if (!decision.Tags) continue;
    for (const std::string& tag : *decision.Tags) {
      if (IsConflictTag(tag)) ++conflictingDecisions;
      if (IsHighRiskTag(tag)) ++highRiskDecisions;
    }
  }
  // The counts are of tags, not decisions: one conflict tag is enough, and a single decision
  // tagged both high-risk and critical reaches the two needed.
  if (conflictingDecisions > 0 || highRiskDecisions > 1) {
    escalation.Required = true;
    escalation.Who = {"decision_lead", "technical_lead", "product_owner"};
  }
  return escalation;
}

}  // namespace pellith
