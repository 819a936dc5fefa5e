/*
 * Forwards an operation's start, phases and end to the tracker, while two flags tell the
 * destructor whether a failed completion is still owed.
 */
#include "core/tracked_operation.h"

#include <utility>

#include "log/log.h"
#include "models/tracking.h"
#include "tamberlo/tamberlo.h"

namespace pellith {

TrackedOperation::~TrackedOperation() {
  if (!started_ || completed_) return;
  // Destructors are noexcept by default, so an exception escaping here would terminate the
  // process.
  try {
    json::Object data{{"error", "bundle handler failed"}};
    data.emplace("details", failure_.empty() ? std::string("ended without completing the operation") : failure_);
    Complete(false, std::move(data));
  } catch (...) {
    // Out of memory even for this: nothing more can be done here.
  }
}

void TrackedOperation::Start(std::int64_t estimatedBeats, json::Object data) {
  if (tracker_ == nullptr) return;
  auto started = tracker_->StartDecisionOperation(id_, kOperationBundleGeneration, estimatedBeats, std::move(data));
  if (started) {
    // Set only on success, so a refused start leaves the destructor nothing to complete.
    started_ = true;
  } else {
    log::Printf("⚠️ Failed to start TAMBERLO tracking: {}", started.error().message);
  }
}

void TrackedOperation::UpdatePhase(const char* next) {
  if (tracker_ != nullptr) (void)tracker_->UpdateDecisionPhase(id_, next);
}

void TrackedOperation::Complete(bool success, json::Object data) {
  // Set before the tracker is called, so the destructor does not complete again even if this call
  // fails.
  completed_ = true;
  if (tracker_ == nullptr) return;
  auto result = tracker_->CompleteDecisionOperation(id_, success, std::move(data));
  if (!result) log::Printf("⚠️ Failed to complete TAMBERLO operation: {}", result.error().message);
}

}  // namespace pellith
