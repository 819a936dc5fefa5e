/*
 * Runs a real nats-server process for tests: it picks a port, writes a configuration file into a
 * fresh temporary directory, launches the binary on it and waits until it serves. Port, directory
 * and configuration path stay the same across stops, which is why a stopped server can come back
 * at the same address. Only the process slot is emptied and refilled, and the stderr captured
 * there serves as the server's log. Launch watches that log for readiness, and the error it builds
 * from it decides whether Start tries another port.
 */
#include "nats_server.h"

#include <signal.h>

#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

#include "ports.h"

#ifndef PELLITH_NATS_SERVER
// Without a configured path, the bare name is left for posix_spawnp to find along PATH.
#define PELLITH_NATS_SERVER "nats-server"
#endif

namespace pellith::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

Result<NatsServer> NatsServer::Start(Options options) {
  if (std::string_view(PELLITH_NATS_SERVER).empty()) {
    return Fail(
        "nats-server was not found when the tests were configured: install it (tools/setup.sh) and configure again");
  }
  // The port is picked afresh when another process takes it before the server binds it.
  return StartOnFreePort([&](std::uint16_t port) -> Result<NatsServer> {
    // Local to one attempt: a return with an error destroys it, which ends the process and removes
    // the directory before the next port is tried.
    NatsServer server;
    server.port_ = port;
    if (server.port_ == 0) return Fail("nats-server: no free port");
    server.dir_ = MakeTempDir("pellith-nats-");
    if (server.dir_.empty()) return Fail("nats-server: cannot make a temporary directory");
    server.configPath_ = server.dir_ + "/nats.conf";
    {
      // The inner scope closes the stream, and so flushes the file, before the server is launched
      // to read it.
      std::ofstream config(server.configPath_);
      config << "listen: 127.0.0.1:" << server.port_ << "\n";
      if (options.maxPayload) config << "max_payload: " << *options.maxPayload << "\n";
      config << options.extraConfig << "\n";
      if (!config) return Fail("nats-server: cannot write " + server.configPath_);
    }
    // On an early exit this error carries the server's own log, where PortWasTaken looks for
    // "address already in use"; changing that text would stop the retry on a fresh port.
    if (auto launched = server.Launch(); !launched) return std::unexpected(launched.error());
    return server;
  });
}

// Leaves the source with no process and an empty dir_, so its destructor neither kills the server
// nor removes the directory.
NatsServer::NatsServer(NatsServer&& other) noexcept
    : port_(std::exchange(other.port_, 0)),
      dir_(std::exchange(other.dir_, {})),
      configPath_(std::exchange(other.configPath_, {})),
      process_(std::exchange(other.process_, std::nullopt)) {}

NatsServer& NatsServer::operator=(NatsServer&& other) noexcept {
  if (this != &other) {
    // The old server has to be gone before its directory is removed and before the members that
    // describe it are overwritten.
    process_.reset();
    if (!dir_.empty()) RemoveTempDir(dir_);
    port_ = std::exchange(other.port_, 0);
    dir_ = std::exchange(other.dir_, {});
    configPath_ = std::exchange(other.configPath_, {});
    process_ = std::exchange(other.process_, std::nullopt);
  }
  return *this;
}

NatsServer::~NatsServer() {
  process_.reset();  // kills by pid and reaps
  if (!dir_.empty()) RemoveTempDir(dir_);
}

std::string NatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

Status NatsServer::Launch() {
  auto child = ChildProcess::Spawn({PELLITH_NATS_SERVER, "-c", configPath_});
  if (!child) return std::unexpected(child.error());
  process_.emplace(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // The ready line, not the port alone: another process that took the port would accept too.
  while (process_->StderrText().find("Server is ready") == std::string::npos || !LoopbackPortAccepts(port_)) {
    if (!process_->Running()) {
      // Copied before the reset, which deletes the file that holds the child's stderr.
      const std::string log = process_->StderrText();
      process_.reset();
      return Fail("nats-server exited at start: " + log);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      process_.reset();
      return Fail("nats-server did not accept connections on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return Ok();
}

Status NatsServer::Stop() {
  // Stopping a server that is already stopped succeeds and does nothing.
  if (!process_) return Ok();
  process_->Signal(SIGTERM);
  // Each of the two waits and the port check below has its own 10 second limit, so a stubborn
  // server can hold this call for about 30 seconds.
  if (!process_->WaitExit(kStopTimeout)) {
    process_->Signal(SIGKILL);
    if (!process_->WaitExit(kStopTimeout)) return Fail("nats-server did not end");
  }
  // The captured log goes with the process object, so a test that needs it must call LogText()
  // before stopping.
  process_.reset();
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (LoopbackPortAccepts(port_)) {
    if (std::chrono::steady_clock::now() >= deadline) return Fail("port still accepts after nats-server ended");
    std::this_thread::sleep_for(kPollInterval);
  }
  return Ok();
}

// Launches on the stored port and configuration file, without the search for another port that
// Start makes. A server that died by itself still fills process_, so it passes through Stop first,
// which then has only to collect its exit.
Status NatsServer::Restart() {
  if (process_) {
    if (auto stopped = Stop(); !stopped) return stopped;
  }
  return Launch();
}

bool NatsServer::Running() { return process_ && process_->Running(); }

bool NatsServer::Signal(int signo) { return process_ && process_->Signal(signo); }

std::string NatsServer::LogText() const { return process_ ? process_->StderrText() : std::string(); }

}  // namespace pellith::test
