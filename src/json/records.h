#pragma once

#include <optional>
#include <string>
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

// The whole JSON text of a record, or the writer's failure. Nothing partial is ever returned.
template <class T>
Result<std::string> Encode(const T& record) {
  std::string out;
  Writer w(out);
  WriteRecord(w, record);
  if (w.Failed()) return std::unexpected(w.Failure());
  return out;
}

}  // namespace pellith::json
