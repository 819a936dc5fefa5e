#pragma once

#include <atomic>
#include <cstdint>

namespace pellith::http::internal {

// Counts one open connection for as long as it lives.
class OpenConnection {
 public:
  explicit OpenConnection(std::atomic<std::int64_t>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~OpenConnection() { count_.fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::atomic<std::int64_t>& count_;
};

}  // namespace pellith::http::internal
