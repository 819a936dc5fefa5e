// PELLITH Decision Agent: serves decision bundles over HTTP and tracks each one on the beat clock.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "api/api.h"
#include "common/readable_file.h"
#include "common/systemd_notify.h"
#include "common/thread_name.h"
#include "http/api_tokens.h"
#include "http/tls_context.h"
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
  pellith::log::Fatal(fmt::format("Failed to start server: {}", why));
  pellith::log::Flush();
  std::fflush(nullptr);
  _exit(1);
}

// The store could not be opened: at its first open, or for a worker's connection.
[[noreturn]] void FailToOpenStore(std::string_view dbPath, std::string_view why) {
  pellith::log::Fatal(
      fmt::format("Failed to initialize {} store: {}", pellith::IsPostgresUri(dbPath) ? "postgres" : "sqlite", why));
  pellith::log::Flush();
  std::fflush(nullptr);
  _exit(1);
}

// How often the stop looks whether the requests in flight have been answered.
constexpr std::chrono::milliseconds kDrainPoll{5};

// Waits up to `timeout` for the requests in flight to be answered; says so when there are any.
void AnswerWhatIsInFlight(const pellith::Server& server, std::chrono::milliseconds timeout) {
  std::size_t inFlight = server.RequestsInFlight();
  if (inFlight == 0 || timeout.count() <= 0) return;
  pellith::log::Printf("🔄 Stopping: answering {} request{} in flight first (up to {:g} s)", inFlight,
                       inFlight == 1 ? "" : "s", std::chrono::duration<double>(timeout).count());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (inFlight > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kDrainPoll);
    inFlight = server.RequestsInFlight();
  }
  if (inFlight > 0) {
    pellith::log::Printf("⚠️ Stopped waiting after {:g} s: {} request{} in flight cut off",
                         std::chrono::duration<double>(timeout).count(), inFlight, inFlight == 1 ? "" : "s");
  }
}

// The orderly stop: no new connections, idle ones closed, what is in flight answered (up to
// `drainTimeout`), then the shutdown line, the bus closed (it writes out what it still holds) and
// the process ended at once, without unwinding the server. The log gets 1 s in all, so that a
// reader of standard error that stopped reading cannot hold up the exit.
[[noreturn]] void Stop(pellith::Server* server, pellith::TamberloIntegration* tracker,
                       std::chrono::milliseconds drainTimeout, const pellith::SystemdNotifier* notifier) {
  pellith::NameThisThread("pellith-stop");
  (void)notifier->Notify("STOPPING=1");
  server->BeginStop();
  AnswerWhatIsInFlight(*server, drainTimeout);
  const auto flushUntil = std::chrono::steady_clock::now() + pellith::log::kFlushBound;
  const auto flushLeft = [&flushUntil] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      flushUntil - std::chrono::steady_clock::now()));
  };
  (void)pellith::log::Flush(flushLeft());
  const std::string_view line = "\n🛑 Shutting down PELLITH Decision Agent...\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (tracker != nullptr) tracker->Close();
  (void)pellith::log::Flush(flushLeft());
  std::fflush(nullptr);
  _exit(0);
}

// Waits for SIGINT, SIGTERM or SIGHUP (blocked in every thread, so only this one receives them) and
// starts the orderly stop on a thread of its own, which first tells the service manager the service
// is stopping; a second signal ends the process at once.
void RunStopHandler(sigset_t signals, pellith::TamberloIntegration* tracker, pellith::Server* server,
                    std::chrono::milliseconds drainTimeout, const pellith::SystemdNotifier* notifier) {
  pellith::NameThisThread("pellith-signals");
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  try {
    std::thread(Stop, server, tracker, drainTimeout, notifier).detach();
  } catch (const std::system_error&) {
    Stop(server, tracker, drainTimeout, notifier);  // no thread to be had: stop here, with no second chance
  }
  while (sigwait(&signals, &received) != 0) {
  }
  const std::size_t inFlight = server->RequestsInFlight();
  pellith::log::Printf("⚠️ Second stop signal: exiting at once, {} request{} in flight cut off", inFlight,
                       inFlight == 1 ? "" : "s");
  (void)pellith::log::Flush(std::chrono::milliseconds(100));
  std::fflush(nullptr);
  _exit(0);
}

