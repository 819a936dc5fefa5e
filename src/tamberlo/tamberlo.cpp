#include "tamberlo/tamberlo.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "common/percent.h"
#include "common/thread_name.h"
#include "common/whole_number.h"
#include "json/records.h"
#include "log/log.h"

namespace pellith {

namespace {

// A Close waits at most this long for the server to confirm what the client still held, inside the
// overall bound of kBusCloseBound.
constexpr std::int64_t kCloseFlushTimeoutMs = 1500;
// How long Close waits for a connection that is down to finish closing.
constexpr std::chrono::milliseconds kDownCloseWait{500};
// A publish that took this long waited on a write the server did not take (the client holds its
// connection lock across socket writes, bounded by the write deadline).
constexpr std::int64_t kSlowPublishNs = 1'000'000'000;
// How long such a wait is remembered as the likely reason of a connection loss that follows it.
constexpr std::int64_t kStallMemoryNs = 10'000'000'000;

// The coarse monotonic clock: read from the vDSO without a system call, a few nanoseconds, which is
// all the publish path can afford; its ticks of a few milliseconds are plenty for spotting waits of
// a second.
std::int64_t CoarseNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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

std::uint64_t BeatAt(std::int64_t unixSeconds, std::int64_t tempo) {
  const double beatsPerSecond = static_cast<double>(tempo) / 60.0;
  return ToUint64(std::trunc(static_cast<double>(unixSeconds) * beatsPerSecond));
}

Result<int> ParseMaxReconnect(std::string_view text) {
  const std::optional<int> value = ParseWholeNumber<int>(text);
  if (!value || *value < -1) {
    return Fail(fmt::format("want a whole number of attempts from 0 up, or -1 to never give up; got {:?}", text));
  }
  return *value;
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

struct TamberloIntegration::Counters {
  std::atomic<std::uint64_t> publishFailures{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> disconnects{0};
};

struct TamberloIntegration::Bus {
  // What the tracker knows of one connection, kept up to date by the client's connection events,
  // which arrive one at a time on the client's callback thread. Reading it never waits for the
  // client. The client holds a plain pointer to it, so it keeps itself alive until the closed event,
  // the last one a connection delivers (a failed first connect delivers none).
  struct Events {
    std::shared_ptr<Counters> counters;
    std::atomic<bool> up{false};
    // Set before a deliberate close: its events are neither logged nor counted.
    std::atomic<bool> closing{false};
    // CoarseNowNs() of the latest publish that waited on a stalled write; 0: none.
    std::atomic<std::int64_t> lastStallNs{0};
    std::shared_ptr<Events> self;

    static void OnDisconnected(natsConnection* nc, void* closure);
    static void OnReconnected(natsConnection* nc, void* closure);
    static void OnClosed(natsConnection* nc, void* closure);
  };

  Bus(natsConnection* c, std::shared_ptr<Events> e) : nc(c), events(std::move(e)) {}
  // Whoever lets go of the connection last closes it; that is never a loss worth reporting.
  ~Bus() { events->closing.store(true); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  ConnectionPtr nc;
  std::shared_ptr<Events> events;
};

void TamberloIntegration::Bus::Events::OnDisconnected(natsConnection* /*nc*/, void* closure) {
  auto* events = static_cast<Events*>(closure);
  events->up.store(false);
  if (events->closing.load()) return;
  events->counters->disconnects.fetch_add(1, std::memory_order_relaxed);
  // The client clears its own error before it reports the loss, so the reason is what the tracker
  // saw itself: a publish stuck behind a write the server did not take, or else an ended connection.
  const std::int64_t stall = events->lastStallNs.load(std::memory_order_relaxed);
  if (stall != 0 && CoarseNowNs() - stall <= kStallMemoryNs) {
    log::Printf("⚠️ Lost connection to TAMBERLO infrastructure: writes to the server made no progress for {}s",
                std::chrono::duration_cast<std::chrono::seconds>(kBusWriteDeadline).count());
  } else {
    log::Line(
        "⚠️ Lost connection to TAMBERLO infrastructure: the server closed the connection or stopped answering");
  }
}

void TamberloIntegration::Bus::Events::OnReconnected(natsConnection* nc, void* closure) {
  auto* events = static_cast<Events*>(closure);
  events->up.store(true);
  events->lastStallNs.store(0, std::memory_order_relaxed);  // a stall before this is no reason for a later loss
  if (events->closing.load()) return;
  events->counters->reconnects.fetch_add(1, std::memory_order_relaxed);
  std::string url(512, '\0');
  if (natsConnection_GetConnectedUrl(nc, url.data(), url.size()) == NATS_OK) {
    url.resize(std::char_traits<char>::length(url.c_str()));
  } else {
    url = "an unknown server";
  }
  log::Printf("✅ Reconnected to TAMBERLO infrastructure at {}", MaskUrlSecrets(url));
}

void TamberloIntegration::Bus::Events::OnClosed(natsConnection* /*nc*/, void* closure) {
  auto* events = static_cast<Events*>(closure);
  // Nothing comes after this event; the state goes when this handler returns, unless the tracker
  // still holds it.
  const std::shared_ptr<Events> last = std::move(events->self);
  events->up.store(false);
  if (events->closing.load()) return;
  log::Line("⚠️ Gave up reconnecting to TAMBERLO infrastructure: statuses are no longer published until a restart");
}

TamberloIntegration::TamberloIntegration(std::string clusterID, std::string agentID, std::int64_t tempo,
                                         TamberloClock clock)
    : clusterID_(std::move(clusterID)),
      agentID_(std::move(agentID)),
      tempo_(tempo),
      subject_(fmt::format("tamberlo.decision.{}.{}", clusterID_, agentID_)),
      clock_(std::move(clock)),
      busReaders_(std::make_shared<ReaderSlots>()),
      counters_(std::make_shared<Counters>()) {}

TamberloIntegration::~TamberloIntegration() = default;

TamberloIntegration::BusLease::BusLease(const TamberloIntegration& tracker) {
  // Without a bus no slot is written at all.
  if (!tracker.BusPresent()) return;
  entry_.emplace(*tracker.busReaders_);
  bus_ = tracker.bus_.load(std::memory_order_seq_cst);
}

std::shared_ptr<TamberloIntegration::Bus> TamberloIntegration::ReplaceBus(std::shared_ptr<Bus> fresh) {
  std::lock_guard lock(busMu_);
  bus_.store(fresh.get(), std::memory_order_seq_cst);
  return std::exchange(busOwner_, std::move(fresh));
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

Status TamberloIntegration::Connect(std::string_view natsURL, BusOptions busOptions) {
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
  // Without a write deadline a server that stops reading blocks the client's writes for good, and
  // with them every publisher and Close, which wait for the lock the writer holds. With it, such a
  // write fails after the deadline and the client treats the connection as lost.
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options.get(), kBusWriteDeadline.count());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options.get(), busOptions.maxReconnect);
  auto events = std::make_shared<Bus::Events>();
  events->counters = counters_;
  // Up from the start, so that a loss reported right after the connect is not overwritten.
  events->up.store(true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options.get(), &Bus::Events::OnDisconnected, events.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options.get(), &Bus::Events::OnReconnected, events.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options.get(), &Bus::Events::OnClosed, events.get());
  if (s != NATS_OK) return failWith(s);

  events->self = events;
  natsConnection* rawConnection = nullptr;
  s = natsConnection_Connect(&rawConnection, options.get());
  ConnectionPtr connection(rawConnection);
  if (s != NATS_OK) {
    events->self.reset();  // a connection that never came up delivers no events
    return failWith(s);
  }

  if (const auto replaced = ReplaceBus(std::make_shared<Bus>(connection.release(), std::move(events)))) {
    // A connection made by an earlier Connect, freed once no publisher still uses it.
    busReaders_->WaitForEarlierReaders();
  }
  log::Printf("✅ Connected to TAMBERLO tempo grid ({} bpm)", tempo_);
  return Ok();
}

namespace {

// Tells the caller of Close that the closing thread is done.
struct CloseSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

void TamberloIntegration::Close() {
  std::shared_ptr<Bus> closing = ReplaceBus(nullptr);
  if (!closing) return;
  closing->events->closing.store(true);
  const bool wasUp = closing->events->up.load();

  // The flush and the close wait for the client's connection lock, which a write to a server that
  // stopped reading holds for up to the write deadline, and the flush then waits for the server's
  // answer. They run on a thread of their own so that Close returns within its bound whatever the
  // server does; past the bound that thread finishes on its own and frees the connection.
  auto signal = std::make_shared<CloseSignal>();
  auto closeConnection = [signal, wasUp, readers = busReaders_](std::shared_ptr<Bus> bus) {
    natsConnection* nc = bus->nc.get();
    if (wasUp) (void)natsConnection_FlushTimeout(nc, kCloseFlushTimeoutMs);
    // Closing drops what is held for a reconnection; publishers that took the connection before
    // Close now fail with "connection closed". It is freed once the last of them is done.
    natsConnection_Close(nc);
    readers->WaitForEarlierReaders();
    bus.reset();
    std::lock_guard lock(signal->mu);
    signal->done = true;
    signal->cv.notify_all();
  };
  try {
    std::thread(
        [closeConnection](std::shared_ptr<Bus> bus) {
          NameThisThread("pellith-bus-end");
          closeConnection(std::move(bus));
        },
        closing)
        .detach();
  } catch (const std::system_error&) {
    closeConnection(closing);  // no thread to be had: close here, unbounded
  }
  closing.reset();
  // A connection that is down has nothing left to write (what it held is dropped at close), so it is
  // given a short while only: the client may be in the middle of a reconnect attempt.
  bool finished = false;
  {
    std::unique_lock lock(signal->mu);
    finished = signal->cv.wait_for(lock, wasUp ? kBusCloseBound : kDownCloseWait, [&] { return signal->done; });
  }
  if (!finished && wasUp) {
    log::Printf("⚠️ Stopped waiting for TAMBERLO infrastructure after {}s: statuses still held are dropped",
                std::chrono::duration_cast<std::chrono::seconds>(kBusCloseBound).count());
  }
  log::Line("🔌 Disconnected from TAMBERLO infrastructure");
}

bool TamberloIntegration::Connected() const {
  const BusLease bus(*this);
  return bus && bus->events->up.load(std::memory_order_relaxed);
}

BusCounters TamberloIntegration::GetBusCounters() const {
  BusCounters c;
  c.publishFailures = counters_->publishFailures.load(std::memory_order_relaxed);
  c.reconnects = counters_->reconnects.load(std::memory_order_relaxed);
  c.disconnects = counters_->disconnects.load(std::memory_order_relaxed);
  return c;
}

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
  if (BusPresent()) entry.basis = BasisOf(op);
  const std::shared_ptr<const StatusBasis> basis = entry.basis;
  {
    OperationShard& shard = ShardOf(operationID);
    std::lock_guard lock(shard.mu);
    if (shard.operations.insert_or_assign(std::string(operationID), std::move(entry)).second) {
      shard.held.store(static_cast<std::uint32_t>(shard.operations.size()), std::memory_order_release);
      activeCount_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The status line and the operation's own line go to the log together.
  log::Batch lines;
  if (basis) {
    if (const BusLease bus(*this); bus) {
      if (auto emitted = PublishStatus(*bus, operationID, phase::kStarted, *basis, lines); !emitted) {
        lines.Printf("⚠️ Failed to emit decision status: {}", emitted.error().message);
      }
    }
  }
  lines.Printf("📊 Started {} operation {} at beat {} (estimated: {} beats)", operationType, operationID, currentBeat,
               estimatedBeats);
  return Ok();
}

Status TamberloIntegration::UpdateDecisionPhase(std::string_view operationID, std::string_view phase) {
  // Without a bus there is nothing to publish, so nothing is taken from the operation for it.
  const bool publishing = BusPresent();
  bool found = false;
  std::shared_ptr<const StatusBasis> basis;
  {
    OperationShard& shard = ShardOf(operationID);
    std::lock_guard lock(shard.mu);
    if (auto it = shard.operations.find(operationID); it != shard.operations.end()) {
      found = true;
      it->second.op.Phase = std::string(phase);
      if (publishing) {
        // An operation started before the bus came has no basis yet.
        if (!it->second.basis) it->second.basis = BasisOf(it->second.op);
        basis = it->second.basis;
      }
    }
  }
  if (!found) {
    log::Printf("⚠️ Decision operation {} not found for phase update", operationID);
    return Fail(fmt::format("operation not found: {}", operationID));
  }
  log::Batch lines;
  if (basis) {
    if (const BusLease bus(*this); bus) {
      if (auto emitted = PublishStatus(*bus, operationID, phase, *basis, lines); !emitted) {
        lines.Printf("⚠️ Failed to emit decision status: {}", emitted.error().message);
      }
    }
  }
  lines.Printf("🔄 Updated decision {} to phase {}", operationID, phase);
  return Ok();
}

Result<DecisionResult> TamberloIntegration::CompleteDecisionOperation(std::string_view operationID, bool success,
                                                                      std::optional<json::Object> resultData) {
  std::optional<ActiveOperation> entry;
  {
    OperationShard& shard = ShardOf(operationID);
    std::lock_guard lock(shard.mu);
    if (auto it = shard.operations.find(operationID); it != shard.operations.end()) {
      entry = std::move(it->second);
      shard.operations.erase(it);
      shard.held.store(static_cast<std::uint32_t>(shard.operations.size()), std::memory_order_release);
      activeCount_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (!entry) return Fail(fmt::format("operation not found: {}", operationID));
  DecisionOperation& op = entry->op;

  const std::uint64_t currentBeat = GetCurrentBeat();
  // A wall clock stepped back across a beat boundary must not wrap the count to nearly 2^64.
  const std::uint64_t beatsTaken = currentBeat >= op.StartBeat ? currentBeat - op.StartBeat : 0;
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
  if (const BusLease bus(*this); bus) {
    const std::shared_ptr<const StatusBasis> basis = entry->basis ? entry->basis : BasisOf(op);
    if (auto emitted = PublishStatus(*bus, op.ID, op.Phase, *basis, lines); !emitted) {
      lines.Printf("⚠️ Failed to emit final decision status: {}", emitted.error().message);
    }
  }
  lines.Printf("✅ Completed decision {} - Success: {} (took {} beats, {}ms)", operationID, success, beatsTaken,
               result.DurationMS);
  return result;
}

Status TamberloIntegration::EmitDecisionStatus(DecisionOperation op) {
  log::Batch lines;  // sent after the lease has ended, as in the phase methods
  const BusLease bus(*this);
  if (!bus) return Ok();
  const StatusBasis basis{std::move(op.OperationType), op.EstimatedBeats, json::EncodeStatusMetadata(op.Data)};
  return PublishStatus(*bus, op.ID, op.Phase, basis, lines);
}

std::shared_ptr<const TamberloIntegration::StatusBasis> TamberloIntegration::BasisOf(const DecisionOperation& op) {
  return std::make_shared<const StatusBasis>(
      StatusBasis{op.OperationType, op.EstimatedBeats, json::EncodeStatusMetadata(op.Data)});
}

Status TamberloIntegration::PublishStatus(Bus& bus, std::string_view operationID, std::string_view phase,
                                          const StatusBasis& basis, log::Batch& lines) {
  auto failed = [this](std::string message) {
    counters_->publishFailures.fetch_add(1, std::memory_order_relaxed);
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
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    return failed("failed to publish status: " + ClientErrorText(NATS_MAX_PAYLOAD));
  }
  const std::int64_t before = CoarseNowNs();
  const natsStatus s =
      natsConnection_Publish(bus.nc.get(), subject_.c_str(), payload.data(), static_cast<int>(payload.size()));
  const std::int64_t after = CoarseNowNs();
  if (after - before >= kSlowPublishNs || s == NATS_TIMEOUT) {
    bus.events->lastStallNs.store(after, std::memory_order_relaxed);
  }
  if (s != NATS_OK) return failed("failed to publish status: " + ClientErrorText(s));
  lines.Printf("📡 Emitted decision status: {} - {}", operationID, phase);
  return Ok();
}

std::array<std::unique_lock<std::mutex>, TamberloIntegration::kOperationShards>
TamberloIntegration::LockOccupiedShards() const {
  // Always in the same order; everyone else holds one shard's lock at a time. An empty shard's lock
  // is not taken: its cache line stays where the workers use it.
  std::array<std::unique_lock<std::mutex>, kOperationShards> locks;
  for (std::size_t i = 0; i < kOperationShards; ++i) {
    if (shards_[i].held.load(std::memory_order_acquire) != 0) locks[i] = std::unique_lock(shards_[i].mu);
  }
  return locks;
}

std::optional<std::vector<DecisionOperation>> TamberloIntegration::GetActiveOperations() const {
  if (activeCount_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const auto locks = LockOccupiedShards();
  std::vector<DecisionOperation> operations;
  for (std::size_t i = 0; i < kOperationShards; ++i) {
    if (!locks[i].owns_lock()) continue;
    for (const auto& [id, entry] : shards_[i].operations) operations.push_back(entry.op);
  }
  if (operations.empty()) return std::nullopt;
  return operations;
}

std::int64_t TamberloIntegration::ActiveOperationCount() const { return activeCount_.load(std::memory_order_relaxed); }

json::Object TamberloIntegration::GetDecisionMetrics() const {
  std::int64_t active = 0;
  json::Object types;
  json::Object phases;
  std::map<std::string, std::int64_t, std::less<>> typeCounts;
  std::map<std::string, std::int64_t, std::less<>> phaseCounts;
  if (activeCount_.load(std::memory_order_relaxed) != 0) {
    const auto locks = LockOccupiedShards();
    for (std::size_t i = 0; i < kOperationShards; ++i) {
      if (!locks[i].owns_lock()) continue;
      const OperationShard& shard = shards_[i];
      active += static_cast<std::int64_t>(shard.operations.size());
      for (const auto& [id, entry] : shard.operations) {
        ++typeCounts[entry.op.OperationType];
        ++phaseCounts[entry.op.Phase];
      }
    }
  }
  for (auto& [k, n] : typeCounts) types.emplace(k, n);
  for (auto& [k, n] : phaseCounts) phases.emplace(k, n);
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
