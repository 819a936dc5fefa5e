#pragma once

#include <cstdint>
#include <string>

#include "models/value.h"

namespace pellith {

class TamberloIntegration;

// The operation of one bundle request in the tracker (none: nullptr, and every call only keeps the
// id). Complete() ends it; when it was started and is left without that (an early return, an
// exception), the destructor completes it as failed, so it never stays in the registry or counted as
// active.
class TrackedOperation {
 public:
  TrackedOperation(TamberloIntegration* tracker, std::string id) : tracker_(tracker), id_(std::move(id)) {}
  ~TrackedOperation();
  TrackedOperation(const TrackedOperation&) = delete;
  TrackedOperation& operator=(const TrackedOperation&) = delete;

  const std::string& Id() const { return id_; }

  // Starts the operation as a bundle generation; a failure to start is logged and the bundle goes on.
  void Start(std::int64_t estimatedBeats, json::Object data);
  // Moves it to the next phase; the tracker logs a failed update itself.
  void UpdatePhase(const char* next);
  // Ends it with its outcome; a failure to complete is logged.
  void Complete(bool success, json::Object data);
  // What ended the handler, for the completion the destructor makes.
  void Failed(std::string what) { failure_ = std::move(what); }

 private:
  TamberloIntegration* const tracker_;
  const std::string id_;
  std::string failure_;
  bool started_ = false;
  bool completed_ = false;
};

}  // namespace pellith
