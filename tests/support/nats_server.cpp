#include "nats_server.h"

#include <signal.h>

#include <fstream>
#include <thread>
#include <utility>

#ifndef PELLITH_NATS_SERVER
#define PELLITH_NATS_SERVER "nats-server"
#endif

namespace pellith::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

Result<NatsServer> NatsServer::start(Options options) {
  NatsServer server;
  server.port_ = freeLoopbackPort();
  if (server.port_ == 0) return fail("nats-server: no free loopback port");
  server.dir_ = makeTempDir("pellith-nats-");
  if (server.dir_.empty()) return fail("nats-server: cannot make a temporary directory");
  server.configPath_ = server.dir_ + "/nats.conf";
  {
    std::ofstream config(server.configPath_);
    config << "listen: 127.0.0.1:" << server.port_ << "\n";
    if (options.maxPayload) config << "max_payload: " << *options.maxPayload << "\n";
    config << options.extraConfig << "\n";
    if (!config) return fail("nats-server: cannot write " + server.configPath_);
  }
  if (auto launched = server.launch(); !launched) return std::unexpected(launched.error());
  return server;
}

NatsServer::NatsServer(NatsServer&& other) noexcept
    : port_(std::exchange(other.port_, 0)),
      dir_(std::exchange(other.dir_, {})),
      configPath_(std::exchange(other.configPath_, {})),
      process_(std::exchange(other.process_, std::nullopt)) {}

NatsServer& NatsServer::operator=(NatsServer&& other) noexcept {
  if (this != &other) {
    process_.reset();
    if (!dir_.empty()) removeTempDir(dir_);
    port_ = std::exchange(other.port_, 0);
    dir_ = std::exchange(other.dir_, {});
    configPath_ = std::exchange(other.configPath_, {});
    process_ = std::exchange(other.process_, std::nullopt);
  }
  return *this;
}

NatsServer::~NatsServer() {
  process_.reset();  // kills by pid and reaps
  if (!dir_.empty()) removeTempDir(dir_);
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

Status NatsServer::launch() {
  auto child = ChildProcess::spawn({PELLITH_NATS_SERVER, "-c", configPath_});
  if (!child) return std::unexpected(child.error());
  process_.emplace(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!loopbackPortAccepts(port_)) {
    if (!process_->running()) {
      const std::string log = process_->stderrText();
      process_.reset();
      return fail("nats-server exited at start: " + log);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      process_.reset();
      return fail("nats-server did not accept connections on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return ok();
}

Status NatsServer::stop() {
  if (!process_) return ok();
  process_->signal(SIGTERM);
  if (!process_->waitExit(kStopTimeout)) {
    process_->signal(SIGKILL);
    if (!process_->waitExit(kStopTimeout)) return fail("nats-server did not end");
  }
  process_.reset();
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (loopbackPortAccepts(port_)) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("port still accepts after nats-server ended");
    std::this_thread::sleep_for(kPollInterval);
  }
  return ok();
}

Status NatsServer::restart() {
  if (process_) {
    if (auto stopped = stop(); !stopped) return stopped;
  }
  return launch();
}

bool NatsServer::running() { return process_ && process_->running(); }

std::string NatsServer::logText() const { return process_ ? process_->stderrText() : std::string(); }

}  // namespace pellith::test
