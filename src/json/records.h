#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/writer.h"
#include "models/decision.h"
#include "models/tracking.h"

namespace pellith::json {

// JSON forms of the shared records, members in declaration order, "omitted when empty" members
// left out.
void WriteRecord(Writer& w, const DecisionRecordSummary& r);
void WriteRecord(Writer& w, const GoalAlignment& r);
void WriteRecord(Writer& w, const SuggestedAction& r);
void WriteRecord(Writer& w, const Escalation& r);
void WriteRecord(Writer& w, const DecisionBundleResponse& r);
void WriteRecord(Writer& w, const DecisionOperation& r);
void WriteRecord(Writer& w, const DecisionResult& r);
void WriteRecord(Writer& w, const DecisionStatus& r);
void WriteRecord(Writer& w, const Value& r);
void WriteRecord(Writer& w, const Object& r);
// A list of operations; nullopt is written as null.
void WriteRecord(Writer& w, const std::optional<std::vector<DecisionOperation>>& r);

// A status message's fields other than its metadata, seen where they lie: the tracker writes five
// messages per operation and copies none of their texts for it.
struct DecisionStatusView {
  std::string_view ClusterID;
  std::string_view AgentID;
  std::string_view OperationID;
  std::string_view OperationType;
  std::string_view Phase;
  std::uint64_t Beat = 0;
  std::int64_t EstimatedBeats = 0;
  std::string_view Timestamp;
};

// The "metadata" member of a status message as EncodeStatusMetadata made it: empty when the message
// leaves it out (absent or empty), else the object's JSON text.
void WriteDecisionStatus(Writer& w, const DecisionStatusView& r, std::string_view encodedMetadata);
// The metadata text of WriteDecisionStatus, encoded once for all the messages of an operation.
Result<std::string> EncodeStatusMetadata(const std::optional<Object>& metadata);

// The fewest bytes a decision of a timeline takes in a bundle besides its id, timestamp, statement and
// lifecycle state, which it writes at least as long as they are: the form of a summary with every
// member empty.
inline constexpr std::size_t kTimelineEntryFloorBytes =
    std::string_view(R"({"id":"","timestamp":"","type":"","statement":"","lifecycle_state":""})").size();

// The whole JSON text of a record, or the writer's failure. Nothing partial is ever returned.
// `expectedBytes` sizes the text's buffer up front, sparing the copies of growing it.
template <class T>
Result<std::string> Encode(const T& record, std::size_t expectedBytes = 0) {
  std::string out;
  out.reserve(expectedBytes);
  Writer w(out);
  WriteRecord(w, record);
  if (w.Failed()) return std::unexpected(w.Failure());
  return out;
}

// Encode with the text held to at most `maxBytes`: past them the writer stops and the failure is of
// kind kOverBudget (unless the record had failed to encode before).
template <class T>
Result<std::string> EncodeWithin(const T& record, std::size_t maxBytes, std::size_t expectedBytes = 0) {
  std::string out;
  out.reserve(expectedBytes < maxBytes ? expectedBytes : maxBytes);
  Writer w(out, maxBytes);
  WriteRecord(w, record);
  if (!w.Finish()) return std::unexpected(w.Failure());
  return out;
}

}  // namespace pellith::json
