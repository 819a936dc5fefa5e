#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "http/connection_registry.h"
#include "http/loop_occupancy.h"

namespace pellith::http::internal {

// A connection's socket belongs to one I/O thread's io_context, so its handlers never overlap.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The I/O threads' event loops: an io_context for each thread, run by that thread alone. Each
// connection stays on one of them, so its handlers run in turn without a strand, and a completion
// never has to wake a second thread of the same io_context to run its handler.
class IoLoops {
 public:
  explicit IoLoops(unsigned count);

  std::size_t Size() const { return loops_.size(); }
  boost::asio::io_context& At(std::size_t i) { return loops_[i]->context; }
  // Where connections go, and whether a lone one may run its handlers on its loop's thread.
  LoopOccupancy& Occupancy() { return occupancy_; }
  // The connections of loop i, for a stop that drains.
  ConnectionRegistry& Registry(std::size_t i) { return loops_[i]->registry; }
  const ConnectionRegistry& Registry(std::size_t i) const { return loops_[i]->registry; }

  // Serves on the calling thread until Stop().
  void Run(std::size_t i);

  // Safe from any thread, also before Run().
  void Stop();

 private:
  struct Loop {
    // Declared first: the connections the context still holds leave it as the context goes.
    ConnectionRegistry registry;
    boost::asio::io_context context{1};  // one thread: asio then skips the hand-offs between its threads
    // Keeps run() going while the loop has nothing to do; only Stop() ends it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  };

  // Declared first, so it outlives the loops, whose destruction ends the connections left.
  LoopOccupancy occupancy_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace pellith::http::internal
