#include "tamberlo/tamberlo.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <utility>

#include "common/percent.h"
#include "json/records.h"
#include "log/log.h"

namespace pellith {

namespace {

// A Close waits at most this long for the server to confirm what the client still held.
constexpr std::int64_t kCloseFlushTimeoutMs = 2000;

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

struct ConnectionDeleter {
  void operator()(natsConnection* nc) const { natsConnection_Destroy(nc); }
};
using ConnectionPtr = std::unique_ptr<natsConnection, ConnectionDeleter>;

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view TrimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto comma = s.find(',', from);
    parts.push_back(s.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return parts;
}

// Where the user information of one URL lies: [begin, at) with `at` the position of its last '@'.
// The last '@' counts, as URL parsers do, so a password holding '@' or '/' is still covered whole.
struct UserInfoSpan {
  std::size_t begin = 0;
  std::size_t at = std::string_view::npos;
};

UserInfoSpan UserInfoOf(std::string_view url) {
  UserInfoSpan span;
  span.at = url.rfind('@');
  if (span.at == std::string_view::npos) return span;
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos && scheme + 3 <= span.at) span.begin = scheme + 3;
  return span;
}

std::string MaskOne(std::string_view url) {
  const UserInfoSpan span = UserInfoOf(url);
  if (span.at == std::string_view::npos) return std::string(url);
  const std::string_view userInfo = url.substr(span.begin, span.at - span.begin);
  const auto colon = userInfo.find(':');
  const std::size_t keep = colon == std::string_view::npos ? span.begin : span.begin + colon + 1;
  std::string out(url.substr(0, keep));
  out.append("***");
  out.append(url.substr(span.at));
  return out;
}

// The passwords and tokens of the listed URLs, as written and percent-decoded, longest first, so
// that error texts can be scrubbed of them.
std::vector<std::string> SecretsOf(const std::vector<std::string>& servers) {
  std::vector<std::string> secrets;
  for (const auto& url : servers) {
    const UserInfoSpan span = UserInfoOf(url);
    if (span.at == std::string_view::npos) continue;
    std::string_view userInfo = std::string_view(url).substr(span.begin, span.at - span.begin);
    const auto colon = userInfo.find(':');
    const std::string_view secret = colon == std::string_view::npos ? userInfo : userInfo.substr(colon + 1);
    if (secret.empty()) continue;
    secrets.emplace_back(secret);
    std::string decoded = PercentDecodeLenient(secret);
    if (!decoded.empty() && decoded != secret) secrets.push_back(std::move(decoded));
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

std::string Redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return text;
}

// The service's texts for the client statuses it names; any other failure keeps the client's own
// text (the detailed thread-local one when it belongs to this failure).
std::string ClientErrorText(natsStatus s) {
  switch (s) {
    case NATS_NO_SERVER:
      return "nats: no servers available for connection";
    case NATS_INSUFFICIENT_BUFFER:  // what a publication meets once the reconnect buffer is full
      return "nats: outbound buffer limit exceeded";
    case NATS_CONNECTION_CLOSED:
      return "nats: connection closed";
    case NATS_MAX_PAYLOAD:
      return "nats: maximum payload exceeded";
    default:
      break;
  }
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last != s || text == nullptr || *text == '\0') return natsStatus_GetText(s);
  // The detailed text starts with the client's source location, "(url.c:42): invalid port 'x'";
  // the message is what follows it.
  std::string_view detail(text);
  if (detail.starts_with('(')) {
    const auto end = detail.find("): ");
    if (end != std::string_view::npos && detail.substr(0, end).find(".c:") != std::string_view::npos) {
      detail.remove_prefix(end + 3);
    }
  }
  return std::string(detail.empty() ? std::string_view(natsStatus_GetText(s)) : detail);
}

std::uint64_t ToUint64(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
  // Out-of-range values give the hardware's "indefinite" integer, as the conversion instruction does.
  if (std::isnan(x)) return kTopBit;
  if (x >= kTwo63) {
    const double rest = x - kTwo63;
    const std::int64_t low = rest < kTwo63 ? static_cast<std::int64_t>(rest) : INT64_MIN;
    return static_cast<std::uint64_t>(low) | kTopBit;
  }
  if (x >= -kTwo63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
  return kTopBit;
}

}  // namespace

std::uint64_t BeatAt(std::int64_t unixSeconds, std::int64_t tempo) {
  const double beatsPerSecond = static_cast<double>(tempo) / 60.0;
  return ToUint64(std::trunc(static_cast<double>(unixSeconds) * beatsPerSecond));
}

std::string MaskUrlSecrets(std::string_view urls) {
  std::string out;
  bool first = true;
  for (const auto part : SplitCommas(urls)) {
    if (!first) out.push_back(',');
    first = false;
    out.append(MaskOne(part));
  }
  return out;
}

struct TamberloIntegration::Bus {
  explicit Bus(natsConnection* c) : nc(c) {}
  ConnectionPtr nc;
};

TamberloIntegration::TamberloIntegration(std::string clusterID, std::string agentID, std::int64_t tempo,
                                         TamberloClock clock)
    : clusterID_(std::move(clusterID)),
      agentID_(std::move(agentID)),
      tempo_(tempo),
      subject_(fmt::format("tamberlo.decision.{}.{}", clusterID_, agentID_)),
      clock_(std::move(clock)) {}

TamberloIntegration::~TamberloIntegration() = default;

std::shared_ptr<TamberloIntegration::Bus> TamberloIntegration::CurrentBus() const {
  std::lock_guard lock(busMu_);
  return bus_;
}

TimeValue TamberloIntegration::Now() const {
  TimeValue t;
  t.wall = clock_.wall();
  t.mono = clock_.monotonic();
  t.utcOffsetSeconds = clock_.utcOffset(t.wall);
  return t;
}

std::uint64_t TamberloIntegration::GetCurrentBeat() const {
  const auto epochSeconds = std::chrono::floor<std::chrono::seconds>(clock_.wall().time_since_epoch()).count();
  return BeatAt(epochSeconds, tempo_);
}

Status TamberloIntegration::Connect(std::string_view natsURL) {
  log::Printf("🥁 Connecting to TAMBERLO infrastructure at {}", MaskUrlSecrets(natsURL));

  std::vector<std::string> servers;
  for (const auto part : SplitCommas(natsURL)) {
    const auto server = TrimBlanks(part);
    if (!server.empty()) servers.emplace_back(server);
  }
  const std::vector<std::string> secrets = SecretsOf(servers);
  auto failWith = [&](natsStatus s) {
    return Fail("failed to connect to NATS: " + Redacted(ClientErrorText(s), secrets));
  };
  if (servers.empty()) return failWith(NATS_NO_SERVER);

  natsOptions* rawOptions = nullptr;
  natsStatus s = natsOptions_Create(&rawOptions);
  if (s != NATS_OK) return failWith(s);
  OptionsPtr options(rawOptions);

  std::vector<const char*> serverList;
  serverList.reserve(servers.size());
  for (const auto& server : servers) serverList.push_back(server.c_str());
  s = natsOptions_SetServers(options.get(), serverList.data(), static_cast<int>(serverList.size()));
  // The client's defaults (libnats 3.4) already are the figures this tracker relies on: a 2 s connect
  // time-out, one attempt per server on the first connect (no retry on failed connect), reconnection
  // allowed with 2 s waits plus jitter below 100 ms (1 s with TLS), 60 attempts per server, and 8 MiB
  // held while reconnecting. Only the server order differs: the client shuffles the list, and here it
  // is kept as listed, so the first server named is the one preferred and every instance of the service
  // tries the servers in the order its operator wrote them (predictable connects and logs).
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(options.get(), true);
  if (s != NATS_OK) return failWith(s);

  natsConnection* rawConnection = nullptr;
  s = natsConnection_Connect(&rawConnection, options.get());
  ConnectionPtr connection(rawConnection);
  if (s != NATS_OK) return failWith(s);

  auto fresh = std::make_shared<Bus>(connection.release());
  {
    std::lock_guard lock(busMu_);
    bus_.swap(fresh);
  }
  fresh.reset();  // a connection made by an earlier Connect, released outside the lock
  log::Printf("✅ Connected to TAMBERLO tempo grid ({} bpm)", tempo_);
  return Ok();
}

void TamberloIntegration::Close() {
  std::shared_ptr<Bus> closing;
  {
    std::lock_guard lock(busMu_);
    closing = std::move(bus_);
  }
  if (!closing) return;
  natsConnection* nc = closing->nc.get();
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
    (void)natsConnection_FlushTimeout(nc, kCloseFlushTimeoutMs);
  }
  // Closing drops what is held for a reconnection; publishers still holding the handle now fail with
  // "connection closed", and the last of them frees it.
  natsConnection_Close(nc);
  closing.reset();
  log::Line("🔌 Disconnected from TAMBERLO infrastructure");
}

