#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace pellith::http::internal {

class ConnectionRegistry;

// What a stop needs of a connection: whether a request of it is in flight, and closing it when none
// is. Linked into its loop's registry while it lives.
//
// The registry reaches a member only through these plain fields while the member may be in its
// destructor on another thread (it leaves the registry from the destructor of the derived class,
// once the derived parts are gone), so nothing the registry touches under its lock is virtual.
class DrainableConnection {
 public:
  // From any thread.
  bool InFlight() const { return inFlight_.load(std::memory_order_relaxed); }
  // On the connection's loop, while held: closes it unless a request of it is in flight or out on
  // a worker.
  virtual void CloseIfIdle() = 0;

 protected:
  DrainableConnection() = default;
  ~DrainableConnection() = default;
  DrainableConnection(const DrainableConnection&) = delete;
  DrainableConnection& operator=(const DrainableConnection&) = delete;

  std::atomic<bool> inFlight_{false};  // bytes of a request are in and its answer is not yet out

 private:
  friend class ConnectionRegistry;
  std::weak_ptr<void> self_;  // empty once the connection is being destroyed
  DrainableConnection* previous_ = nullptr;
  DrainableConnection* next_ = nullptr;
};

// The connections of one I/O loop, for a stop that drains: they join on their loop when they start
// and leave when destroyed, on whichever thread that is. A mutex per loop, taken twice in a
// connection's life and by the stop.
class ConnectionRegistry {
 public:
  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // self owns the connection; the stop holds it through self while it closes the connection.
  void Join(DrainableConnection& connection, std::weak_ptr<void> self);
  void Leave(DrainableConnection& connection);

  // Connections with a request in flight. From any thread.
  std::size_t InFlight() const;
  // On the loop's thread: closes every connection without a request in flight.
  void CloseIdle();

 private:
  mutable std::mutex mu_;
  DrainableConnection* first_ = nullptr;  // guarded by mu_
};

}  // namespace pellith::http::internal
