#include "json/records.h"

namespace pellith::json {

namespace {

void writeStrings(Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const std::string& s : list) w.writeString(s);
  w.endArray();
}

// Free-form maps that may be absent: absent is null.
void writeOptionalObject(Writer& w, const std::optional<Object>& o) {
  if (o) {
    w.writeObject(*o);
  } else {
    w.writeNull();
  }
}

}  // namespace

void writeRecord(Writer& w, const DecisionRecordSummary& r) {
  w.beginObject();
  w.key("id");
  w.writeString(r.ID);
  w.key("timestamp");
  w.writeString(r.Timestamp);
  w.key("type");
  w.writeString(r.Type);
  w.key("statement");
  w.writeString(r.Statement);
  if (!r.Rationale.empty()) {
    w.key("rationale");
    w.writeString(r.Rationale);
  }
  w.key("lifecycle_state");
  w.writeString(r.LifecycleState);
  if (!r.RelationToStart.empty()) {
    w.key("relation_to_start");
    w.writeString(r.RelationToStart);
  }
  if (r.Score != 0) {
    w.key("score");
    w.writeDouble(r.Score);
  }
  if (r.Tags && !r.Tags->empty()) {
    w.key("tags");
    writeStrings(w, *r.Tags);
  }
  if (r.RoleExposure && !r.RoleExposure->empty()) {
    w.key("role_exposure");
    w.beginObject();
    // std::map<std::string, ...> iterates in ascending byte order.
    for (const auto& [role, exposed] : *r.RoleExposure) {
      w.key(role);
      w.writeBool(exposed);
    }
    w.endObject();
  }
  if (!r.EvidenceRefs.empty()) {
    w.key("evidence_refs");
    writeStrings(w, r.EvidenceRefs);
  }
  if (!r.FullPayloadRef.empty()) {
    w.key("full_payload_ref");
    w.writeString(r.FullPayloadRef);
  }
  w.endObject();
}

void writeRecord(Writer& w, const GoalAlignment& r) {
  w.beginObject();
  w.key("score");
  w.writeDouble(r.Score);
  if (!r.Reasons.empty()) {
    w.key("reasons");
    writeStrings(w, r.Reasons);
  }
  w.endObject();
}

void writeRecord(Writer& w, const SuggestedAction& r) {
  w.beginObject();
  w.key("type");
  w.writeString(r.Type);
  w.key("description");
  w.writeString(r.Description);
  w.key("assignee");
  w.writeString(r.Assignee);
  w.key("confidence");
  w.writeDouble(r.Confidence);
  w.endObject();
}

void writeRecord(Writer& w, const Escalation& r) {
  w.beginObject();
  w.key("required");
  w.writeBool(r.Required);
  if (!r.Who.empty()) {
    w.key("who");
    writeStrings(w, r.Who);
  }
  w.endObject();
}

void writeRecord(Writer& w, const DecisionBundleResponse& r) {
  w.beginObject();
  w.key("bundle_id");
  w.writeString(r.BundleID);
  w.key("start_id");
  w.writeString(r.StartID);
  w.key("generated_at");
  w.writeString(r.GeneratedAt);
  w.key("summary");
  w.writeString(r.Summary);
  w.key("timeline");
  if (r.Timeline) {
    w.beginArray();
    for (const DecisionRecordSummary& s : *r.Timeline) writeRecord(w, s);
    w.endArray();
  } else {
    w.writeNull();
  }
  w.key("constraints_summary");
  writeStrings(w, r.ConstraintsSummary);
  w.key("key_evidence_refs");
  writeStrings(w, r.KeyEvidenceRefs);
  w.key("goal_alignment");
  writeRecord(w, r.GoalAlignment);
  w.key("suggested_actions");
  w.beginArray();
  for (const SuggestedAction& a : r.SuggestedActions) writeRecord(w, a);
  w.endArray();
  w.key("escalation");
  writeRecord(w, r.Escalation);
  if (!r.Signatures.empty()) {
    w.key("signatures");
    writeStrings(w, r.Signatures);
  }
  w.key("cache_hit");
  w.writeBool(r.CacheHit);
  w.endObject();
}

void writeRecord(Writer& w, const DecisionOperation& r) {
  w.beginObject();
  w.key("id");
  w.writeString(r.ID);
  w.key("operation_type");
  w.writeString(r.OperationType);
  w.key("start_beat");
  w.writeUint(r.StartBeat);
  w.key("estimated_beats");
  w.writeInt(r.EstimatedBeats);
  w.key("phase");
  w.writeString(r.Phase);
  w.key("start_time");
  w.writeTime(r.StartTime);
  w.key("data");
  writeOptionalObject(w, r.Data);
  w.endObject();
}

void writeRecord(Writer& w, const DecisionResult& r) {
  w.beginObject();
  w.key("operation_id");
  w.writeString(r.OperationID);
  w.key("operation_type");
  w.writeString(r.OperationType);
  w.key("success");
  w.writeBool(r.Success);
  w.key("beats_taken");
  w.writeUint(r.BeatsTaken);
  w.key("duration_ms");
  w.writeInt(r.DurationMS);
  w.key("start_beat");
  w.writeUint(r.StartBeat);
  w.key("end_beat");
  w.writeUint(r.EndBeat);
  w.key("result_data");
  writeOptionalObject(w, r.ResultData);
  w.endObject();
}

void writeRecord(Writer& w, const DecisionStatus& r) {
  w.beginObject();
  w.key("cluster_id");
  w.writeString(r.ClusterID);
  w.key("agent_id");
  w.writeString(r.AgentID);
  w.key("operation_id");
  w.writeString(r.OperationID);
  w.key("operation_type");
  w.writeString(r.OperationType);
  w.key("phase");
  w.writeString(r.Phase);
  w.key("beat");
  w.writeUint(r.Beat);
  w.key("estimated_beats");
  w.writeInt(r.EstimatedBeats);
  w.key("timestamp");
  w.writeString(r.Timestamp);
  if (r.Metadata && !r.Metadata->empty()) {
    w.key("metadata");
    w.writeObject(*r.Metadata);
  }
  w.endObject();
}

void writeRecord(Writer& w, const Value& r) { w.writeValue(r); }

void writeRecord(Writer& w, const Object& r) { w.writeObject(r); }

void writeRecord(Writer& w, const std::optional<std::vector<DecisionOperation>>& r) {
  if (!r) {
    w.writeNull();
    return;
  }
  w.beginArray();
  for (const auto& op : *r) writeRecord(w, op);
  w.endArray();
}

}  // namespace pellith::json
