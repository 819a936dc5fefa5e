#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellith {

// One decision of the provenance graph. Members are declared in their JSON order.
struct DecisionRecordSummary {
  std::string ID;
  std::string Timestamp;
  std::string Type;
  std::string Statement;
  std::string Rationale;
  std::string LifecycleState;
  std::string RelationToStart;
  double Score = 0;
  std::optional<std::vector<std::string>> Tags;  // nullopt: the stored JSON was null
  std::optional<std::map<std::string, bool>> RoleExposure;
  std::vector<std::string> EvidenceRefs;
  std::string FullPayloadRef;
};

// The body of POST /decision/bundle.
struct DecisionBundleRequest {
  std::string StartID;
  std::string Query;
  std::string Role;
  std::int64_t MaxHops = 0;
  std::int64_t TopK = 0;
  bool IncludeFullDR = false;
  bool Redaction = false;
};

struct GoalAlignment {
  double Score = 0;
  std::vector<std::string> Reasons;
};

struct SuggestedAction {
  std::string Type;
  std::string Description;
  std::string Assignee;
  double Confidence = 0;
};

struct Escalation {
  bool Required = false;
  std::vector<std::string> Who;
};

// One line of a bundle's constraints summary: either its text, or the line that quotes the decision
// at place `Decision` of the bundle's timeline, "From <ID>: <Statement>". A quoting line is written
// from the decision itself, so a long statement is not held a second time for it.
struct ConstraintLine {
  static constexpr std::size_t kNoDecision = static_cast<std::size_t>(-1);

  ConstraintLine() = default;
  ConstraintLine(std::string text) : Text(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  ConstraintLine(const char* text) : Text(text) {}             // NOLINT(google-explicit-constructor)
  static ConstraintLine Quoting(std::size_t decision) {
    ConstraintLine line;
    line.Decision = decision;
    return line;
  }

  std::string Text;                    // the line, when it quotes no decision
  std::size_t Decision = kNoDecision;  // the place in the timeline of the decision quoted

  friend bool operator==(const ConstraintLine&, const ConstraintLine&) = default;
};

struct DecisionBundleResponse {
  std::string BundleID;
  std::string StartID;
  std::string GeneratedAt;
  std::string Summary;
  std::optional<std::vector<DecisionRecordSummary>> Timeline;  // nullopt is written as null
  std::vector<ConstraintLine> ConstraintsSummary;
  std::vector<std::string> KeyEvidenceRefs;
  ::pellith::GoalAlignment GoalAlignment;
  std::vector<SuggestedAction> SuggestedActions;
  ::pellith::Escalation Escalation;
  std::vector<std::string> Signatures;
  bool CacheHit = false;
};

}  // namespace pellith
