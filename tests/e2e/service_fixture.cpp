#include "e2e/service_fixture.h"

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

namespace pellith::test {

Result<ServiceProcess> ServiceProcess::Start(Options options) {
  if (options.natsURL.empty()) options.natsURL = "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  // A port given by the test gets a single attempt, even when it is an empty text, so a refusal by
  // the service reaches the test.
  if (options.port) return StartOnce(options, *options.port);
  // A port of our own choosing that is taken before the service binds it is retried on a new one.
  return StartOnFreePort([&](std::uint16_t port) { return StartOnce(options, std::to_string(port)); });
}

Result<ServiceProcess> ServiceProcess::StartOnce(const Options& options, const std::string& port) {
  ServiceProcess service;
  // A port text that is not a number is for tests of the service's own refusal.
  const bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  service.port_ = port.empty() ? 8080 : numeric ? static_cast<std::uint16_t>(std::stoi(port)) : 0;

  EnvChanges env = {
      {"PELLITH_DB_PATH", options.dbPath}, {"PELLITH_PORT", port}, {"TAMBERLO_NATS_URL", options.natsURL}};
  env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
  std::vector<std::string> argv{PELLITH_SERVICE_BIN};
  if (options.openFiles) {
    const std::string limit = std::to_string(*options.openFiles);
    argv.insert(argv.begin(), {"prlimit", "--nofile=" + limit + ":" + limit});
  }
  auto child = ChildProcess::Spawn(argv, env, options.stderrTo);
  if (!child) return std::unexpected(child.error());
  service.process_.emplace(std::move(*child));

  if (options.waitUntilServing) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // The banner ends just before the service binds; a bind failure ends the process at once,
      // so a port that accepts while the service still runs shortly after is the service's own.
      if (service.process_->StdoutText().find("/tamberlo/operations") != std::string::npos &&
          LoopbackPortAccepts(service.port_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (service.process_->Running()) break;
      }
      if (!service.process_->Running()) return Fail("service ended before serving: " + service.process_->StderrText());
      if (std::chrono::steady_clock::now() > deadline) return Fail("service did not start serving in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return service;
}

Result<HttpClient> ServiceProcess::Connect() const { return HttpClient::Connect("127.0.0.1", port_); }

Result<HttpResponse> ServiceProcess::Request(std::string_view method, std::string_view target,
                                             std::string_view body) const {
  auto client = Connect();
  if (!client) return std::unexpected(client.error());
  return client->Request(method, target, body);
}

std::vector<std::string> ServiceProcess::LogMessages() const {
  // Checks the shape, not the ranges: "2024/05/01 10:00:00 ready" loses 20 characters and leaves
  // "ready".
  static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> messages;
  std::istringstream in(process_->StderrText());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kPrefix))
      messages.push_back(line.substr(m.length(0)));
    else
      messages.push_back("!! " + line);
  }
  return messages;
}

// StartOnce looks for "/tamberlo/operations" from the last line, so a change to that line must be
// made there too.
std::string ServiceBanner(std::uint16_t port, bool connected) {
  return std::string("SQLite store initialized successfully.\n") + "🥁 Initializing TAMBERLO integration...\n" +
         (connected ? "✅ TAMBERLO integration initialized\n" : "") + "🚀 Starting PELLITH Decision Agent on port " +
         std::to_string(port) + "...\n" +
         "📊 TAMBERLO timing integration: enabled\n"
         "🌐 API endpoints:\n"
         "   POST /decision/bundle - Generate decision bundles with timing\n"
         "   GET  /tamberlo/metrics - View TAMBERLO metrics\n"
         "   GET  /tamberlo/operations - View active operations\n";
}

std::string NormaliseBundle(std::string body) {
  // Matches whole seconds in UTC only. A time in another form stays in the body and shows up in
  // the comparison.
  static const std::regex kGeneratedAt(R"("generated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  return std::regex_replace(body, kGeneratedAt, R"("generated_at":"T")");
}

std::string NormaliseStatus(std::string payload) {
  static const std::regex kBeat(R"("beat":\d+,)");
  static const std::regex kTimestamp(R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  static const std::regex kOperation(R"("operation_id":"bundle-\d+")");
  // "beat":12, becomes "beat":B, without quotes, so the result is meant for text comparison and no
  // longer parses as JSON.
  payload = std::regex_replace(payload, kBeat, R"("beat":B,)");
  payload = std::regex_replace(payload, kTimestamp, R"("timestamp":"T")");
  return std::regex_replace(payload, kOperation, R"("operation_id":"ID")");
}

}  // namespace pellith::test
