#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pellith::test {

// The real service binary, started on a free port with the given database and bus URL.
// The destructor ends it by its pid.
class ServiceProcess {
 public:
  struct Options {
    std::string dbPath{};
    std::string natsURL{};              // empty: a loopback port where nothing listens
    std::optional<std::string> port{};  // default: a free port (FreeWildcardPort), retried when taken
    EnvChanges extraEnv{};
    bool waitUntilServing = true;
    std::string stderrTo{};  // see ChildProcess::Spawn; empty: the capture file
    // The service's open-files limit (soft and hard, set by prlimit before it execs the binary);
    // nullopt: the test's own.
    std::optional<unsigned> openFiles{};
  };

  static Result<ServiceProcess> Start(Options options);

  ChildProcess& Process() { return *process_; }
  std::uint16_t Port() const { return port_; }

  // A fresh keep-alive connection to the service.
  Result<HttpClient> Connect() const;
  // One request on a fresh connection.
  Result<HttpResponse> Request(std::string_view method, std::string_view target, std::string_view body = {}) const;

  // The log lines with their "YYYY/MM/DD HH:MM:SS " prefix checked and removed; a line without the
  // prefix is kept behind "!! ".
  std::vector<std::string> LogMessages() const;

 private:
  static Result<ServiceProcess> StartOnce(const Options& options, const std::string& port);

  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// What the service prints on standard output before it listens on `port`; `connected` when the bus
// answered at start-up.
std::string ServiceBanner(std::uint16_t port, bool connected);

// Replaces the volatile parts of a bundle body (generation time) so bodies compare byte for byte.
std::string NormaliseBundle(std::string body);
// Replaces beat, timestamp and operation id values in a status payload.
std::string NormaliseStatus(std::string payload);

}  // namespace pellith::test
