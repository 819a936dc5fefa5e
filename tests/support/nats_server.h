#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "process.h"

namespace pellith::test {

// A real nats-server (the PELLITH_NATS_SERVER binary) on 127.0.0.1 and a free port, started from a
// configuration file in its own temporary directory. Stop() and Restart() keep the port, so clients
// can reconnect to the same URL. The destructor stops the server by its pid.
class NatsServer {
 public:
  struct Options {
    std::optional<std::int64_t> maxPayload = {};  // the server's max_payload, in bytes
    std::string extraConfig = {};                 // appended to the configuration file as written
  };

  static Result<NatsServer> Start(Options options);
  static Result<NatsServer> Start() { return Start(Options{}); }

  NatsServer(NatsServer&& other) noexcept;
  NatsServer& operator=(NatsServer&& other) noexcept;
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  std::uint16_t Port() const { return port_; }
  std::string Url() const;  // nats://127.0.0.1:<port>

  // Ends the server (SIGTERM, then SIGKILL if it lingers) and waits until the port refuses.
  Status Stop();
  // Starts the server again on the same port and waits until it accepts connections.
  Status Restart();
  bool Running();
  // Sends a signal to the server process (SIGSTOP freezes it, SIGCONT lets it go on); false when it is
  // not running.
  bool Signal(int signo);

  // What the server has logged so far (empty while it is stopped).
  std::string LogText() const;

 private:
  NatsServer() = default;
  Status Launch();

  std::uint16_t port_ = 0;
  std::string dir_;
  std::string configPath_;
  std::optional<ChildProcess> process_;
};

}  // namespace pellith::test
