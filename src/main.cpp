// PELLITH Decision Agent: serves decision bundles over HTTP and tracks each one on the beat clock.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/api.h"
#include "common/thread_name.h"
#include "common/whole_number.h"
#include "log/log.h"
#include "metrics/build_info.h"
#include "storage/sqlite.h"
#include "tamberlo/tamberlo.h"

namespace {

constexpr const char* kClusterID = "pellith-cluster";
constexpr const char* kAgentID = "pellith-decision-agent";
constexpr int kTempoBPM = 2;
constexpr const char* kDefaultNatsURL = "nats://localhost:4222";
constexpr std::string_view kProgram = "pellith-decision-agent";

// Every setting with its default (the same rows as the README's settings table), the endpoints and
// the signals.
constexpr std::string_view kUsage = R"(Usage: pellith-decision-agent [--help | --version]

Serves decision bundles over HTTP. POST /decision/bundle walks the decision provenance graph in an
SQLite database back from a start decision and answers with a ranked JSON bundle. Each bundle is
tracked as an operation on the TAMBERLO beat clock, and its phases are published on a NATS bus
when one is reachable.

Settings (environment; unset or empty takes the default):
  variable                     default                   meaning
  PELLITH_DB_PATH              ./pellith.db              the SQLite decision database (path or file: URI)
  PELLITH_PORT                 8080                      TCP port of the service
  PELLITH_BIND                 all interfaces            address to listen on: IPv4, IPv6 or localhost
  PELLITH_ADMIN_ADDR           none (no admin listener)  host:port of the health and metrics listener
  PELLITH_MAX_BODY_BYTES       1048576 (1 MiB)           largest request body accepted, in bytes
  TAMBERLO_NATS_URL            nats://localhost:4222     NATS servers, separated by commas
  TAMBERLO_NATS_MAX_RECONNECT  60 (-1: never give up)    reconnect attempts per server

Endpoints:
  POST /decision/bundle        the decision bundle for a JSON request
  GET  /tamberlo/metrics       counters and identity of the beat tracker
  GET  /tamberlo/operations    the operations in flight

Admin endpoints (on PELLITH_ADMIN_ADDR only):
  GET  /healthz                200 "ok" when the store answers within 1 s, else 503 and the reason
  GET  /metrics                figures in the Prometheus text format

SIGINT, SIGTERM and SIGHUP stop the service.
)";

std::string GetEnvOrDefault(const char* key, std::string_view defaultValue) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return std::string(defaultValue);
  return value;
}

const char* GetBoolString(bool b) { return b ? "enabled" : "disabled"; }

// PELLITH_MAX_BODY_BYTES: the largest request body, a whole number of bytes from 1.
std::optional<std::uint64_t> MaxBodyBytes() {
  const std::string text = GetEnvOrDefault("PELLITH_MAX_BODY_BYTES", "1048576");
  const std::optional<std::uint64_t> value = pellith::ParseWholeNumber<std::uint64_t>(text);
  if (value == 0) return std::nullopt;
  return value;
}

