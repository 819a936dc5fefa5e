/*
 * Supplies the walk reads for stores that implement only GetAncestors and GetDecisionMetadata, and
 * turns row texts into summaries. ReadLevelForWalk and HasDecision go through the virtual
 * per-decision reads, so a store overriding those changes both. Errors pass to the caller or the
 * sink unchanged.
 */
#include "storage/storage.h"

#include <utility>

#include "storage/json_columns.h"

namespace pellith {

Result<DecisionRecordSummary> ReadSummaryFromRowText(const DecisionRowText& row) {
  // Roles are parsed first, so their error is the one returned when both texts are bad.
  auto roles = ParseRoleExposure(row.RoleExposure);
  PELLITH_RETURN_IF_ERROR(roles);
  auto tags = ParseTags(row.Tags);
  PELLITH_RETURN_IF_ERROR(tags);
  DecisionRecordSummary summary;
  // Copied, because the row's views expire when the call that handed them over returns.
  summary.ID.assign(row.ID);
  summary.Timestamp.assign(row.Timestamp);
  summary.Statement.assign(row.Statement);
  summary.LifecycleState.assign(row.LifecycleState);
  summary.RoleExposure = std::move(*roles);
  summary.Tags = std::move(*tags);
  return summary;
}

DecisionRecordSummary SummaryFromRowText(const DecisionRowText& row) {
  // Both texts were checked when the row was read; the same reading accepts them again.
  auto summary = ReadSummaryFromRowText(row);
  return summary ? std::move(*summary) : DecisionRecordSummary{};
}

Result<bool> Storage::ReadDecisionForWalk(std::string_view id, DecisionRowSink& sink) {
  auto metadata = GetDecisionMetadata(id);
  PELLITH_RETURN_IF_ERROR(metadata);
  if (!metadata->has_value()) return false;
  // The first dereference opens the Result, the second the optional.
  sink.Summary(std::move(**metadata));
  return true;
}

namespace {

// Takes a decision and keeps nothing of it.
class DiscardingRowSink final : public DecisionRowSink {
 public:
  void Row(const DecisionRowText&) override {}
  void Summary(DecisionRecordSummary&&) override {}
};

}  // namespace

Result<bool> Storage::HasDecision(std::string_view id) {
  DiscardingRowSink sink;
  return ReadDecisionForWalk(id, sink);
}

void Storage::ReadLevelForWalk(std::span<const std::string_view> ids, bool /*withAncestors*/, LevelSink& sink) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!sink.BeginDecision(i)) return;
    const Result<bool> found = ReadDecisionForWalk(ids[i], sink);
    // An error here does not end the level: the sink is told, and the loop goes on to the next id.
    sink.DecisionRead(i, found);
    if (found && *found) sink.AncestorsRead(i, ReadAncestorsForWalk(ids[i], sink));
  }
}

Status Storage::ReadAncestorsForWalk(std::string_view id, AncestorSink& sink) {
  // The whole list is read before the first id is handed over, so on an error the sink gets none.
  auto ancestors = GetAncestors(id);
  PELLITH_RETURN_IF_ERROR(ancestors);
  for (const std::string& ancestor : *ancestors) sink.Ancestor(ancestor);
  return Ok();
}

}  // namespace pellith
