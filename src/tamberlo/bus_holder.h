#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/reader_slots.h"
#include "tamberlo/bus_connection.h"

namespace pellith {

// The current bus connection, if any. Connect and Close replace it while publishers use it through
// leases; a replaced connection is freed only once no lease taken before the replacement remains.
// All methods are safe to call concurrently.
class BusHolder {
 public:
  BusHolder();
  ~BusHolder();
  BusHolder(const BusHolder&) = delete;
  BusHolder& operator=(const BusHolder&) = delete;

  // The current connection, if any, held for the lease's lifetime: Close and Connect free a
  // connection only once no lease taken before they replaced it remains. Taking one without a
  // connection writes nothing shared; with one it writes only the calling thread's reader slot.
  class Lease {
   public:
    explicit Lease(const BusHolder& holder);
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const { return bus_ != nullptr; }
    BusConnection& operator*() const { return *bus_; }
    BusConnection* operator->() const { return bus_; }

   private:
    std::optional<ReaderSlots::Entry> entry_;
    BusConnection* bus_ = nullptr;
  };

  // Opens a connection (BusConnection::Open) and makes it the current one; a failure leaves the
  // current one as it was, unless options.retryInBackground: a connection that goes on trying
  // (BusConnection::OpenRetrying) is then the current one, and the first failure is returned all the
  // same. One that it replaces is freed once no publisher still uses it.
  Status Connect(std::string_view natsURL, BusOptions options);
  // Takes the current connection out of reach and closes it (BusConnection::Close); does nothing
  // without one.
  void Close();

  // A connection there to publish on, or to hold publications for: not one that still tries to
  // come up for the first time.
  bool Present() const {
    return bus_.load(std::memory_order_acquire) != nullptr && !firstTry_->load(std::memory_order_acquire);
  }
  // True while a connection tries to come up for the first time.
  bool Trying() const {
    return bus_.load(std::memory_order_acquire) != nullptr && firstTry_->load(std::memory_order_acquire);
  }
  // True when a connection exists and is up. Never waits for the client.
  bool Connected() const;
  BusCounters Counters() const { return counters_->Load(); }

 private:
  // Makes `fresh` (or none) the current connection and returns the one it replaced, which leases
  // taken before may still use: free it only after readers_->WaitForEarlierReaders().
  std::shared_ptr<BusConnection> Replace(std::shared_ptr<BusConnection> fresh);

  // Serializes Connect and Close, never held across a call into the client.
  std::mutex mu_;
  std::shared_ptr<BusConnection> owner_;  // guarded by mu_
  // owner_'s connection as publishers see it, through a Lease. A shared pointer copied per message
  // had every worker write the same reference count five times per bundle.
  std::atomic<BusConnection*> bus_{nullptr};
  // Shared with the thread that finishes a Close, which may outlive the holder.
  const std::shared_ptr<ReaderSlots> readers_;
  // Shared with the connections' event handlers, which may outlive the holder.
  const std::shared_ptr<BusCounterCells> counters_;
  // Set while the current connection still tries to come up for the first time; cleared by its
  // connected event, which may come after the holder has gone.
  const std::shared_ptr<std::atomic<bool>> firstTry_;
};

}  // namespace pellith
