// PELLITH Decision Agent: serves decision bundles over HTTP and tracks each one on the beat clock.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/api.h"
#include "log/log.h"
#include "storage/sqlite.h"
#include "tamberlo/tamberlo.h"

namespace {

constexpr const char* kClusterID = "pellith-cluster";
constexpr const char* kAgentID = "pellith-decision-agent";
constexpr int kTempoBPM = 2;
constexpr const char* kDefaultNatsURL = "nats://localhost:4222";

std::string GetEnvOrDefault(const char* key, std::string_view defaultValue) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return std::string(defaultValue);
  return value;
}

const char* GetBoolString(bool b) { return b ? "enabled" : "disabled"; }

// PELLITH_MAX_BODY_BYTES: the largest request body, a whole number of bytes from 1.
std::optional<std::uint64_t> MaxBodyBytes() {
  const std::string text = GetEnvOrDefault("PELLITH_MAX_BODY_BYTES", "1048576");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this one receives them), then
// closes the bus connection and ends the process at once without unwinding the server.
void RunStopHandler(sigset_t signals, pellith::TamberloIntegration* tracker) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  PrintOut("\n🛑 Shutting down PELLITH Decision Agent...\n");
  if (tracker != nullptr) tracker->Close();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int main() {
  // Block the stop signals before any thread exists, so every thread (the bus client's included)
  // inherits the mask and the stop handler alone takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  const auto maxBodyBytes = MaxBodyBytes();
  if (!maxBodyBytes) {
    pellith::log::Printf("Invalid PELLITH_MAX_BODY_BYTES \"{}\": want a whole number of bytes from 1",
                         GetEnvOrDefault("PELLITH_MAX_BODY_BYTES", ""));
    return 1;
  }

  const std::string dbPath = GetEnvOrDefault("PELLITH_DB_PATH", "./pellith.db");
  auto store = pellith::NewSQLiteStore(dbPath);
  if (!store) {
    pellith::log::Printf("Failed to initialize sqlite store: {}", store.error().message);
    return 1;
  }
  PrintOut("SQLite store initialized successfully.\n");

  PrintOut("🥁 Initializing TAMBERLO integration...\n");
  auto tracker = pellith::NewTamberloIntegration(kClusterID, kAgentID, kTempoBPM);
  if (auto connected = tracker->Connect(GetEnvOrDefault("TAMBERLO_NATS_URL", kDefaultNatsURL)); !connected) {
    pellith::log::Printf("⚠️ Failed to connect to TAMBERLO: {}", connected.error().message);
    pellith::log::Line("🔄 Continuing without TAMBERLO integration...");
  } else {
    PrintOut("✅ TAMBERLO integration initialized\n");
  }

  auto server = pellith::NewServer(**store);
  server->SetTamberloIntegration(tracker.get());

  std::thread(RunStopHandler, stopSignals, tracker.get()).detach();

  const std::string port = GetEnvOrDefault("PELLITH_PORT", "8080");
  PrintOut(fmt::format("🚀 Starting PELLITH Decision Agent on port {}...\n", port));
  PrintOut(fmt::format("📊 TAMBERLO timing integration: {}\n", GetBoolString(tracker != nullptr)));
  PrintOut("🌐 API endpoints:\n");
  PrintOut("   POST /decision/bundle - Generate decision bundles with timing\n");
  PrintOut("   GET  /tamberlo/metrics - View TAMBERLO metrics\n");
  PrintOut("   GET  /tamberlo/operations - View active operations\n");

  auto served = server->Start(":" + port, {.maxBodyBytes = *maxBodyBytes});
  pellith::log::Printf("Failed to start server: {}", served ? std::string("server stopped") : served.error().message);
  std::fflush(nullptr);
  _exit(1);
}
