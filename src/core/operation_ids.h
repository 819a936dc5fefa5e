#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace pellith {

// The ids of bundle operations: "bundle-" and the Unix time in nanoseconds, strictly increasing within
// the process (two requests in one nanosecond get neighbouring ids rather than the same one). Safe
// from any thread.
class OperationIds {
 public:
  std::string Next();

 private:
  std::atomic<std::int64_t> lastNanos_{0};
};

}  // namespace pellith