// The banner and the log go to two streams; the log is flushed first so that they keep the order
// in which they were written.
void PrintOut(std::string_view text) {
  pellith::log::Flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// --help, --version, or the usage on standard error for anything else. Returns the exit status.
int RunCommandLine(int argc, char** argv) {
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help") {
    PrintOut(kUsage);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    const std::string_view revision = pellith::metrics::Revision();
    PrintOut(revision.empty() ? fmt::format("{} {}\n", kProgram, pellith::metrics::Version())
                              : fmt::format("{} {} (revision {})\n", kProgram, pellith::metrics::Version(), revision));
    return 0;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// A host the listeners take: an IP address (an IPv6 one with or without brackets) or localhost.
// Other names are refused rather than looked up, so start-up never waits on name resolution.
bool IsListenHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// The service's listen address from PELLITH_BIND and the port: ":port" (all interfaces) when bind is
// empty, "[v6]:port" for an IPv6 address.
pellith::Result<std::string> ServiceAddress(std::string_view bind, std::string_view port) {
  if (bind.empty()) return ":" + std::string(port);
  if (!IsListenHost(bind)) {
    return pellith::Fail(fmt::format("PELLITH_BIND \"{}\": not an IPv4 or IPv6 address or localhost", bind));
  }
  const bool bareV6 = bind.find(':') != std::string_view::npos && bind.front() != '[';
  return bareV6 ? fmt::format("[{}]:{}", bind, port) : fmt::format("{}:{}", bind, port);
}

// PELLITH_ADMIN_ADDR checked for its host part; the listener itself judges the port.
pellith::Status CheckAdminAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (colon == std::string_view::npos || (!host.empty() && !IsListenHost(host))) {
    return pellith::Fail(fmt::format(
        "PELLITH_ADMIN_ADDR \"{}\": want host:port with an IPv4 or IPv6 address or localhost as host", address));
  }
  return pellith::Ok();
}

[[noreturn]] void FailToStart(std::string_view why) {
  pellith::log::Printf("Failed to start server: {}", why);
  pellith::log::Flush();
  std::fflush(nullptr);
  _exit(1);
}

// Waits for SIGINT, SIGTERM or SIGHUP (blocked in every thread, so only this one receives them), then
// closes the bus connection, which writes out what it still holds, and ends the process at once
// without unwinding the server.
void RunStopHandler(sigset_t signals, pellith::TamberloIntegration* tracker) {
  pellith::NameThisThread("pellith-signals");
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  PrintOut("\n🛑 Shutting down PELLITH Decision Agent...\n");
  if (tracker != nullptr) tracker->Close();
  pellith::log::Flush();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened or started: --help and --version only print.
  if (argc > 1) return RunCommandLine(argc, argv);

  // Block the stop signals before any thread exists, so every thread (the bus client's included)
  // inherits the mask and the stop handler alone takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  const auto maxBodyBytes = MaxBodyBytes();
  if (!maxBodyBytes) {
    pellith::log::Printf("Invalid PELLITH_MAX_BODY_BYTES \"{}\": want a whole number of bytes from 1",
                         GetEnvOrDefault("PELLITH_MAX_BODY_BYTES", ""));
    pellith::log::Flush();
    return 1;
  }

  pellith::BusOptions busOptions;
  if (const std::string text = GetEnvOrDefault("TAMBERLO_NATS_MAX_RECONNECT", ""); !text.empty()) {
    auto maxReconnect = pellith::ParseMaxReconnect(text);
    if (!maxReconnect) {
      pellith::log::Printf("Invalid TAMBERLO_NATS_MAX_RECONNECT: {}", maxReconnect.error().message);
      pellith::log::Flush();
      return 1;
    }
    busOptions.maxReconnect = *maxReconnect;
  }

  const std::string dbPath = GetEnvOrDefault("PELLITH_DB_PATH", "./pellith.db");
  auto store = pellith::NewSQLiteStore(dbPath);
  if (!store) {
    pellith::log::Printf("Failed to initialize sqlite store: {}", store.error().message);
    pellith::log::Flush();
    return 1;
  }
  PrintOut("SQLite store initialized successfully.\n");

  PrintOut("🥁 Initializing TAMBERLO integration...\n");
  auto tracker = pellith::NewTamberloIntegration(kClusterID, kAgentID, kTempoBPM);
  if (auto connected = tracker->Connect(GetEnvOrDefault("TAMBERLO_NATS_URL", kDefaultNatsURL), busOptions);
      !connected) {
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

  const auto address = ServiceAddress(GetEnvOrDefault("PELLITH_BIND", ""), port);
  if (!address) FailToStart(address.error().message);
  const std::string adminAddress = GetEnvOrDefault("PELLITH_ADMIN_ADDR", "");
  if (!adminAddress.empty()) {
    if (auto checked = CheckAdminAddress(adminAddress); !checked) FailToStart(checked.error().message);
  }

  auto served = server->Start(*address, {.maxBodyBytes = *maxBodyBytes}, adminAddress);
  FailToStart(served ? std::string("server stopped") : served.error().message);
}