bool TamberloIntegration::Connected() const {
  const auto b = CurrentBus();
  return b && natsConnection_Status(b->nc.get()) == NATS_CONN_STATUS_CONNECTED;
}

// Placeholder until the connection's events are counted: nothing is counted yet.
BusCounters TamberloIntegration::GetBusCounters() const { return {}; }

Status TamberloIntegration::StartDecisionOperation(std::string_view operationID, std::string_view operationType,
                                                   std::int64_t estimatedBeats, std::optional<json::Object> data) {
  const std::uint64_t currentBeat = GetCurrentBeat();
  DecisionOperation op;
  op.ID = std::string(operationID);
  op.OperationType = std::string(operationType);
  op.StartBeat = currentBeat;
  op.EstimatedBeats = estimatedBeats;
  op.Phase = phase::kStarted;
  op.StartTime = Now();
  op.Data = std::move(data);
  {
    std::lock_guard lock(opsMu_);
    activeOperations_.insert_or_assign(op.ID, op);
  }
  if (auto emitted = EmitDecisionStatus(op); !emitted) {
    log::Printf("⚠️ Failed to emit decision status: {}", emitted.error().message);
  }
  log::Printf("📊 Started {} operation {} at beat {} (estimated: {} beats)", op.OperationType, op.ID, currentBeat,
              estimatedBeats);
  return Ok();
}

