/*
 * Keeps one loop's connections in a doubly linked list whose links live in the connections
 * themselves, so joining and leaving allocate nothing and take constant time. Both, and the two
 * walks over the list, hold mu_. CloseIdle only collects owning references under it and closes
 * afterwards.
 */
#include "http/connection_registry.h"

#include <utility>
#include <vector>

namespace pellith::http::internal {

void ConnectionRegistry::Join(DrainableConnection& connection, std::weak_ptr<void> self) {
  std::lock_guard lock(mu_);
  connection.self_ = std::move(self);
  connection.previous_ = nullptr;
  connection.next_ = first_;
  if (first_ != nullptr) first_->previous_ = &connection;
  first_ = &connection;
}

void ConnectionRegistry::Leave(DrainableConnection& connection) {
  std::lock_guard lock(mu_);
  // A null previous_ means either the head of the list or no member; first_ tells the two apart.
  // As the links are reset below, a second Leave does nothing.
  if (connection.previous_ != nullptr) {
    connection.previous_->next_ = connection.next_;
  } else if (first_ == &connection) {
    first_ = connection.next_;
  } else {
    return;  // never joined
  }
  if (connection.next_ != nullptr) connection.next_->previous_ = connection.previous_;
  connection.previous_ = nullptr;
  connection.next_ = nullptr;
}

std::size_t ConnectionRegistry::InFlight() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const DrainableConnection* c = first_; c != nullptr; c = c->next_) n += c->InFlight() ? 1 : 0;
  return n;
}

void ConnectionRegistry::CloseIdle() {
  // Held outside the lock: closing may end a connection, whose destructor leaves the registry.
  std::vector<std::pair<std::shared_ptr<void>, DrainableConnection*>> members;
  {
    std::lock_guard lock(mu_);
    for (DrainableConnection* c = first_; c != nullptr; c = c->next_) {
      // lock() yields null once the last owner is gone, so a connection already in its destructor
      // but still linked is skipped.
      if (auto hold = c->self_.lock()) members.emplace_back(std::move(hold), c);
    }
  }
  for (auto& [hold, connection] : members) connection->CloseIfIdle();
}

}  // namespace pellith::http::internal
