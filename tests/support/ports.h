#pragma once

#include <cstdint>
#include <type_traits>

#include "common/error.h"

namespace pellith::test {

// A TCP port that no local socket held a moment ago on any address: bound on the wildcard address
// the way the service listens when given only a port (one dual-stack IPv6 socket, or IPv4 where
// IPv6 is missing) and released at once. A port free there is free on every local address, the
// loopback ones included. 0 when no port could be had.
std::uint16_t FreeWildcardPort();

// True when a start failed because its port was in use: the service, nats-server and nginx all say
// "address already in use" (in some case) when their bind meets EADDRINUSE.
bool PortWasTaken(const Error& error);

inline constexpr int kPortAttempts = 5;

// A free port can be taken by another process between the look and the child's bind, more so on a
// busy machine. Runs `start` (which picks its ports afresh on every call) again while it fails with
// a taken port, at most `attempts` times in all; the last result.
template <typename StartFn>
auto RetryWhilePortTaken(StartFn&& start, int attempts = kPortAttempts) -> std::invoke_result_t<StartFn&> {
  auto started = start();
  for (int attempt = 1; attempt < attempts && !started && PortWasTaken(started.error()); ++attempt) {
    started = start();
  }
  return started;
}

// The same for a start that takes one port: start(port) with a fresh FreeWildcardPort() each time.
template <typename StartFn>
auto StartOnFreePort(StartFn&& start, int attempts = kPortAttempts) -> std::invoke_result_t<StartFn&, std::uint16_t> {
  return RetryWhilePortTaken([&] { return start(FreeWildcardPort()); }, attempts);
}

}  // namespace pellith::test
