#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/decision.h"

namespace pellith {

// The rules that turn a request and its timeline into the derived sections of a bundle. All are pure
// functions; every state and tag comparison is exact and case-sensitive.

// Estimated work of a bundle request, in beats (at least 2).
std::int64_t EstimateBundleComplexity(const DecisionBundleRequest& request);

// One "From <id>: <statement>" line per constraint, requirement or policy tag, each quoting its decision
// by its place in `timeline`; the one line "No explicit constraints identified in decision timeline"
// when there is none.
std::vector<ConstraintLine> GenerateConstraintsSummary(std::span<const DecisionRecordSummary> timeline);

// The evidence references of all decisions in timeline order, duplicates included.
std::vector<std::string> ExtractEvidenceRefs(std::span<const DecisionRecordSummary> timeline);

// How far the timeline has progressed: completed decisions weigh 0.7, active ones 0.3.
GoalAlignment CalculateGoalAlignment(std::span<const DecisionRecordSummary> timeline, std::string_view query);

// One or two actions for the asker, each assigned to `role`.
std::vector<SuggestedAction> GenerateSuggestedActions(std::span<const DecisionRecordSummary> timeline,
                                                      std::string_view role);

// Escalation to the three leads when any tag marks a conflict or two tags mark high risk.
Escalation CheckEscalationNeeded(std::span<const DecisionRecordSummary> timeline);

}  // namespace pellith
