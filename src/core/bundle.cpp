#include "core/bundle.h"

#include <fmt/format.h>

#include <exception>
#include <span>
#include <utility>

#include "common/time_text.h"
#include "core/rules.h"
#include "core/tracked_operation.h"
#include "json/records.h"
#include "models/tracking.h"

namespace pellith {

namespace {

// A bundle stopped by its budget: its operation fails with the reason, which the caller is told.
std::unexpected<Error> Stopped(TrackedOperation& operation, Error why) {
  operation.Complete(false, json::Object{{"error", why.message}});
  return std::unexpected(std::move(why));
}

// Everything after the request has been checked, under the request's tracked operation.
Result<std::string> AssembleBundle(const BundleSources& sources, const DecisionBundleRequest& req,
                                   TrackedOperation& operation, std::optional<WalkStats>* walked,
                                   RequestBudget* budget) {
  if (sources.tracker != nullptr) {
    operation.Start(EstimateBundleComplexity(req), json::Object{
                                                       {"start_id", req.StartID},
                                                       {"role", req.Role},
                                                       {"max_hops", req.MaxHops},
                                                       {"top_k", req.TopK},
                                                       {"query", req.Query},
                                                   });
  }
  operation.UpdatePhase(phase::kTraversing);

  // A request that waited out its time for a worker, or whose client left meanwhile, reads nothing.
  if (budget != nullptr) {
    if (const StopReason stop = budget->Check(); stop != StopReason::kNone)
      return Stopped(operation, StoppedError(stop));
  }

  // The existence check and the walk read one version of the graph. A store that cannot begin the
  // read answers as the lookup would have.
  Storage& store = sources.store;
  auto read = store.BeginRead();
  const Result<bool> startNode = read ? store.HasDecision(req.StartID) : std::unexpected(std::move(read.error()));
  if (!startNode) {
    operation.Complete(false,
                       json::Object{{"error", "failed to get start node"}, {"details", startNode.error().message}});
    return Fail(fmt::format("Failed to get start node: {}", startNode.error().message));
  }
  if (!*startNode) {
    operation.Complete(false, json::Object{{"error", "start node not found"}});
    return Fail("Start node not found", ErrorKind::kNotFound);
  }

  operation.UpdatePhase(phase::kScoring);

  WalkStats walkStats;
  auto timeline =
      WalkBack(store, req.StartID, req.Query, req.Role, req.MaxHops, req.TopK, &walkStats, budget, sources.budget);
  read->reset();
  if (walked != nullptr) *walked = walkStats;
  if (!timeline && (timeline.error().kind == ErrorKind::kDeadline || timeline.error().kind == ErrorKind::kGone)) {
    return Stopped(operation, std::move(timeline.error()));
  }
  if (!timeline) {
    if (timeline.error().kind == ErrorKind::kOverBudget) {
      operation.Complete(false, json::Object{{"error", "over budget"}, {"details", timeline.error().message}});
      return std::unexpected(std::move(timeline.error()));
    }
    operation.Complete(false, json::Object{{"error", "walkback failed"}, {"details", timeline.error().message}});
    return Fail(fmt::format("Failed to walk provenance graph: {}", timeline.error().message));
  }

  operation.UpdatePhase(phase::kSummarizing);

  DecisionBundleResponse response;
  response.Timeline = std::move(*timeline);
  const std::span<const DecisionRecordSummary> decisions =
      response.Timeline ? std::span<const DecisionRecordSummary>(*response.Timeline)
                        : std::span<const DecisionRecordSummary>();
  response.BundleID = fmt::format("bundle:{}", req.StartID);
  response.StartID = req.StartID;
  response.GeneratedAt = NowRfc3339Utc();
  response.Summary = fmt::format("Decision bundle for {}, found {} related decisions through {}-hop traversal.",
                                 req.StartID, decisions.size(), req.MaxHops);
  response.ConstraintsSummary = GenerateConstraintsSummary(decisions);
  response.KeyEvidenceRefs = ExtractEvidenceRefs(decisions);
  response.GoalAlignment = CalculateGoalAlignment(decisions, req.Query);
  response.SuggestedActions = GenerateSuggestedActions(decisions, req.Role);
  response.Escalation = CheckEscalationNeeded(decisions);
  response.CacheHit = false;

  // The operation completes after encoding, so the tracker records what the client actually gets.
  // A typical bundle takes about 400 bytes per decision and 600 for the rest; the reserve leaves
  // room above that, so most bundles are written without growing the buffer.
  // The answer is held to its budget as it is written: past it, writing stops.
  auto text = json::EncodeWithin(response, sources.budget.maxAnswerBytes, 1024 + 512 * decisions.size());
  if (!text) {
    if (text.error().kind == ErrorKind::kOverBudget) {
      auto over = AnswerBytesOverBudget(sources.budget.maxAnswerBytes);
      operation.Complete(false, json::Object{{"error", "over budget"}, {"details", over.error().message}});
      return over;
    }
    operation.Complete(false, json::Object{{"error", "failed to encode response"}, {"details", text.error().message}});
    return std::unexpected(std::move(text.error()));
  }
  operation.Complete(true, json::Object{{"bundle_id", response.BundleID},
                                        {"decisions_found", static_cast<std::int64_t>(decisions.size())},
                                        {"start_node_id", req.StartID},
                                        {"role", req.Role},
                                        {"max_hops", req.MaxHops}});
  return std::move(*text);
}

}  // namespace

Result<std::string> GenerateBundle(const BundleSources& sources, const DecisionBundleRequest& request,
                                   BundleReport* report, RequestBudget* budget) {
  if (request.StartID.empty() && request.Query.empty()) {
    return Fail("start_id or query is required", ErrorKind::kInvalid);
  }
  // The guard stands for the operation id from here on; an exception records what it was before the
  // caller turns it into a failure of its own.
  TrackedOperation operation(sources.tracker, sources.operationIds.Next());
  try {
    auto bundle = AssembleBundle(sources, request, operation, report != nullptr ? &report->walked : nullptr, budget);
    // Only a failure is reported with its id: a bundle's text carries none, and a copy would cost.
    if (!bundle && report != nullptr) report->operationId = operation.Id();
    return bundle;
  } catch (const std::exception& e) {
    operation.Failed(e.what());
    throw;
  } catch (...) {
    operation.Failed("unknown exception");
    throw;
  }
}

}  // namespace pellith
