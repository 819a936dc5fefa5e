// PELLITH Decision Agent: serves decision bundles over HTTP and tracks each one on the beat clock.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "api/api.h"
#include "common/thread_name.h"
#include "log/log.h"
#include "metrics/build_info.h"
#include "settings/settings.h"
#include "storage/open_store.h"
#include "storage/postgres_uri.h"
#include "tamberlo/tamberlo.h"

namespace {

constexpr const char* kClusterID = "pellith-cluster";
constexpr const char* kAgentID = "pellith-decision-agent";
constexpr int kTempoBPM = 2;
constexpr std::string_view kProgram = "pellith-decision-agent";

const char* GetBoolString(bool b) { return b ? "enabled" : "disabled"; }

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
    PrintOut(pellith::UsageText());
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    const std::string_view revision = pellith::metrics::Revision();
    PrintOut(revision.empty() ? fmt::format("{} {}\n", kProgram, pellith::metrics::Version())
                              : fmt::format("{} {} (revision {})\n", kProgram, pellith::metrics::Version(), revision));
    return 0;
  }
  const std::string usage = pellith::UsageText();
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 2;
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

  // Every setting is checked before anything is opened or started.
  const auto settings = pellith::ReadSettings();
  if (!settings) {
    pellith::log::Line(settings.error().message);
    pellith::log::Flush();
    return 1;
  }

  auto opened = pellith::OpenStore(settings->dbPath);
  if (!opened) {
    pellith::log::Printf("Failed to initialize {} store: {}",
                         pellith::IsPostgresUri(settings->dbPath) ? "postgres" : "sqlite", opened.error().message);
    pellith::log::Flush();
    return 1;
  }
  PrintOut(fmt::format("{} store initialized successfully.\n", opened->name));
  pellith::Storage& store = *opened->store;

  PrintOut("🥁 Initializing TAMBERLO integration...\n");
  auto tracker = pellith::NewTamberloIntegration(kClusterID, kAgentID, kTempoBPM);
  if (auto connected = tracker->Connect(settings->natsUrl, {.maxReconnect = settings->natsMaxReconnect}); !connected) {
    pellith::log::Printf("⚠️ Failed to connect to TAMBERLO: {}", connected.error().message);
    pellith::log::Line("🔄 Continuing without TAMBERLO integration...");
  } else {
    PrintOut("✅ TAMBERLO integration initialized\n");
  }

  auto server = pellith::NewServer(store);
  server->SetTamberloIntegration(tracker.get());
  server->SetBundleBudget({.maxWalkDecisions = settings->maxWalkDecisions, .maxAnswerBytes = settings->maxAnswerBytes});

  std::thread(RunStopHandler, stopSignals, tracker.get()).detach();

  PrintOut(fmt::format("🚀 Starting PELLITH Decision Agent on port {}...\n", settings->port));
  PrintOut(fmt::format("📊 TAMBERLO timing integration: {}\n", GetBoolString(tracker != nullptr)));
  PrintOut("🌐 API endpoints:\n");
  PrintOut("   POST /decision/bundle - Generate decision bundles with timing\n");
  PrintOut("   GET  /tamberlo/metrics - View TAMBERLO metrics\n");
  PrintOut("   GET  /tamberlo/operations - View active operations\n");

  auto served =
      server->Start(settings->serviceAddress, {.maxBodyBytes = settings->maxBodyBytes}, settings->adminAddress);
  FailToStart(served ? std::string("server stopped") : served.error().message);
}