// "Failed to read NAME "path": reason" for the first bus file setting whose file cannot be read.
pellith::Status CheckBusFiles(const pellith::Settings& s) {
  const std::pair<const char*, const std::string*> files[] = {
      {"TAMBERLO_NATS_CREDS", &s.natsCredsFile},  {"TAMBERLO_NATS_NKEY_SEED_FILE", &s.natsNkeySeedFile},
      {"TAMBERLO_NATS_CA_FILE", &s.natsCaFile},   {"TAMBERLO_NATS_CERT_FILE", &s.natsCertFile},
      {"TAMBERLO_NATS_KEY_FILE", &s.natsKeyFile},
  };
  for (const auto& [variable, path] : files) {
    if (path->empty()) continue;
    if (auto readable = pellith::CheckReadableFile(*path); !readable) {
      return pellith::Fail(fmt::format("Failed to read {} \"{}\": {}", variable, *path, readable.error().message));
    }
  }
  return pellith::Ok();
}

// What secures the API: its TLS certificate and key, and its tokens; the first that cannot be
// taken fails with a line that names its setting.
pellith::Status LoadApiSecurity(const pellith::Settings& s, pellith::http::ServerOptions& options) {
  const std::pair<const char*, const std::string*> files[] = {
      {"PELLITH_TLS_CERT_FILE", &s.tlsCertFile},
      {"PELLITH_TLS_KEY_FILE", &s.tlsKeyFile},
      {"PELLITH_API_TOKENS_FILE", &s.apiTokensFile},
  };
  for (const auto& [variable, path] : files) {
    if (path->empty()) continue;
    if (auto readable = pellith::CheckReadableFile(*path); !readable) {
      return pellith::Fail(fmt::format("Failed to read {} \"{}\": {}", variable, *path, readable.error().message));
    }
  }
  if (!s.tlsCertFile.empty()) {
    auto tls = pellith::http::TlsContext::Load(s.tlsCertFile, s.tlsKeyFile);
    if (!tls) {
      return pellith::Fail(
          fmt::format("Failed to load PELLITH_TLS_CERT_FILE and PELLITH_TLS_KEY_FILE: {}", tls.error().message));
    }
    options.tls = std::move(*tls);
    pellith::log::Printf("🔒 The API speaks TLS 1.2 and later only, with the certificate \"{}\"", s.tlsCertFile);
  }
  if (!s.apiTokensFile.empty()) {
    auto tokens = pellith::http::ApiTokens::Load(s.apiTokensFile);
    if (!tokens) {
      return pellith::Fail(
          fmt::format("Failed to read PELLITH_API_TOKENS_FILE \"{}\": {}", s.apiTokensFile, tokens.error().message));
    }
    pellith::log::Printf("🔑 Read {} API token{} from \"{}\"; every request of the API needs one{}", (*tokens)->Count(),
                         (*tokens)->Count() == 1 ? "" : "s", s.apiTokensFile,
                         s.metricsRequireToken ? ", and so does /metrics" : "");
    options.tokens = std::move(*tokens);
  }
  return pellith::Ok();
}

