#include "tamberlo/bus_connection.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <time.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_name.h"
#include "log/log.h"
#include "tamberlo/bus_url.h"
#include "tamberlo/nkey_seed.h"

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

// What is known of one connection, kept up to date by the client's connection events, which arrive
// one at a time on the client's callback thread. Reading it never waits for the client. The client
// holds a plain pointer to it, so it keeps itself alive until the closed event, the last one a
// connection delivers (a failed first connect delivers none).
struct ConnectionEvents {
  std::shared_ptr<BusCounterCells> counters;
  std::atomic<bool> up{false};
  std::atomic<bool> everUp{false};
  // Set before a deliberate close: its events are neither logged nor counted.
  std::atomic<bool> closing{false};
  std::function<void()> onLateConnect;
  // CoarseNowNs() of the latest publish that waited on a stalled write; 0: none.
  std::atomic<std::int64_t> lastStallNs{0};
  // What publications made while the connection was down added to the client's reconnect buffer,
  // which the client does not tell: its PUB lines with their payloads. Cleared when the connection
  // is back (the client sends the buffer first) or closed (it drops it).
  std::atomic<std::uint64_t> heldBytes{0};
  std::shared_ptr<ConnectionEvents> self;

  static void OnConnected(natsConnection* nc, void* closure);
  static void OnDisconnected(natsConnection* nc, void* closure);
  static void OnReconnected(natsConnection* nc, void* closure);
  static void OnClosed(natsConnection* nc, void* closure);
};

void ConnectionEvents::OnConnected(natsConnection* /*nc*/, void* closure) {
  auto* events = static_cast<ConnectionEvents*>(closure);
  events->up.store(true);
  events->everUp.store(true);
  if (events->closing.load()) return;
  if (events->onLateConnect) events->onLateConnect();
}

