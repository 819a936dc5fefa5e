/*
 * Creates the event loops, runs each on its caller's thread and stops them all together.
 */
#include "http/io_loops.h"

#include <exception>

#include "log/log.h"

namespace pellith::http::internal {

IoLoops::IoLoops(unsigned count) : occupancy_(count) {
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

void IoLoops::Run(std::size_t i) {
  for (;;) {
    try {
      // An exception from a handler leaves run() without stopping the context, so calling it again
      // carries on with the handlers still queued, with no restart().
      At(i).run();
      return;
    } catch (const std::exception& e) {
      log::Printf("⚠️ http: {}", e.what());
    }
  }
}

void IoLoops::Stop() {
  for (const auto& loop : loops_) loop->context.stop();
}

}  // namespace pellith::http::internal
