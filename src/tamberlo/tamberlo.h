#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/tracking.h"
#include "models/value.h"
#include "tamberlo/beat_clock.h"
#include "tamberlo/bus_buffer_gauge.h"
#include "tamberlo/bus_connection.h"
#include "tamberlo/bus_holder.h"
#include "tamberlo/bus_url.h"
#include "tamberlo/operation_registry.h"
#include "tamberlo/status_publisher.h"

namespace pellith {

// Follows each decision operation on the shared beat clock and announces every phase change as a
// status message on the bus. Works without a bus connection: operations are still kept and
// reported, nothing is published. All methods are safe to call concurrently.
class TamberloIntegration {
 public:
  TamberloIntegration(std::string clusterID, std::string agentID, std::int64_t tempo, TamberloClock clock = {});
  ~TamberloIntegration();
  TamberloIntegration(const TamberloIntegration&) = delete;
  TamberloIntegration& operator=(const TamberloIntegration&) = delete;

  // Connects to the comma-separated server list once; a failure leaves the tracker unconnected,
  // unless options.retryInBackground: the client then goes on trying (BusHolder::Connect) and logs
  // the connected line when it gets there; statuses of operations before that are not published,
  // nor held. Once connected the client logs losing the connection, getting it back and giving up.
  Status Connect(std::string_view natsURL, BusOptions options = {});
  // True while a failed first connect is being tried again in the background.
  bool ConnectingInBackground() const;
  // Writes out what the client still holds (when connected), closes and releases the connection.
  // Returns within kBusCloseBound (plus a thread start) whatever the server does.
  void Close();

  Status StartDecisionOperation(std::string_view operationID, std::string_view operationType,
                                std::int64_t estimatedBeats, std::optional<json::Object> data);
  Status UpdateDecisionPhase(std::string_view operationID, std::string_view phase);
  Result<DecisionResult> CompleteDecisionOperation(std::string_view operationID, bool success,
                                                   std::optional<json::Object> resultData);

  // A copy of every running operation, in no defined order; nullopt when there are none. Texts longer
  // than `maxTextBytes` are cut to it (OperationRegistry::Snapshot); the operations keep theirs.
  std::optional<std::vector<DecisionOperation>> GetActiveOperations(
      std::size_t maxTextBytes = std::numeric_limits<std::size_t>::max()) const;
  json::Object GetDecisionMetrics() const;
  // The "active_operations" figure of GetDecisionMetrics alone.
  std::int64_t ActiveOperationCount() const;

  std::uint64_t GetCurrentBeat() const;
  // Publishes the status of `op` (a copy taken by the caller, whose texts the message takes over);
  // does nothing without a connection.
  Status EmitDecisionStatus(DecisionOperation op);

  // True when a connection exists and is up (not reconnecting, not closed). Read from state this
  // tracker keeps from the client's connection events, so it never waits for the client.
  bool Connected() const;

  BusCounters GetBusCounters() const;
  // Bytes of statuses the bus client holds unsent, as sampled about once a second since the first
  // connect (BusBufferGauge); 0 without a connection.
  std::uint64_t BusBufferedBytes() const { return bufferGauge_.Bytes(); }

  const std::string& Subject() const { return statuses_.Subject(); }

 private:
  TimeValue Now() const;

  const std::int64_t tempo_;
  const TamberloClock clock_;
  BusHolder bus_;
  BusBufferGauge bufferGauge_{bus_};  // after bus_, so it stops first
  const StatusPublisher statuses_;    // reads clock_
  OperationRegistry operations_;
};

std::unique_ptr<TamberloIntegration> NewTamberloIntegration(std::string clusterID, std::string agentID,
                                                            std::int64_t tempo, TamberloClock clock = {});

}  // namespace pellith
