#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/request_budget.h"
#include "core/bundle_budget.h"
#include "core/operation_ids.h"
#include "core/walk.h"
#include "models/decision.h"
#include "storage/storage.h"

namespace pellith {

class TamberloIntegration;

// What every bundle is made from, shared by all requests: the store, the tracker (nullptr: none),
// the source of operation ids and the budget each bundle keeps to.
struct BundleSources {
  Storage& store;
  TamberloIntegration* tracker = nullptr;
  OperationIds& operationIds;
  BundleBudget budget{};
};

// The bundle for `request`, as its JSON text (without a trailing newline): the request is checked,
// tracked as one operation through its phases when there is a tracker, the start decision looked up,
// the graph walked back from it and the sections derived from the timeline, all on one read of the
// store. The operation is completed before this returns, with the outcome the caller reports.
//
// What the caller may want to know of a bundle besides its text: the walk's counts when a walk ran,
// and the operation id of a bundle that failed (empty when it was refused before it got one).
struct BundleReport {
  std::optional<WalkStats> walked;
  std::string operationId;
};

// The error's message is what the caller is to be told, and its kind says which failure it is:
// kInvalid for a request with neither start id nor query, kNotFound for a start decision that does
// not exist, kDeadline ("bundle deadline exceeded") and kGone ("client gone") for a bundle stopped
// by its `budget` (checked before the first read of the store and throughout the walk), kOverBudget
// for a bundle past the sources' budget (the walk reaching more decisions, or the answer taking more
// bytes, than allowed), otherwise (kFailed) the store's failure to look the start up, the walk's
// failure, or the encoder's (a score that is not a finite number). The operation of a stopped or
// refused bundle completes as failed with the same reason.
//
// An exception from the store or the walk completes the operation as failed and goes on to the
// caller.
Result<std::string> GenerateBundle(const BundleSources& sources, const DecisionBundleRequest& request,
                                   BundleReport* report = nullptr, RequestBudget* budget = nullptr);

}  // namespace pellith
