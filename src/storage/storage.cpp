#include "storage/storage.h"

#include <utility>

#include "storage/column_text.h"

namespace pellith {

Result<DecisionRecordSummary> ReadSummaryFromRowText(const DecisionRowText& row) {
  auto roles = ParseRoleExposure(row.RoleExposure);
  if (!roles) return std::unexpected(std::move(roles.error()));
  auto tags = ParseTags(row.Tags);
  if (!tags) return std::unexpected(std::move(tags.error()));
  DecisionRecordSummary summary;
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
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (!metadata->has_value()) return false;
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

Status Storage::ReadAncestorsForWalk(std::string_view id, AncestorSink& sink) {
  auto ancestors = GetAncestors(id);
  if (!ancestors) return std::unexpected(std::move(ancestors.error()));
  for (const std::string& ancestor : *ancestors) sink.Ancestor(ancestor);
  return Ok();
}

}  // namespace pellith
