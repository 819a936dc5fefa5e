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
void writeRecord(Writer& w, const DecisionRecordSummary& r);
void writeRecord(Writer& w, const GoalAlignment& r);
void writeRecord(Writer& w, const SuggestedAction& r);
void writeRecord(Writer& w, const Escalation& r);
void writeRecord(Writer& w, const DecisionBundleResponse& r);
void writeRecord(Writer& w, const DecisionOperation& r);
void writeRecord(Writer& w, const DecisionResult& r);
void writeRecord(Writer& w, const DecisionStatus& r);
void writeRecord(Writer& w, const Value& r);
void writeRecord(Writer& w, const Object& r);
// A list of operations; nullopt is written as null.
void writeRecord(Writer& w, const std::optional<std::vector<DecisionOperation>>& r);

// The whole JSON text of a record, or the writer's failure. Nothing partial is ever returned.
template <class T>
Result<std::string> encode(const T& record) {
  std::string out;
  Writer w(out);
  writeRecord(w, record);
  if (w.failed()) return std::unexpected(w.error());
  return out;
}

}  // namespace pellith::json