// Says which database the store reads (a PostgreSQL URI with its password masked) and, once, when
// it lacks a table the queries read: the store still serves, and /healthz says the same until the
// table is there.
void LogStoreOpened(std::string_view storeName, std::string_view dbPath, pellith::Storage& store) {
  const std::string shown = pellith::IsPostgresUri(dbPath) ? pellith::MaskPostgresUri(dbPath) : std::string(dbPath);
  pellith::log::Printf("✅ Using the {} decision database {}", storeName, shown);
  if (auto tables = store.CheckTables(); !tables && tables.error().kind == pellith::ErrorKind::kNotFound) {
    pellith::log::Printf("⚠️ Decision database {}: {}; bundles fail and /healthz answers 503 until it exists",
                         shown, tables.error().message);
  }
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
    pellith::log::Fatal(settings.error().message);
    pellith::log::Flush();
    return 1;
  }

  if (settings->logWarningsOnly) pellith::log::SetLevel(pellith::log::Level::kWarn);

  // The files that secure the bus are read by the client only when it connects; one that cannot be
  // read is a mistake of the set-up, said now rather than as a failed connect.
  if (auto unreadable = CheckBusFiles(*settings); !unreadable) {
    pellith::log::Line(unreadable.error().message);
    pellith::log::Flush();
    return 1;
  }

  pellith::http::ServerOptions serverOptions{.maxBodyBytes = settings->maxBodyBytes,
                                             .headerTimeout = settings->headerTimeout,
                                             .bodyTimeout = settings->bodyTimeout,
                                             .idleTimeout = settings->idleTimeout,
                                             .maxConnections = settings->maxConnections,
                                             .maxBufferedBytes = settings->maxBufferedBytes};
  if (auto secured = LoadApiSecurity(*settings, serverOptions); !secured) {
    pellith::log::Line(secured.error().message);
    pellith::log::Flush();
    return 1;
  }

  auto opened = pellith::OpenStore(settings->dbPath);
  if (!opened) FailToOpenStore(settings->dbPath, opened.error().message);
  PrintOut(fmt::format("{} store initialized successfully.\n", opened->name));
  pellith::Storage& store = *opened->store;
  LogStoreOpened(opened->name, settings->dbPath, store);

  PrintOut("🥁 Initializing TAMBERLO integration...\n");
  auto tracker = pellith::NewTamberloIntegration(kClusterID, kAgentID, kTempoBPM);
  const pellith::BusOptions busOptions{.maxReconnect = settings->natsMaxReconnect,
                                       .security = {.credsFile = settings->natsCredsFile,
                                                    .nkeySeedFile = settings->natsNkeySeedFile,
                                                    .caFile = settings->natsCaFile,
                                                    .certFile = settings->natsCertFile,
                                                    .keyFile = settings->natsKeyFile},
                                       .retryInBackground = true};
  if (auto connected = tracker->Connect(settings->natsUrl, busOptions); !connected) {
    pellith::log::Printf("⚠️ Failed to connect to TAMBERLO: {}", connected.error().message);
    pellith::log::Line("🔄 Continuing without TAMBERLO integration...");
    if (tracker->ConnectingInBackground()) {
      pellith::log::Line(settings->natsMaxReconnect < 0
                             ? "🔄 Trying TAMBERLO again in the background, about every 2 s, until it answers"
                             : fmt::format("🔄 Trying TAMBERLO again in the background, about every 2 s, up to {} "
                                           "times per server",
                                           settings->natsMaxReconnect));
    }
  } else {
    PrintOut("✅ TAMBERLO integration initialized\n");
  }

  auto server = pellith::NewServer(store);
  server->SetTamberloIntegration(tracker.get());
  server->SetBundleTimeout(settings->bundleTimeout);
  server->SetBundleBudget({.maxWalkDecisions = settings->maxWalkDecisions, .maxAnswerBytes = settings->maxAnswerBytes});
  server->SetMetricsRequireToken(settings->metricsRequireToken);

  // Under systemd (Type=notify) the manager hears READY=1 once both listeners accept, STOPPING=1 at
  // a stop, and WATCHDOG=1 while the server makes progress when the unit sets WatchdogSec=.
  auto notifier = pellith::SystemdNotifier::FromEnvironment();
  if (!notifier) {
    pellith::log::Printf("⚠️ Not telling systemd about the service: {}", notifier.error().message);
    notifier = pellith::SystemdNotifier::FromEnvironment([](const char*) -> const char* { return nullptr; });
  }

  std::thread(RunStopHandler, stopSignals, tracker.get(), server.get(), settings->drainTimeout, &*notifier).detach();

  PrintOut(fmt::format("🚀 Starting PELLITH Decision Agent on port {}...\n", settings->port));
  PrintOut(fmt::format("📊 TAMBERLO timing integration: {}\n", GetBoolString(tracker != nullptr)));
  PrintOut("🌐 API endpoints:\n");
  PrintOut("   POST /decision/bundle - Generate decision bundles with timing\n");
  PrintOut("   GET  /tamberlo/metrics - View TAMBERLO metrics\n");
  PrintOut("   GET  /tamberlo/operations - View active operations\n");

  auto served = server->Start(settings->serviceAddress, std::move(serverOptions), settings->adminAddress, &*notifier);
  if (!served && server->StoreFailedAtStart()) FailToOpenStore(settings->dbPath, served.error().message);
  FailToStart(served ? std::string("server stopped") : served.error().message);
}
