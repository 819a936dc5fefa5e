#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/reader_slots.h"

namespace pellith {

// A write to the bus that makes no progress for this long counts as a lost connection: the client
// drops the socket and reconnects, holding publications meanwhile. No publish waits much longer.
inline constexpr std::chrono::milliseconds kBusWriteDeadline{2000};
// Close gives up on the server after this long (less when the connection is down) and leaves the rest
// of the closing to run on its own.
inline constexpr std::chrono::milliseconds kBusCloseBound{2000};

// The files that secure the bus connection; an empty path leaves that part out. Their contents are
// secrets: they are handed to the client, never logged.
struct BusSecurity {
  std::string credsFile = {};     // a .creds file: the user's JWT and nkey seed
  std::string nkeySeedFile = {};  // an nkey user's seed alone (exclusive with credsFile)
  std::string caFile = {};        // PEM CA certificates that the servers' certificates must chain to
  std::string certFile = {};      // PEM client certificate (chain), with keyFile
  std::string keyFile = {};       // PEM private key of certFile
};

// How the bus client behaves.
struct BusOptions {
  // Reconnect attempts per server before the client gives up for good; -1: never give up. The same
  // budget holds for the attempts of a connection that keeps trying from the start.
  int maxReconnect = 60;
  // A CA file or a client certificate makes every connection TLS, whatever the URLs' schemes say:
  // a server that does not offer TLS is then refused rather than spoken to in the clear.
  BusSecurity security = {};
  // Whether a first connect that fails goes on trying in the background (BusHolder::Connect).
  bool retryInBackground = false;
  // Called once, on the client's thread, when a connection that kept trying comes up.
  std::function<void()> onLateConnect{};
};

// Cumulative figures of the bus connection, for monitoring. Deliberate closes are not counted.
struct BusCounters {
  std::uint64_t publishFailures = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t disconnects = 0;
};

// The running figures behind BusCounters, shared by whoever makes connections and the event
// handlers of each connection, which may outlive both.
struct BusCounterCells {
  std::atomic<std::uint64_t> publishFailures{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> disconnects{0};

  BusCounters Load() const;
};

// One connection to the bus. It keeps what it knows of itself up to date from the client's
// connection events, so reading its state never waits for the client. Once connected the client
// logs losing the connection, getting it back and giving up on it; a deliberate close is neither
// logged nor counted. The client library is known to this unit alone.
class BusConnection {
  struct Client;  // the client's connection and the state its events keep

 public:
  // Connects once to the comma-separated server list, in the order listed; a failure says why,
  // without the secrets of the URLs. The connection's losses and returns are counted in `counters`.
  static Result<std::shared_ptr<BusConnection>> Open(std::string_view natsURL, BusOptions options,
                                                     std::shared_ptr<BusCounterCells> counters);
  // A connection that goes on trying the servers in the background, in the order listed, about 2 s
  // apart, with the reconnect budget of `options`; it is not up until a try succeeds, which calls
  // options.onLateConnect. Once it has given up, it is closed for good. It fails only when the client
  // cannot be set up at all.
  static Result<std::shared_ptr<BusConnection>> OpenRetrying(std::string_view natsURL, BusOptions options,
                                                             std::shared_ptr<BusCounterCells> counters);

  // Writes out what the client still holds (when the connection is up), closes the connection and,
  // once every reader of `readers` that came before has left, frees it. Returns within
  // kBusCloseBound (plus a thread start) whatever the server does; past the bound the rest finishes
  // on a thread of its own. Logs the disconnect.
  static void Close(std::shared_ptr<BusConnection> connection, std::shared_ptr<const ReaderSlots> readers);

  // Made by Open and OpenRetrying only.
  explicit BusConnection(std::unique_ptr<Client> client);
  // Whoever lets go of the connection last closes it; that is never a loss worth reporting.
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // True while the connection is up (not reconnecting, not closed).
  bool Up() const;
  // True once the connection has been up: a connection that still tries to come up for the first
  // time takes no publications (they would be held for a server that may never come).
  bool EverUp() const;
  // Publishes `payload` on `subject`. The client copies the payload, so the caller may reuse its
  // buffer at once. Fails with the client's text. A publish that waited on a write the server did
  // not take is remembered as the likely reason of a connection loss that follows it.
  Status Publish(const std::string& subject, std::string_view payload);
  // Counts a status that was meant for this connection and not published.
  void CountPublishFailure();
  // Bytes the client holds and has not sent yet: what waits for the socket, and what it keeps for the
  // next connection while it reconnects (counted here from the publications made while down, as the
  // client does not tell it). Waits for the client's connection lock, which a write to a server that
  // stopped reading holds for up to kBusWriteDeadline: never call it from an I/O thread.
  std::uint64_t BufferedBytes() const;

 private:
  static Result<std::shared_ptr<BusConnection>> Connect(std::string_view natsURL, const BusOptions& options,
                                                        std::shared_ptr<BusCounterCells> counters, bool retrying);

  const std::unique_ptr<Client> client_;
};

// Releases the bus client library's own threads and memory, waiting up to `wait` (> 0) for them.
// Call it once, after every tracker and connection has been destroyed, on an orderly exit; a process
// that ends with _exit needs nothing, the kernel ends the client's threads with it.
void ReleaseBusClientLibrary(std::chrono::milliseconds wait);

}  // namespace pellith
