#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace pellith::http::internal {

class ConnectionRegistry;

// What a stop needs of a connection: whether a request of it is in flight, and closing it when none
// is. Linked into its loop's registry while it lives.
class DrainableConnection {
 public:
  // From any thread.
  virtual bool InFlight() const = 0;
  // On the connection's loop: closes it unless a request of it is in flight or out on a worker.
  virtual void CloseIfIdle() = 0;
  // Keeps the connection alive; empty once it is being destroyed.
  virtual std::shared_ptr<void> Hold() = 0;

 protected:
  DrainableConnection() = default;
  ~DrainableConnection() = default;
  DrainableConnection(const DrainableConnection&) = delete;
  DrainableConnection& operator=(const DrainableConnection&) = delete;

 private:
  friend class ConnectionRegistry;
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

  void Join(DrainableConnection& connection);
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
