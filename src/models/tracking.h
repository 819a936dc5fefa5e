#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/time_value.h"
#include "models/value.h"

namespace pellith {

using DecisionOperationType = std::string;
using DecisionPhase = std::string;

inline constexpr const char* kOperationBundleGeneration = "bundle_generation";

namespace phase {
inline constexpr const char* kStarted = "started";
inline constexpr const char* kTraversing = "traversing";
inline constexpr const char* kScoring = "scoring";
inline constexpr const char* kSummarizing = "summarizing";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kFailed = "failed";
}  // namespace phase

// A running operation. Members are declared in their JSON order.
struct DecisionOperation {
  std::string ID;
  DecisionOperationType OperationType;
  std::uint64_t StartBeat = 0;
  std::int64_t EstimatedBeats = 0;
  DecisionPhase Phase;
  TimeValue StartTime;
  std::optional<json::Object> Data;  // nullopt is written as null
};

// What CompleteDecisionOperation reports.
struct DecisionResult {
  std::string OperationID;
  DecisionOperationType OperationType;
  bool Success = false;
  std::uint64_t BeatsTaken = 0;
  std::int64_t DurationMS = 0;
  std::uint64_t StartBeat = 0;
  std::uint64_t EndBeat = 0;
  std::optional<json::Object> ResultData;
};

// The message published on the bus for each phase.
struct DecisionStatus {
  std::string ClusterID;
  std::string AgentID;
  std::string OperationID;
  std::string OperationType;
  std::string Phase;
  std::uint64_t Beat = 0;
  std::int64_t EstimatedBeats = 0;
  std::string Timestamp;
  std::optional<json::Object> Metadata;  // omitted when absent or empty
};

}  // namespace pellith
