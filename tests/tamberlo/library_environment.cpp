#include <gtest/gtest.h>

#include <chrono>

#include "tamberlo/bus_connection.h"

namespace {

// Every test has destroyed its trackers and bus clients by the time this runs, so the client
// library's own threads can be wound down before the process exits.
class BusClientLibrary : public ::testing::Environment {
 public:
  void TearDown() override { pellith::ReleaseBusClientLibrary(std::chrono::seconds(5)); }
};

// GoogleTest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const kBusClientLibrary =
    ::testing::AddGlobalTestEnvironment(new BusClientLibrary);

}  // namespace
