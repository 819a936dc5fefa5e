#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "models/tracking.h"
#include "tamberlo/beat_clock.h"
#include "tamberlo/bus_connection.h"

namespace pellith {

namespace log {
class Batch;
}

// What every status message of one operation repeats, encoded once for all of them.
struct StatusBasis {
  DecisionOperationType operationType;
  std::int64_t estimatedBeats = 0;
  Result<std::string> metadata;  // json::EncodeStatusMetadata of the operation's data
};

// The basis of the messages of `op`.
std::shared_ptr<const StatusBasis> MakeStatusBasis(const DecisionOperation& op);

// Writes the status messages of one tracker and publishes them: who sends them, on which subject,
// with beats at which tempo. Safe to use from any thread.
class StatusPublisher {
 public:
  // Publishes on "tamberlo.decision.<clusterID>.<agentID>". `clock` must outlive the publisher.
  StatusPublisher(std::string clusterID, std::string agentID, std::int64_t tempo, const TamberloClock& clock);

  const std::string& ClusterID() const { return clusterID_; }
  const std::string& AgentID() const { return agentID_; }
  const std::string& Subject() const { return subject_; }

  // Publishes one phase of an operation on `bus` and adds its line to `lines`; the operation's texts
  // are only read. A status that is not published is counted on `bus`.
  Status Publish(BusConnection& bus, std::string_view operationID, std::string_view phase, const StatusBasis& basis,
                 log::Batch& lines) const;

 private:
  const std::string clusterID_;
  const std::string agentID_;
  const std::int64_t tempo_;
  const std::string subject_;
  const TamberloClock& clock_;
};

}  // namespace pellith