Status TamberloIntegration::UpdateDecisionPhase(std::string_view operationID, std::string_view phase) {
  const std::string id(operationID);
  std::optional<DecisionOperation> copy;
  {
    std::lock_guard lock(opsMu_);
    if (auto it = activeOperations_.find(id); it != activeOperations_.end()) {
      it->second.Phase = std::string(phase);
      copy = it->second;
    }
  }
  if (!copy) {
    log::Printf("⚠️ Decision operation {} not found for phase update", id);
    return Fail("operation not found: " + id);
  }
  if (auto emitted = EmitDecisionStatus(*copy); !emitted) {
    log::Printf("⚠️ Failed to emit decision status: {}", emitted.error().message);
  }
  log::Printf("🔄 Updated decision {} to phase {}", id, phase);
  return Ok();
}

Result<DecisionResult> TamberloIntegration::CompleteDecisionOperation(std::string_view operationID, bool success,
                                                                      std::optional<json::Object> resultData) {
  const std::string id(operationID);
  std::optional<DecisionOperation> op;
  {
    std::lock_guard lock(opsMu_);
    if (auto it = activeOperations_.find(id); it != activeOperations_.end()) {
      op = std::move(it->second);
      activeOperations_.erase(it);
    }
  }
  if (!op) return Fail("operation not found: " + id);

  const std::uint64_t currentBeat = GetCurrentBeat();
  // A wall clock stepped back across a beat boundary must not wrap the count to nearly 2^64.
  const std::uint64_t beatsTaken = currentBeat >= op->StartBeat ? currentBeat - op->StartBeat : 0;
  const auto elapsed = clock_.monotonic() - op->StartTime.mono;

  DecisionResult result;
  result.OperationID = op->ID;
  result.OperationType = op->OperationType;
  result.Success = success;
  result.BeatsTaken = beatsTaken;
  result.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.StartBeat = op->StartBeat;
  result.EndBeat = currentBeat;
  result.ResultData = std::move(resultData);

  op->Phase = success ? phase::kCompleted : phase::kFailed;
  if (auto emitted = EmitDecisionStatus(*op); !emitted) {
    log::Printf("⚠️ Failed to emit final decision status: {}", emitted.error().message);
  }
  log::Printf("✅ Completed decision {} - Success: {} (took {} beats, {}ms)", id, success, beatsTaken,
              result.DurationMS);
  return result;
}

