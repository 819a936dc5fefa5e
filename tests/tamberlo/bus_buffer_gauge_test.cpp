#include "tamberlo/bus_buffer_gauge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bus_fixture.h"
#include "support/stderr_capture.h"
#include "tamberlo/bus_holder.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(BusBufferGauge, ReadsZeroWithoutAConnection) {
  BusHolder holder;
  BusBufferGauge gauge(holder, 10ms);
  gauge.Start();
  gauge.Start();  // a second start changes nothing
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gauge.Bytes(), 0u);
}

// While the client reconnects it keeps what is published for the next connection: the gauge shows
// those bytes, and 0 again once they went out on the new connection.
TEST_F(BusConcurrencyTest, BufferGaugeShowsWhatTheClientHoldsWhileItReconnects) {
  StderrCapture quiet;
  BusHolder holder;
  BusBufferGauge gauge(holder, 10ms);
  gauge.Start();
  ASSERT_TRUE(holder.Connect(server_->Url(), {}));
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(WaitFor([&] { return !holder.Connected(); }));

  const std::string payload(1000, 'x');
  {
    const BusHolder::Lease bus(holder);
    ASSERT_TRUE(bus);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(bus->Publish("gauge.test", payload));
  }
  ASSERT_TRUE(WaitFor([&] { return gauge.Bytes() >= 10 * payload.size(); })) << gauge.Bytes();
  // Each message adds its PUB line (subject, size, line ends) to the payload.
  EXPECT_LT(gauge.Bytes(), 10 * (payload.size() + 64));

  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(WaitFor([&] { return holder.Connected() && gauge.Bytes() == 0; })) << gauge.Bytes();
  holder.Close();
}

}  // namespace
}  // namespace pellith::test
