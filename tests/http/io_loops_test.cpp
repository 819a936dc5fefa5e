// The I/O loops: each runs its handlers on the one thread that runs it, until Stop(); a handler that
// throws is logged and the loop goes on.

#include "http/io_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <thread>

namespace pellith::test {
namespace {

using http::internal::IoLoops;

TEST(IoLoops, EachLoopRunsItsHandlersOnTheThreadThatRunsIt) {
  IoLoops loops(2);
  ASSERT_EQ(loops.Size(), 2u);
  std::thread first([&] { loops.Run(0); });
  std::thread second([&] { loops.Run(1); });
  std::promise<std::thread::id> onFirst;
  std::promise<std::thread::id> onSecond;
  boost::asio::post(loops.At(0), [&] { onFirst.set_value(std::this_thread::get_id()); });
  boost::asio::post(loops.At(1), [&] { onSecond.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(onFirst.get_future().get(), first.get_id());
  EXPECT_EQ(onSecond.get_future().get(), second.get_id());
  loops.Stop();
  first.join();
  second.join();
}

TEST(IoLoops, AHandlerThatThrowsLeavesTheLoopRunning) {
  IoLoops loops(1);
  bool after = false;
  boost::asio::post(loops.At(0), [] { throw std::runtime_error("boom"); });
  boost::asio::post(loops.At(0), [&] {
    after = true;
    loops.Stop();
  });
  loops.Run(0);  // returns once Stop() has run
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace pellith::test