Status TamberloIntegration::EmitDecisionStatus(const DecisionOperation& op) {
  const auto b = CurrentBus();
  if (!b) return Ok();

  DecisionStatus status;
  status.ClusterID = clusterID_;
  status.AgentID = agentID_;
  status.OperationID = op.ID;
  status.OperationType = op.OperationType;
  status.Phase = op.Phase;
  status.Beat = GetCurrentBeat();
  status.EstimatedBeats = op.EstimatedBeats;
  status.Timestamp = FormatRfc3339(std::chrono::floor<std::chrono::seconds>(clock_.wall()), 0, false);
  status.Metadata = op.Data;

  auto payload = json::Encode(status);
  if (!payload) return Fail("failed to marshal status: " + payload.error().message);
  if (payload->size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail("failed to publish status: " + ClientErrorText(NATS_MAX_PAYLOAD));
  }
  const natsStatus s =
      natsConnection_Publish(b->nc.get(), subject_.c_str(), payload->data(), static_cast<int>(payload->size()));
  if (s != NATS_OK) return Fail("failed to publish status: " + ClientErrorText(s));
  log::Printf("📡 Emitted decision status: {} - {}", op.ID, op.Phase);
  return Ok();
}

std::optional<std::vector<DecisionOperation>> TamberloIntegration::GetActiveOperations() const {
  std::lock_guard lock(opsMu_);
  if (activeOperations_.empty()) return std::nullopt;
  std::vector<DecisionOperation> operations;
  operations.reserve(activeOperations_.size());
  for (const auto& [id, op] : activeOperations_) operations.push_back(op);
  return operations;
}

json::Object TamberloIntegration::GetDecisionMetrics() const {
  std::int64_t active = 0;
  json::Object types;
  json::Object phases;
  {
    std::lock_guard lock(opsMu_);
    active = static_cast<std::int64_t>(activeOperations_.size());
    std::map<std::string, std::int64_t, std::less<>> typeCounts;
    std::map<std::string, std::int64_t, std::less<>> phaseCounts;
    for (const auto& [id, op] : activeOperations_) {
      ++typeCounts[op.OperationType];
      ++phaseCounts[op.Phase];
    }
    for (auto& [k, n] : typeCounts) types.emplace(k, n);
    for (auto& [k, n] : phaseCounts) phases.emplace(k, n);
  }
  return json::Object{
      {"active_operations", active},
      {"operation_types", std::move(types)},
      {"operation_phases", std::move(phases)},
      {"cluster_id", clusterID_},
      {"agent_id", agentID_},
      {"tempo_bpm", tempo_},
      {"connected", Connected()},
  };
}

std::unique_ptr<TamberloIntegration> NewTamberloIntegration(std::string clusterID, std::string agentID,
                                                            std::int64_t tempo, TamberloClock clock) {
  return std::make_unique<TamberloIntegration>(std::move(clusterID), std::move(agentID), tempo, std::move(clock));
}

void ReleaseBusClientLibrary(std::chrono::milliseconds wait) {
  (void)nats_CloseAndWait(std::max<std::int64_t>(1, wait.count()));
}

}  // namespace pellith
