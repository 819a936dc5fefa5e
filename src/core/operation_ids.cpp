/*
 * Turns system clock readings into ids through one shared atomic.
 */
#include "core/operation_ids.h"

#include <fmt/format.h>

#include <chrono>

namespace pellith {

std::string OperationIds::Next() {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t last = lastNanos_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    // With last at 100, a clock reading of 90 gives 101, so stepping back repeats nothing.
    next = now > last ? now : last + 1;
  } while (!lastNanos_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return fmt::format("bundle-{}", next);
}

}  // namespace pellith
