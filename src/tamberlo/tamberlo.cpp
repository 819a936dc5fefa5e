/*
 * Keeps the running decision operations in a registry and, while a bus is there, publishes a
 * status message when one starts, changes phase or ends. The phase methods change the registry
 * first and publish afterwards through a lease on the bus, so a failed publish leaves a log line
 * and the caller still gets its result. An operation's StatusBasis stays with its registry entry
 * and is shared by pointer, so later messages need not encode the data again. Beats come from the
 * wall clock and the tempo, durations from the monotonic clock.
 */
#include "tamberlo/tamberlo.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "json/records.h"
#include "log/log.h"

namespace pellith {

// The publisher keeps a reference to the clock, so it is given the member clock_ and not the
// parameter, which has been moved from by then. This relies on tempo_ and clock_ being declared
// before statuses_.
TamberloIntegration::TamberloIntegration(std::string clusterID, std::string agentID, std::int64_t tempo,
                                         TamberloClock clock)
    : tempo_(tempo), clock_(std::move(clock)), statuses_(std::move(clusterID), std::move(agentID), tempo_, clock_) {}

// Members go in reverse order of declaration: statuses_ before the clock_ it refers to,
// bufferGauge_ before the bus_ it was built on.
TamberloIntegration::~TamberloIntegration() = default;

TimeValue TamberloIntegration::Now() const {
  TimeValue t;
  t.wall = clock_.wall();
  t.mono = clock_.monotonic();
  t.utcOffsetSeconds = clock_.utcOffset(t.wall);
  return t;
}

std::uint64_t TamberloIntegration::GetCurrentBeat() const {
  // Rounded down to whole seconds in the same way as in StatusPublisher::Publish, so both give one
  // beat for one instant: 10.9 s counts as 10.
  const auto epochSeconds = std::chrono::floor<std::chrono::seconds>(clock_.wall().time_since_epoch()).count();
  return BeatAt(epochSeconds, tempo_);
}

// The late-connect callback carries its own copy of the tempo, so it needs nothing from this
// object when it runs.
Status TamberloIntegration::Connect(std::string_view natsURL, BusOptions options) {
  log::Printf("🥁 Connecting to TAMBERLO infrastructure at {}", MaskUrlSecrets(natsURL));
  // A connection that keeps trying says so once it is there, as a first connect does.
  options.onLateConnect = [tempo = tempo_] { log::Printf("✅ Connected to TAMBERLO tempo grid ({} bpm)", tempo); };
  PELLITH_RETURN_IF_ERROR(bus_.Connect(natsURL, options));
  bufferGauge_.Start();
  log::Printf("✅ Connected to TAMBERLO tempo grid ({} bpm)", tempo_);
  return Ok();
}

void TamberloIntegration::Close() { bus_.Close(); }

bool TamberloIntegration::Connected() const { return bus_.Connected(); }

bool TamberloIntegration::ConnectingInBackground() const { return bus_.Trying(); }

BusCounters TamberloIntegration::GetBusCounters() const { return bus_.Counters(); }

Status TamberloIntegration::StartDecisionOperation(std::string_view operationID, std::string_view operationType,
                                                   std::int64_t estimatedBeats, std::optional<json::Object> data) {
  const std::uint64_t currentBeat = GetCurrentBeat();
  ActiveOperation entry;
  DecisionOperation& op = entry.op;
  op.ID = std::string(operationID);
  op.OperationType = std::string(operationType);
  op.StartBeat = currentBeat;
  op.EstimatedBeats = estimatedBeats;
  op.Phase = phase::kStarted;
  op.StartTime = Now();
  op.Data = std::move(data);
  // Without a bus there is nothing to publish; with one, what the messages repeat is encoded here,
  // outside the lock, once for the whole operation.
  if (bus_.Present()) entry.basis = MakeStatusBasis(op);
  // `entry` is moved away on the next line, so the pointer is copied first; the basis then stays
  // alive for the publish below even if another thread ends the operation meanwhile.
  const std::shared_ptr<const StatusBasis> basis = entry.basis;
  operations_.Put(operationID, std::move(entry));
  // The status line and the operation's own line go to the log together.
  log::Batch lines;
  if (basis) {
    if (const BusHolder::Lease bus(bus_); bus) {
      if (auto emitted = statuses_.Publish(*bus, operationID, phase::kStarted, *basis, lines); !emitted) {
        lines.Printf("⚠️ Failed to emit decision status: {}", emitted.error().message);
      }
    }
  }
  if (log::Verbose()) {
    lines.Printf("📊 Started {} operation {} at beat {} (estimated: {} beats)", operationType, operationID, currentBeat,
                 estimatedBeats);
  }
  return Ok();
}

Status TamberloIntegration::UpdateDecisionPhase(std::string_view operationID, std::string_view phase) {
  // Without a bus there is nothing to publish, so nothing is taken from the operation for it.
  const bool publishing = bus_.Present();
  std::shared_ptr<const StatusBasis> basis;
  const bool found = operations_.Update(operationID, [&](ActiveOperation& entry) {
    entry.op.Phase = std::string(phase);
    if (publishing) {
      // An operation started before the bus came has no basis yet.
      if (!entry.basis) entry.basis = MakeStatusBasis(entry.op);
      basis = entry.basis;
    }
  });
  if (!found) {
    log::Printf("⚠️ Decision operation {} not found for phase update", operationID);
    return Fail(fmt::format("operation not found: {}", operationID));
  }
  log::Batch lines;
  // Null when no bus was there at the start of this call: this phase then goes unpublished even if
  // one has come since.
  if (basis) {
    if (const BusHolder::Lease bus(bus_); bus) {
      if (auto emitted = statuses_.Publish(*bus, operationID, phase, *basis, lines); !emitted) {
        lines.Printf("⚠️ Failed to emit decision status: {}", emitted.error().message);
      }
    }
  }
  if (log::Verbose()) lines.Printf("🔄 Updated decision {} to phase {}", operationID, phase);
  return Ok();
}

Result<DecisionResult> TamberloIntegration::CompleteDecisionOperation(std::string_view operationID, bool success,
                                                                      std::optional<json::Object> resultData) {
  // The entry belongs to this call from here on, so `op` can be changed and read below without
  // going through the registry.
  std::optional<ActiveOperation> entry = operations_.Take(operationID);
  if (!entry) return Fail(fmt::format("operation not found: {}", operationID));
  DecisionOperation& op = entry->op;

  // One reading serves both EndBeat and BeatsTaken: from beat 100 to 107 takes 7. With a clock set
  // back to beat 99 it takes 0, while EndBeat still says 99, below StartBeat.
  const std::uint64_t currentBeat = GetCurrentBeat();
  // A wall clock stepped back across a beat boundary must not wrap the count to nearly 2^64.
  const std::uint64_t beatsTaken = currentBeat >= op.StartBeat ? currentBeat - op.StartBeat : 0;
  // Unaffected by steps of the wall clock, so DurationMS can be well above zero where BeatsTaken
  // is 0.
  const auto elapsed = clock_.monotonic() - op.StartTime.mono;

  DecisionResult result;
  result.OperationID = op.ID;
  result.OperationType = op.OperationType;
  result.Success = success;
  result.BeatsTaken = beatsTaken;
  result.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.StartBeat = op.StartBeat;
  result.EndBeat = currentBeat;
  result.ResultData = std::move(resultData);

  op.Phase = success ? phase::kCompleted : phase::kFailed;
  log::Batch lines;
  if (const BusHolder::Lease bus(bus_); bus) {
    // An operation started without a bus, and not updated since one came, has no basis yet. It is
    // encoded here, under the lease, so that no work is done when there is nothing to publish.
    const std::shared_ptr<const StatusBasis> basis = entry->basis ? entry->basis : MakeStatusBasis(op);
    if (auto emitted = statuses_.Publish(*bus, op.ID, op.Phase, *basis, lines); !emitted) {
      lines.Printf("⚠️ Failed to emit final decision status: {}", emitted.error().message);
    }
  }
  if (log::Verbose()) {
    lines.Printf("✅ Completed decision {} - Success: {} (took {} beats, {}ms)", operationID, success, beatsTaken,
                 result.DurationMS);
  }
  return result;
}

// Unlike the phase methods, this hands a publish failure to the caller; having no bus counts as
// success.
Status TamberloIntegration::EmitDecisionStatus(DecisionOperation op) {
  log::Batch lines;  // sent after the lease has ended, as in the phase methods
  const BusHolder::Lease bus(bus_);
  if (!bus) return Ok();
  const StatusBasis basis{std::move(op.OperationType), op.EstimatedBeats, json::EncodeStatusMetadata(op.Data)};
  return statuses_.Publish(*bus, op.ID, op.Phase, basis, lines);
}

std::optional<std::vector<DecisionOperation>> TamberloIntegration::GetActiveOperations(std::size_t maxTextBytes) const {
  return operations_.Snapshot(maxTextBytes);
}

std::int64_t TamberloIntegration::ActiveOperationCount() const { return operations_.ActiveCount(); }

json::Object TamberloIntegration::GetDecisionMetrics() const {
  json::Object types;
  json::Object phases;
  // One call supplies the active figure and both tables; asking for each separately could mix
  // different moments.
  OperationCounts counts = operations_.Counts();
  for (auto& [k, n] : counts.byType) types.emplace(k, n);
  for (auto& [k, n] : counts.byPhase) phases.emplace(k, n);
  return json::Object{
      {"active_operations", counts.active},
      {"operation_types", std::move(types)},
      {"operation_phases", std::move(phases)},
      {"cluster_id", statuses_.ClusterID()},
      {"agent_id", statuses_.AgentID()},
      {"tempo_bpm", tempo_},
      {"connected", Connected()},
  };
}

std::unique_ptr<TamberloIntegration> NewTamberloIntegration(std::string clusterID, std::string agentID,
                                                            std::int64_t tempo, TamberloClock clock) {
  return std::make_unique<TamberloIntegration>(std::move(clusterID), std::move(agentID), tempo, std::move(clock));
}

}  // namespace pellith
