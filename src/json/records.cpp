/*
 * Turns the service's records into JSON text by pushing keys and values, in a fixed order, into a
 * Writer that the caller owns. A key is written first and its value must follow, so a record
 * nested in another is written by calling its own overload right after the key. The functions here
 * return no status: a failure stays in the Writer, and Encode or EncodeWithin looks at it once the
 * whole record has been pushed. Status messages have two routes, one from a full record and one
 * from borrowed texts with metadata encoded beforehand, and both share one helper for the common
 * members.
 */
#include "json/records.h"

namespace pellith::json {

namespace {

// An empty list gives [], so callers that want the member left out test for emptiness before they
// write its key.
void WriteStrings(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.WriteString(s);
  w.EndArray();
}

// A quoting line is written from its decision: "From ", the id, ": " and the statement, each seam
// beside an ASCII byte, so escaped part by part as one string. A place outside the timeline quotes
// nothing, and the line's text is written.
void WriteConstraints(Writer& w, const std::vector<ConstraintLine>& lines,
                      const std::optional<std::vector<DecisionRecordSummary>>& timeline) {
  w.BeginArray();
  for (const ConstraintLine& line : lines) {
    if (w.Failed()) break;
    // The bound is tested before the index is used: with three decisions, 2 quotes the last one,
    // while 3 falls back to the line's own text.
    if (line.Decision != ConstraintLine::kNoDecision && timeline && line.Decision < timeline->size()) {
      const DecisionRecordSummary& decision = (*timeline)[line.Decision];
      // An id of d1 and a statement of Use TLS give the single string "From d1: Use TLS".
      w.WriteJoinedString({"From ", decision.ID, ": ", decision.Statement});
    } else {
      w.WriteString(line.Text);
    }
  }
  w.EndArray();
}

// Free-form maps that may be absent: absent is null.
void WriteOptionalObject(Writer& w, const std::optional<Object>& o) {
  // Only an absent map becomes null; one that is present but empty is still written as an object.
  if (o) {
    w.WriteObject(*o);
  } else {
    w.WriteNull();
  }
}

}  // namespace

// The five members written without a condition are the ones kTimelineEntryFloorBytes counts, so
// adding, renaming or dropping one means changing that constant too.
void WriteRecord(Writer& w, const DecisionRecordSummary& r) {
  w.BeginObject();
  w.Key("id");
  w.WriteString(r.ID);
  w.Key("timestamp");
  w.WriteString(r.Timestamp);
  w.Key("type");
  w.WriteString(r.Type);
  w.Key("statement");
  w.WriteString(r.Statement);
  if (!r.Rationale.empty()) {
    w.Key("rationale");
    w.WriteString(r.Rationale);
  }
  w.Key("lifecycle_state");
  w.WriteString(r.LifecycleState);
  if (!r.RelationToStart.empty()) {
    w.Key("relation_to_start");
    w.WriteString(r.RelationToStart);
  }
  // A score of zero is left out, so a reader of the JSON cannot tell it from a score that was
  // never set.
  if (r.Score != 0) {
    w.Key("score");
    w.WriteDouble(r.Score);
  }
  if (r.Tags && !r.Tags->empty()) {
    w.Key("tags");
    WriteStrings(w, *r.Tags);
  }
  if (r.RoleExposure && !r.RoleExposure->empty()) {
    w.Key("role_exposure");
    w.BeginObject();
    // std::map<std::string, ...> iterates in ascending byte order.
    for (const auto& [role, exposed] : *r.RoleExposure) {
      w.MapKey(role);
      w.WriteBool(exposed);
    }
    w.EndObject();
  }
  if (!r.EvidenceRefs.empty()) {
    w.Key("evidence_refs");
    WriteStrings(w, r.EvidenceRefs);
  }
  if (!r.FullPayloadRef.empty()) {
    w.Key("full_payload_ref");
    w.WriteString(r.FullPayloadRef);
  }
  w.EndObject();
}

void WriteRecord(Writer& w, const GoalAlignment& r) {
  w.BeginObject();
  w.Key("score");
  // Unlike the score of a decision summary, this one is written even when it is zero.
  w.WriteDouble(r.Score);
  if (!r.Reasons.empty()) {
    w.Key("reasons");
    WriteStrings(w, r.Reasons);
  }
  w.EndObject();
}

void WriteRecord(Writer& w, const SuggestedAction& r) {
  w.BeginObject();
  w.Key("type");
  w.WriteString(r.Type);
  w.Key("description");
  w.WriteString(r.Description);
  w.Key("assignee");
  w.WriteString(r.Assignee);
  w.Key("confidence");
  w.WriteDouble(r.Confidence);
  w.EndObject();
}

void WriteRecord(Writer& w, const Escalation& r) {
  w.BeginObject();
  w.Key("required");
  w.WriteBool(r.Required);
  if (!r.Who.empty()) {
    w.Key("who");
    WriteStrings(w, r.Who);
  }
  w.EndObject();
}

void WriteRecord(Writer& w, const DecisionBundleResponse& r) {
  w.BeginObject();
  w.Key("bundle_id");
  w.WriteString(r.BundleID);
  w.Key("start_id");
  w.WriteString(r.StartID);
  w.Key("generated_at");
  w.WriteString(r.GeneratedAt);
  w.Key("summary");
  w.WriteString(r.Summary);
  w.Key("timeline");
  // An absent timeline is null and an empty one is [].
  if (r.Timeline) {
    w.BeginArray();
    // A failure makes the whole text useless: a writer past its most bytes stops here.
    for (const DecisionRecordSummary& s : *r.Timeline) {
      if (w.Failed()) break;
      WriteRecord(w, s);
    }
    w.EndArray();
  } else {
    w.WriteNull();
  }
  w.Key("constraints_summary");
  // The constraint lines refer to decisions by position, so they need the same timeline that was
  // written above.
  WriteConstraints(w, r.ConstraintsSummary, r.Timeline);
  w.Key("key_evidence_refs");
  WriteStrings(w, r.KeyEvidenceRefs);
  w.Key("goal_alignment");
  WriteRecord(w, r.GoalAlignment);
  w.Key("suggested_actions");
  w.BeginArray();
  for (const SuggestedAction& a : r.SuggestedActions) WriteRecord(w, a);
  w.EndArray();
  w.Key("escalation");
  WriteRecord(w, r.Escalation);
  if (!r.Signatures.empty()) {
    w.Key("signatures");
    WriteStrings(w, r.Signatures);
  }
  w.Key("cache_hit");
  w.WriteBool(r.CacheHit);
  w.EndObject();
}

void WriteRecord(Writer& w, const DecisionOperation& r) {
  w.BeginObject();
  w.Key("id");
  w.WriteString(r.ID);
  w.Key("operation_type");
  w.WriteString(r.OperationType);
  w.Key("start_beat");
  w.WriteUint(r.StartBeat);
  w.Key("estimated_beats");
  w.WriteInt(r.EstimatedBeats);
  w.Key("phase");
  w.WriteString(r.Phase);
  w.Key("start_time");
  w.WriteTime(r.StartTime);
  w.Key("data");
  WriteOptionalObject(w, r.Data);
  w.EndObject();
}

void WriteRecord(Writer& w, const DecisionResult& r) {
  w.BeginObject();
  w.Key("operation_id");
  w.WriteString(r.OperationID);
  w.Key("operation_type");
  w.WriteString(r.OperationType);
  w.Key("success");
  w.WriteBool(r.Success);
  w.Key("beats_taken");
  w.WriteUint(r.BeatsTaken);
  w.Key("duration_ms");
  w.WriteInt(r.DurationMS);
  w.Key("start_beat");
  w.WriteUint(r.StartBeat);
  w.Key("end_beat");
  w.WriteUint(r.EndBeat);
  w.Key("result_data");
  WriteOptionalObject(w, r.ResultData);
  w.EndObject();
}

namespace {

// Every member of a status message but the metadata; the object is left open for it.
void BeginDecisionStatus(Writer& w, const DecisionStatusView& r) {
  // Both callers add the metadata, if there is some, and then close the object, which keeps the
  // member order the same on either route.
  w.BeginObject();
  w.Key("cluster_id");
  w.WriteString(r.ClusterID);
  w.Key("agent_id");
  w.WriteString(r.AgentID);
  w.Key("operation_id");
  w.WriteString(r.OperationID);
  w.Key("operation_type");
  w.WriteString(r.OperationType);
  w.Key("phase");
  w.WriteString(r.Phase);
  w.Key("beat");
  w.WriteUint(r.Beat);
  w.Key("estimated_beats");
  w.WriteInt(r.EstimatedBeats);
  w.Key("timestamp");
  w.WriteString(r.Timestamp);
}

}  // namespace

void WriteRecord(Writer& w, const DecisionStatus& r) {
  // The view is filled by position and most of its members are texts, so two swapped arguments
  // would compile and put values under the wrong keys.
  BeginDecisionStatus(w, DecisionStatusView{r.ClusterID, r.AgentID, r.OperationID, r.OperationType, r.Phase, r.Beat,
                                            r.EstimatedBeats, r.Timestamp});
  if (r.Metadata && !r.Metadata->empty()) {
    w.Key("metadata");
    w.WriteObject(*r.Metadata);
  }
  w.EndObject();
}

void WriteDecisionStatus(Writer& w, const DecisionStatusView& r, std::string_view encodedMetadata) {
  BeginDecisionStatus(w, r);
  // Emptiness of the text is the signal to omit the member; an encoded empty object would not be
  // empty, which is why EncodeStatusMetadata never encodes one.
  if (!encodedMetadata.empty()) {
    w.Key("metadata");
    w.WriteEncoded(encodedMetadata);
  }
  w.EndObject();
}

Result<std::string> EncodeStatusMetadata(const std::optional<Object>& metadata) {
  // Absent and empty metadata both succeed with an empty text, matching the test in the
  // DecisionStatus overload.
  if (!metadata || metadata->empty()) return std::string();
  return Encode(*metadata);
}

// This overload and the next let Encode take a bare value or object, since it reaches every type
// through WriteRecord.
void WriteRecord(Writer& w, const Value& r) { w.WriteValue(r); }

void WriteRecord(Writer& w, const Object& r) { w.WriteObject(r); }

void WriteRecord(Writer& w, const std::optional<std::vector<DecisionOperation>>& r) {
  if (!r) {
    w.WriteNull();
    return;
  }
  w.BeginArray();
  for (const auto& op : *r) WriteRecord(w, op);
  w.EndArray();
}

}  // namespace pellith::json
