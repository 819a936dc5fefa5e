#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

struct DecisionBundleResponse {
  std::string BundleID;
  std::string StartID;
  std::string GeneratedAt;
  std::string Summary;
  std::optional<std::vector<DecisionRecordSummary>> Timeline;  // nullopt is written as null
  std::vector<std::string> ConstraintsSummary;
  std::vector<std::string> KeyEvidenceRefs;
  ::pellith::GoalAlignment GoalAlignment;
  std::vector<SuggestedAction> SuggestedActions;
  ::pellith::Escalation Escalation;
  std::vector<std::string> Signatures;
  bool CacheHit = false;
};

}  // namespace pellith
