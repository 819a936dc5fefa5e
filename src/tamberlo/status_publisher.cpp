#include "tamberlo/status_publisher.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/time_text.h"
#include "json/records.h"
#include "log/log.h"

namespace pellith {

namespace {

// The timestamp of a status message, "2006-01-02T15:04:05Z": whole seconds in UTC. Each thread keeps
// the last one it made, as every message of a second shares it.
std::string_view StatusTimestamp(std::chrono::system_clock::time_point now) {
  thread_local std::int64_t madeFor = INT64_MIN;
  thread_local std::string text;
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  if (second.time_since_epoch().count() != madeFor || text.empty()) {
    text = FormatRfc3339(second, 0, false);
    madeFor = second.time_since_epoch().count();
  }
  return text;
}

// A message buffer grown past this by a large metadata object is not kept for the next message.
constexpr std::size_t kKeepPayloadBytes = 16u << 10;

// Gives a thread's message buffer back when a message made it large.
class PayloadRelease {
 public:
  explicit PayloadRelease(std::string& payload) : payload_(payload) {}
  ~PayloadRelease() {
    if (payload_.capacity() > kKeepPayloadBytes) std::string().swap(payload_);
  }
  PayloadRelease(const PayloadRelease&) = delete;
  PayloadRelease& operator=(const PayloadRelease&) = delete;

 private:
  std::string& payload_;
};

}  // namespace

std::shared_ptr<const StatusBasis> MakeStatusBasis(const DecisionOperation& op) {
  return std::make_shared<const StatusBasis>(
      StatusBasis{op.OperationType, op.EstimatedBeats, json::EncodeStatusMetadata(op.Data)});
}

StatusPublisher::StatusPublisher(std::string clusterID, std::string agentID, std::int64_t tempo,
                                 const TamberloClock& clock)
    : clusterID_(std::move(clusterID)),
      agentID_(std::move(agentID)),
      tempo_(tempo),
      subject_(fmt::format("tamberlo.decision.{}.{}", clusterID_, agentID_)),
      clock_(clock) {}

Status StatusPublisher::Publish(BusConnection& bus, std::string_view operationID, std::string_view phase,
                                const StatusBasis& basis, log::Batch& lines) const {
  auto failed = [&bus](std::string message) {
    bus.CountPublishFailure();
    return Fail(std::move(message));
  };
  if (!basis.metadata) return failed("failed to marshal status: " + basis.metadata.error().message);

  json::DecisionStatusView status;
  status.ClusterID = clusterID_;
  status.AgentID = agentID_;
  status.OperationID = operationID;
  status.OperationType = basis.operationType;
  status.Phase = phase;
  // The beat and the time of the message come from one reading of the clock.
  const auto now = clock_.wall();
  status.Beat = BeatAt(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count(), tempo_);
  status.EstimatedBeats = basis.estimatedBeats;
  status.Timestamp = StatusTimestamp(now);

  // The client copies the message into its own buffer, so one buffer per thread serves them all.
  thread_local std::string payload;
  payload.clear();
  json::Writer w(payload);
  json::WriteDecisionStatus(w, status, *basis.metadata);
  const PayloadRelease release(payload);
  if (w.Failed()) return failed("failed to marshal status: " + w.Failure().message);
  if (auto published = bus.Publish(subject_, payload); !published) {
    return failed("failed to publish status: " + published.error().message);
  }
  if (log::Verbose()) lines.Printf("📡 Emitted decision status: {} - {}", operationID, phase);
  return Ok();
}

}  // namespace pellith