void ConnectionEvents::OnDisconnected(natsConnection* /*nc*/, void* closure) {
  auto* events = static_cast<ConnectionEvents*>(closure);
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

void ConnectionEvents::OnReconnected(natsConnection* nc, void* closure) {
  auto* events = static_cast<ConnectionEvents*>(closure);
  events->heldBytes.store(0, std::memory_order_relaxed);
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

void ConnectionEvents::OnClosed(natsConnection* /*nc*/, void* closure) {
  auto* events = static_cast<ConnectionEvents*>(closure);
  // Nothing comes after this event; the state goes when this handler returns, unless the
  // connection still holds it.
  const std::shared_ptr<ConnectionEvents> last = std::move(events->self);
  events->up.store(false);
  events->heldBytes.store(0, std::memory_order_relaxed);
  if (events->closing.load()) return;
  if (!events->everUp.load()) {
    log::Line("⚠️ Gave up connecting to TAMBERLO infrastructure: statuses are not published until a restart");
    return;
  }
  log::Line("⚠️ Gave up reconnecting to TAMBERLO infrastructure: statuses are no longer published until a restart");
}

// Hands the security files to the client. The client reads the CA and the certificate at once, and
// the credentials or the seed at every connect (so a rotated file is taken up on a reconnection);
// the seed's public key is made here, as the client wants it beside the file.
natsStatus ApplySecurity(natsOptions* options, const BusSecurity& security, std::string& failure) {
  natsStatus s = NATS_OK;
  const auto failed = [&](natsStatus status, const std::string& what) {
    failure = fmt::format("{}: {}", what, ClientErrorText(status));
    return status;
  };
  if (!security.caFile.empty() || !security.certFile.empty()) {
    s = natsOptions_SetSecure(options, true);
    if (s != NATS_OK) return failed(s, "cannot use TLS");
  }
  if (!security.caFile.empty()) {
    s = natsOptions_LoadCATrustedCertificates(options, security.caFile.c_str());
    if (s != NATS_OK) return failed(s, "cannot use CA file " + security.caFile);
  }
  if (!security.certFile.empty()) {
    s = natsOptions_LoadCertificatesChain(options, security.certFile.c_str(), security.keyFile.c_str());
    if (s != NATS_OK) {
      return failed(s,
                    fmt::format("cannot use client certificate {} with key {}", security.certFile, security.keyFile));
    }
  }
  if (!security.credsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(options, security.credsFile.c_str(), nullptr);
    if (s != NATS_OK) return failed(s, "cannot use credentials file " + security.credsFile);
  }
  if (!security.nkeySeedFile.empty()) {
    auto pub = NkeyUserPublicKeyOfFile(security.nkeySeedFile);
    if (!pub) {
      failure = pub.error().message;
      return NATS_INVALID_ARG;
    }
    s = natsOptions_SetNKeyFromSeed(options, pub->c_str(), security.nkeySeedFile.c_str());
    if (s != NATS_OK) return failed(s, "cannot use nkey seed file " + security.nkeySeedFile);
  }
  return NATS_OK;
}

// Tells the caller of Close that the closing thread is done.
struct CloseSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

BusCounters BusCounterCells::Load() const {
  BusCounters c;
  c.publishFailures = publishFailures.load(std::memory_order_relaxed);
  c.reconnects = reconnects.load(std::memory_order_relaxed);
  c.disconnects = disconnects.load(std::memory_order_relaxed);
  return c;
}

struct BusConnection::Client {
  Client(natsConnection* c, std::shared_ptr<ConnectionEvents> e) : nc(c), events(std::move(e)) {}
  ~Client() { events->closing.store(true); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ConnectionPtr nc;
  std::shared_ptr<ConnectionEvents> events;
};

BusConnection::BusConnection(std::unique_ptr<Client> client) : client_(std::move(client)) {}

BusConnection::~BusConnection() = default;

Result<std::shared_ptr<BusConnection>> BusConnection::Open(std::string_view natsURL, BusOptions busOptions,
                                                           std::shared_ptr<BusCounterCells> counters) {
  return Connect(natsURL, busOptions, std::move(counters), false);
}

Result<std::shared_ptr<BusConnection>> BusConnection::OpenRetrying(std::string_view natsURL, BusOptions busOptions,
                                                                   std::shared_ptr<BusCounterCells> counters) {
  return Connect(natsURL, busOptions, std::move(counters), true);
}

Result<std::shared_ptr<BusConnection>> BusConnection::Connect(std::string_view natsURL, const BusOptions& busOptions,
                                                              std::shared_ptr<BusCounterCells> counters,
                                                              bool retrying) {
  const std::vector<std::string> servers = SplitServerList(natsURL);
  const std::vector<std::string> secrets = UrlSecrets(servers);
  auto failWith = [&](natsStatus s) {
    return Fail("failed to connect to NATS: " + RedactSecrets(ClientErrorText(s), secrets));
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
  if (s != NATS_OK) return failWith(s);
  if (std::string failure; ApplySecurity(options.get(), busOptions.security, failure) != NATS_OK) {
    return Fail("failed to connect to NATS: " + RedactSecrets(failure, secrets));
  }
  auto events = std::make_shared<ConnectionEvents>();
  events->counters = std::move(counters);
  events->onLateConnect = busOptions.onLateConnect;
  // Up from the start, so that a loss reported right after the connect is not overwritten; a
  // connection that keeps trying is up only once its connected event has come.
  events->up.store(!retrying);
  events->everUp.store(!retrying);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options.get(), &ConnectionEvents::OnDisconnected, events.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options.get(), &ConnectionEvents::OnReconnected, events.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options.get(), &ConnectionEvents::OnClosed, events.get());
  // The tries after a failed first connect follow the reconnect settings: waits, jitter, budget.
  if (s == NATS_OK && retrying) {
    s = natsOptions_SetRetryOnFailedConnect(options.get(), true, &ConnectionEvents::OnConnected, events.get());
  }
  if (s != NATS_OK) return failWith(s);

  events->self = events;
  natsConnection* rawConnection = nullptr;
  s = natsConnection_Connect(&rawConnection, options.get());
  ConnectionPtr connection(rawConnection);
  if (retrying && s == NATS_OK) {
    // Up at the first try after all: as good as a late connect.
    events->up.store(true);
    events->everUp.store(true);
    if (events->onLateConnect) events->onLateConnect();
  } else if (s != NATS_OK && !(retrying && s == NATS_NOT_YET_CONNECTED)) {
    events->self.reset();  // a connection that never came up delivers no events
    return failWith(s);
  }
  return std::make_shared<BusConnection>(std::make_unique<Client>(connection.release(), std::move(events)));
}

void BusConnection::Close(std::shared_ptr<BusConnection> connection, std::shared_ptr<const ReaderSlots> readers) {
  connection->client_->events->closing.store(true);
  const bool wasUp = connection->client_->events->up.load();
  // A connection that never came up was never connected: there is nothing to say of its end.
  const bool everUp = connection->client_->events->everUp.load();

  // The flush and the close wait for the client's connection lock, which a write to a server that
  // stopped reading holds for up to the write deadline, and the flush then waits for the server's
  // answer. They run on a thread of their own so that Close returns within its bound whatever the
  // server does; past the bound that thread finishes on its own and frees the connection.
  auto signal = std::make_shared<CloseSignal>();
  auto closeConnection = [signal, wasUp, readers = std::move(readers)](std::shared_ptr<BusConnection> bus) {
    natsConnection* nc = bus->client_->nc.get();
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
        [closeConnection](std::shared_ptr<BusConnection> bus) {
          NameThisThread("pellith-bus-end");
          closeConnection(std::move(bus));
        },
        connection)
        .detach();
  } catch (const std::system_error&) {
    closeConnection(connection);  // no thread to be had: close here, unbounded
  }
  connection.reset();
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
  if (everUp) log::Line("🔌 Disconnected from TAMBERLO infrastructure");
}

bool BusConnection::Up() const { return client_->events->up.load(std::memory_order_relaxed); }

bool BusConnection::EverUp() const { return client_->events->everUp.load(std::memory_order_relaxed); }

Status BusConnection::Publish(const std::string& subject, std::string_view payload) {
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) return Fail(ClientErrorText(NATS_MAX_PAYLOAD));
  const std::int64_t before = CoarseNowNs();
  const natsStatus s =
      natsConnection_Publish(client_->nc.get(), subject.c_str(), payload.data(), static_cast<int>(payload.size()));
  const std::int64_t after = CoarseNowNs();
  if (after - before >= kSlowPublishNs || s == NATS_TIMEOUT) {
    client_->events->lastStallNs.store(after, std::memory_order_relaxed);
  }
  if (s != NATS_OK) return Fail(ClientErrorText(s));
  if (!client_->events->up.load(std::memory_order_relaxed)) {
    // "PUB <subject> <size>\r\n<payload>\r\n", as the client keeps it for the next connection.
    const std::uint64_t line =
        4 + subject.size() + 1 + fmt::formatted_size("{}", payload.size()) + 2 + payload.size() + 2;
    client_->events->heldBytes.fetch_add(line, std::memory_order_relaxed);
  }
  return Ok();
}

void BusConnection::CountPublishFailure() {
  client_->events->counters->publishFailures.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t BusConnection::BufferedBytes() const {
  // The write buffer the client tells of, and the reconnect buffer it does not.
  const int unsent = natsConnection_Buffered(client_->nc.get());
  return (unsent > 0 ? static_cast<std::uint64_t>(unsent) : 0) +
         client_->events->heldBytes.load(std::memory_order_relaxed);
}

void ReleaseBusClientLibrary(std::chrono::milliseconds wait) {
  (void)nats_CloseAndWait(std::max<std::int64_t>(1, wait.count()));
}

}  // namespace pellith
