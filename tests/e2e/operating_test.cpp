// What an operator meets around the bundle interface, through the real binary: the command line,
// the listen address, the admin listener's health and figures, and SIGHUP.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_fixture.h"
#include "metrics/exposition.h"
#include "support/bus_subscriber.h"
#include "support/cpu_affinity.h"
#include "support/nats_server.h"
#include "support/ports.h"
#include "support/prometheus.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSubject = "tamberlo.decision.pellith-cluster.pellith-decision-agent";

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// How many threads of `pid` have a name that starts with `prefix`.
std::size_t ThreadsNamed(pid_t pid, std::string_view prefix) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  std::size_t count = 0;
  for (const std::string& tid : DirEntries(tasks)) {
    std::ifstream comm(tasks + tid + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
  }
  return count;
}

// The binary with `args`, run from an empty directory of its own with no database setting, so the
// default ./pellith.db would appear there if anything opened it.
struct CommandRun {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::vector<std::string> created;
  bool portListened = false;
};

CommandRun RunCommand(const std::vector<std::string>& args) {
  CommandRun run;
  const std::string dir = MakeTempDir("pellith-cli");
  EXPECT_FALSE(dir.empty());
  const std::uint16_t port = FreeLoopbackPort();
  std::vector<std::string> argv = {"/bin/sh", "-c", R"(cd "$1" && shift && exec "$@")", "sh", dir, PELLITH_SERVICE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child =
      ChildProcess::Spawn(argv, {{"PELLITH_DB_PATH", std::nullopt},
                                 {"PELLITH_PORT", std::to_string(port)},
                                 {"PELLITH_ADMIN_ADDR", std::nullopt},
                                 {"TAMBERLO_NATS_URL", "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort())}});
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return run;
  run.status = child->WaitExit(10s);
  run.portListened = LoopbackPortAccepts(port);
  run.out = child->StdoutText();
  run.err = child->StderrText();
  run.created = DirEntries(dir);
  RemoveTempDir(dir);
  return run;
}

std::string HelpText() {
  const CommandRun help = RunCommand({"--help"});
  EXPECT_EQ(help.status, 0);
  return help.out;
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  enum class Out { kUsage, kVersion, kNothing } out;
  bool usageOnStderr;
  friend std::ostream& operator<<(std::ostream& o, const CommandCase& c) { return o << c.name; }
};

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTest, PrintsAndExitsWithoutStartingAnything) {
  const auto& c = GetParam();
  const CommandRun run = RunCommand(c.args);
  EXPECT_EQ(run.status, c.status);
  EXPECT_TRUE(run.created.empty()) << "created " << run.created.front();
  EXPECT_FALSE(run.portListened);
  const std::string usage = HelpText();
  ASSERT_EQ(usage.rfind("Usage: pellith-decision-agent [--help | --version]\n", 0), 0u) << usage;
  switch (c.out) {
    case CommandCase::Out::kUsage:
      EXPECT_EQ(run.out, usage);
      break;
    case CommandCase::Out::kVersion: {
      std::string expected = std::string("pellith-decision-agent ") + PELLITH_PROJECT_VERSION;
      if (!std::string_view(PELLITH_PROJECT_REVISION).empty()) {
        expected += std::string(" (revision ") + PELLITH_PROJECT_REVISION + ")";
      }
      EXPECT_EQ(run.out, expected + "\n");
      break;
    }
    case CommandCase::Out::kNothing:
      EXPECT_EQ(run.out, "");
      break;
  }
  EXPECT_EQ(run.err, c.usageOnStderr ? usage : "");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(CommandCase{"Help", {"--help"}, 0, CommandCase::Out::kUsage, false},
                      CommandCase{"Version", {"--version"}, 0, CommandCase::Out::kVersion, false},
                      CommandCase{"Unknown", {"--port=9000"}, 2, CommandCase::Out::kNothing, true},
                      CommandCase{"ShortHelp", {"-h"}, 2, CommandCase::Out::kNothing, true},
                      CommandCase{"Empty", {""}, 2, CommandCase::Out::kNothing, true},
                      CommandCase{"HelpWithMore", {"--help", "--version"}, 2, CommandCase::Out::kNothing, true},
                      CommandCase{"Positional", {"serve"}, 2, CommandCase::Out::kNothing, true}),
    [](const auto& info) { return std::string(info.param.name); });

// (variable, default) rows of the README's settings table and of --help's settings list.
std::vector<std::pair<std::string, std::string>> ReadmeSettings() {
  std::ifstream in(std::string(PELLITH_SOURCE_DIR) + "/README.md");
  std::string line;
  while (std::getline(in, line) && line != "## Settings") {
  }
  static const std::regex kRow(R"(^\| `([A-Z][A-Z_]+)` \| ([^|]+) \|)");
  std::vector<std::pair<std::string, std::string>> rows;
  while (std::getline(in, line) && line.rfind("## ", 0) != 0) {
    std::smatch m;
    if (!std::regex_search(line, m, kRow)) continue;
    std::string defaultText = std::regex_replace(m[2].str(), std::regex("`"), "");
    while (!defaultText.empty() && defaultText.back() == ' ') defaultText.pop_back();
    rows.emplace_back(m[1], defaultText);
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> HelpSettings(const std::string& help) {
  static const std::regex kRow(R"(^  ([A-Z][A-Z_]+) {2,}(\S.*?) {2,}\S)");
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream in(help);
  std::string line;
  while (std::getline(in, line) && line.rfind("Settings", 0) != 0) {
  }
  while (std::getline(in, line) && !line.empty()) {
    std::smatch m;
    if (std::regex_search(line, m, kRow)) rows.emplace_back(m[1], m[2]);
  }
  return rows;
}

TEST(HelpText, ListsTheReadmeSettingsWithTheirDefaults) {
  const auto readme = ReadmeSettings();
  const auto help = HelpSettings(HelpText());
  EXPECT_EQ(readme.size(), 26u);
  EXPECT_EQ(help, readme);
  const std::string text = HelpText();
  for (const char* endpoint : {"POST /decision/bundle", "GET  /tamberlo/metrics", "GET  /tamberlo/operations",
                               "GET  /healthz", "GET  /metrics", "SIGHUP"}) {
    EXPECT_NE(text.find(endpoint), std::string::npos) << endpoint;
  }
}

class OperatingTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.CreateDecisionTables(); }

  // Starts the service with PELLITH_ADMIN_ADDR on a free loopback port and waits until both ports
  // accept; a port taken meanwhile is retried on a new one.
  Result<ServiceProcess> StartWithAdmin(const std::string& natsURL = {}) {
    return RetryWhilePortTaken([&]() -> Result<ServiceProcess> {
      adminPort_ = FreeLoopbackPort();
      auto started =
          ServiceProcess::Start({.dbPath = db_.Path(),
                                 .natsURL = natsURL,
                                 .extraEnv = {{"PELLITH_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort_)}}});
      if (!started) return started;
      const auto deadline = Clock::now() + 10s;
      while (started->Process().Running() && !LoopbackPortAccepts(adminPort_) && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      if (started->Process().Running() && LoopbackPortAccepts(adminPort_)) return started;
      // Says "address already in use" when the admin port was taken, which is retried.
      return Fail("admin listener did not come up: " + started->Process().StderrText());
    });
  }

  Result<HttpResponse> Admin(std::string_view method, std::string_view target) const {
    auto client = HttpClient::Connect("127.0.0.1", adminPort_);
    if (!client) return std::unexpected(client.error());
    return client->Request(method, target);
  }

  TempDb db_;
  std::uint16_t adminPort_ = 0;
};

// Whether a service started with PELLITH_BIND answers on each loopback address.
struct BindCase {
  const char* name;
  const char* bind;
  bool on127001;
  bool on127002;
  bool onV6Loopback;
  friend std::ostream& operator<<(std::ostream& o, const BindCase& c) { return o << c.name; }
};

class BindTest : public OperatingTest, public ::testing::WithParamInterface<BindCase> {};

bool Answers(const std::string& host, std::uint16_t port) {
  auto client = HttpClient::Connect(host, port, 5s);
  if (!client) return false;
  auto reply = client->Request("GET", "/tamberlo/operations");
  return reply && reply->status == 200;
}

TEST_P(BindTest, ListensOnlyWhereAsked) {
  const auto& c = GetParam();
  auto service =
      ServiceProcess::Start({.dbPath = db_.Path(), .extraEnv = {{"PELLITH_BIND", c.bind}}, .waitUntilServing = false});
  ASSERT_TRUE(service) << service.error().message;
  const std::string reachable = c.on127001 ? "127.0.0.1" : "::1";
  const auto deadline = Clock::now() + 20s;
  while (!Answers(reachable, service->Port()) && service->Process().Running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(service->Process().Running()) << service->Process().StderrText();
  EXPECT_EQ(Answers("127.0.0.1", service->Port()), c.on127001);
  EXPECT_EQ(Answers("127.0.0.2", service->Port()), c.on127002);
  EXPECT_EQ(Answers("::1", service->Port()), c.onV6Loopback);
  EXPECT_EQ(service->Process().StdoutText(), ServiceBanner(service->Port(), false));
}

INSTANTIATE_TEST_SUITE_P(Addresses, BindTest,
                         ::testing::Values(BindCase{"Unset", "", true, true, true},
                                           BindCase{"Loopback", "127.0.0.1", true, false, false},
                                           BindCase{"Localhost", "localhost", true, false, false},
                                           BindCase{"V6Loopback", "::1", false, false, true},
                                           BindCase{"BracketedV6", "[::1]", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadAddressCase {
  const char* name;
  const char* variable;
  std::string value;
  std::string message;  // after "Failed to start server: "; "<port>" stands for the service port
  friend std::ostream& operator<<(std::ostream& o, const BadAddressCase& c) { return o << c.name; }
};

class BadAddressTest : public OperatingTest, public ::testing::WithParamInterface<BadAddressCase> {};

// An address that is well formed but cannot be listened on is found by the listener, after the
// banner, as a taken port is.
TEST_P(BadAddressTest, FailsStartUpLikeAPortThatCannotBeListenedOn) {
  const auto& c = GetParam();
  const std::string port = std::to_string(FreeLoopbackPort());
  auto withPort = [&](const std::string& text) { return std::regex_replace(text, std::regex("<port>"), port); };
  auto service = ServiceProcess::Start(
      {.dbPath = db_.Path(), .port = port, .extraEnv = {{c.variable, withPort(c.value)}}, .waitUntilServing = false});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().WaitExit(10s), 1);
  EXPECT_EQ(service->Process().StdoutText(), ServiceBanner(service->Port(), false));
  const auto messages = service->LogMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Failed to start server: " + withPort(c.message));
}

INSTANTIATE_TEST_SUITE_P(Values, BadAddressTest,
                         ::testing::Values(
                             // A documentation-only address that no interface of this machine has.
                             BadAddressCase{"NotLocal", "PELLITH_BIND", "192.0.2.1",
                                            "listen tcp 192.0.2.1:<port>: bind: cannot assign requested address"},
                             BadAddressCase{"AdminOnServicePort", "PELLITH_ADMIN_ADDR", "127.0.0.1:<port>",
                                            "listen tcp 127.0.0.1:<port>: bind: address already in use"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidSettingCase {
  const char* name;
  const char* variable;
  std::string value;
  std::string wanted;  // after "Invalid VARIABLE "value": "
  friend std::ostream& operator<<(std::ostream& o, const InvalidSettingCase& c) { return o << c.name; }
};

class InvalidSettingTest : public OperatingTest, public ::testing::WithParamInterface<InvalidSettingCase> {};

// A value that cannot be a setting stops the start before the store or the bus is tried: one log line
// naming the variable and its value, nothing on standard output, exit status 1.
TEST_P(InvalidSettingTest, StopsTheStartBeforeAnythingIsOpened) {
  const auto& c = GetParam();
  // A database the store would create, had it been opened.
  const std::string unopened = db_.Path() + ".unopened";
  auto service =
      ServiceProcess::Start({.dbPath = unopened, .extraEnv = {{c.variable, c.value}}, .waitUntilServing = false});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().WaitExit(10s), 1);
  EXPECT_EQ(service->Process().StdoutText(), "");
  EXPECT_FALSE(std::filesystem::exists(unopened));
  EXPECT_EQ(service->LogMessages(),
            (std::vector<std::string>{fmt::format("Invalid {} \"{}\": {}", c.variable, c.value, c.wanted)}));
}

constexpr const char* kWantListenHost = "want an IPv4 or IPv6 address or localhost";
constexpr const char* kWantAdminAddress = "want host:port with an IPv4 or IPv6 address or localhost as host";
constexpr const char* kWantPort = "want a port number from 0 to 65535";

INSTANTIATE_TEST_SUITE_P(
    Values, InvalidSettingTest,
    ::testing::Values(InvalidSettingCase{"PortNotANumber", "PELLITH_PORT", "abc", kWantPort},
                      InvalidSettingCase{"PortTooLarge", "PELLITH_PORT", "65536", kWantPort},
                      InvalidSettingCase{"PortWithHost", "PELLITH_PORT", "127.0.0.1:80", kWantPort},
                      InvalidSettingCase{"NotAnAddress", "PELLITH_BIND", "not-an-address", kWantListenHost},
                      InvalidSettingCase{"OctetTooLarge", "PELLITH_BIND", "127.0.0.256", kWantListenHost},
                      InvalidSettingCase{"WithPort", "PELLITH_BIND", "127.0.0.1:80", kWantListenHost},
                      InvalidSettingCase{"AdminNoPort", "PELLITH_ADMIN_ADDR", "127.0.0.1", kWantAdminAddress},
                      InvalidSettingCase{"AdminName", "PELLITH_ADMIN_ADDR", "example.com:9090", kWantAdminAddress},
                      InvalidSettingCase{"AdminBadPort", "PELLITH_ADMIN_ADDR", "127.0.0.1:99999", kWantAdminAddress}),
    [](const auto& info) { return std::string(info.param.name); });

// S derives from A, U and X; A from B. U's row has a NULL statement (unreadable); one of X's edges has
// a NULL source (its ancestor list is unreadable). A walk from S two hops deep reaches S, A, X and B.
void FillMix(const TempDb& db) {
  db.InsertDecision("S", "Start", "active", "null", R"(["architecture"])", "2024-05-01 10:00:00");
  db.InsertDecision("A", "Ancestor", "pending", "null", "[]", "2024-04-01 10:00:00");
  db.InsertDecision("B", "Grand ancestor", "completed", "null", "[]", "2024-03-01 10:00:00");
  db.InsertDecision("X", "Cut off", "active", "null", "[]", "2024-02-01 10:00:00");
  db.Exec("INSERT INTO decisions VALUES ('U', NULL, 'active', 'null', '[]', '2024-01-01 10:00:00');");
  for (const char* a : {"A", "U", "X"}) db.InsertEdge(a, "S");
  db.InsertEdge("B", "A");
  db.Exec("INSERT INTO edges VALUES (NULL, 'X');");
}

TEST_F(OperatingTest, AdminListenerCountsAKnownMixExactly) {
  FillMix(db_);
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  const double startedAfter =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto service = StartWithAdmin(nats->Url());
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().StdoutText(), ServiceBanner(service->Port(), true));

  auto a = service->Connect();
  auto b = service->Connect();
  ASSERT_TRUE(a && b);
  const std::string walk = R"({"start_id":"S","max_hops":2,"top_k":10})";
  struct Step {
    HttpClient* client;
    const char* method;
    const char* target;
    std::string body;
    int status;
  };
  const std::vector<Step> steps = {
      {&*a, "POST", "/decision/bundle", walk, 200},
      {&*a, "POST", "/decision/bundle", walk, 200},
      {&*b, "POST", "/decision/bundle", walk, 200},
      {&*a, "POST", "/decision/bundle", R"({"start_id":"nope"})", 404},
      {&*b, "GET", "/decision/bundle", "", 405},
      {&*b, "POST", "/decision/bundle", "{", 400},
      {&*b, "POST", "/decision/bundle", R"({"start_id":"U"})", 500},
      {&*a, "GET", "/tamberlo/metrics", "", 200},
      {&*b, "GET", "/tamberlo/metrics", "", 200},
      {&*a, "GET", "/tamberlo/operations", "", 200},
      {&*b, "GET", "//decision/bundle", "", 301},
      {&*a, "GET", "/nope", "", 404},
  };
  for (const auto& step : steps) {
    auto reply = step.client->Request(step.method, step.target, step.body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, step.status) << step.method << " " << step.target << " " << step.body;
  }
  {
    // A body over the limit is refused before any handler, and the connection closed.
    auto large = service->Connect();
    ASSERT_TRUE(large);
    ASSERT_TRUE(large->Send("POST /decision/bundle HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n"));
    auto refused = large->ReadResponse();
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(large->WaitForClose());
  }

  // The fixture's readiness probes close on their own; wait until only a and b are open.
  std::vector<PromFamily> f;
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    auto reply = Admin("GET", "/metrics");
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto parsed = ParsePrometheusText(reply->body);
    ASSERT_TRUE(parsed) << parsed.error().message << "\n" << reply->body;
    f = std::move(*parsed);
    if (SampleValue(f, "pellith_http_open_connections") == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  using Labels = std::map<std::string, std::string>;
  struct Expect {
    const char* sample;
    Labels labels;
    double value;
  };
  const std::vector<Expect> expected = {
      {"pellith_bundle_requests_total", {{"code", "200"}}, 3},
      {"pellith_bundle_requests_total", {{"code", "400"}}, 1},
      {"pellith_bundle_requests_total", {{"code", "404"}}, 1},
      {"pellith_bundle_requests_total", {{"code", "405"}}, 1},
      {"pellith_bundle_requests_total", {{"code", "500"}}, 1},
      {"pellith_bundle_duration_seconds_count", {{"outcome", "success"}}, 3},
      {"pellith_bundle_duration_seconds_count", {{"outcome", "client_error"}}, 3},
      {"pellith_bundle_duration_seconds_count", {{"outcome", "server_error"}}, 1},
      {"pellith_bundle_duration_seconds_bucket", {{"outcome", "server_error"}, {"le", "+Inf"}}, 1},
      {"pellith_bundle_duration_seconds_bucket", {{"outcome", "success"}, {"le", "300"}}, 3},
      // Every answer of the service port, the router's and the HTTP layer's included.
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "200"}}, 6},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "301"}}, 1},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "400"}}, 1},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "404"}}, 2},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "405"}}, 1},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "413"}}, 1},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "500"}}, 1},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "401"}}, 0},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "408"}}, 0},
      {"pellith_http_responses_total", {{"listener", "admin"}, {"code", "404"}}, 0},
      {"pellith_bus_buffered_bytes", {}, 0},
      {"pellith_health_ok", {}, 1},  // the start's own read
      {"pellith_tracking_requests_total", {{"path", "/tamberlo/metrics"}}, 2},
      {"pellith_tracking_requests_total", {{"path", "/tamberlo/operations"}}, 1},
      {"pellith_walk_decisions_reached_count", {}, 3},
      {"pellith_walk_decisions_reached_sum", {}, 12},
      {"pellith_walk_decisions_reached_bucket", {{"le", "2"}}, 0},
      {"pellith_walk_decisions_reached_bucket", {{"le", "5"}}, 3},
      {"pellith_walk_decisions_skipped_total", {{"reason", "row"}}, 3},
      {"pellith_walk_decisions_skipped_total", {{"reason", "ancestors"}}, 3},
      {"pellith_operations_active", {}, 0},
      {"pellith_bus_connected", {}, 1},
      {"pellith_bus_publish_failures_total", {}, 0},
      {"pellith_bus_reconnects_total", {}, 0},
      {"pellith_http_open_connections", {}, 2},
      {"pellith_build_info", {{"version", PELLITH_PROJECT_VERSION}, {"revision", PELLITH_PROJECT_REVISION}}, 1},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(SampleValue(f, e.sample, e.labels), e.value) << e.sample;
  }
  EXPECT_EQ(FindFamily(f, "pellith_bundle_requests")->samples.size(), metrics::kBundleStatuses.size());
  // The process's own figures, within what a small service that just started can have.
  EXPECT_GT(SampleValue(f, "process_cpu_seconds_total").value_or(0), 0);
  EXPECT_GT(SampleValue(f, "process_resident_memory_bytes").value_or(0), 1u << 20);
  EXPECT_GE(SampleValue(f, "process_virtual_memory_bytes").value_or(0),
            SampleValue(f, "process_resident_memory_bytes").value_or(1));
  EXPECT_GE(SampleValue(f, "process_open_fds").value_or(0), 5);  // standard streams, listeners, database, bus
  EXPECT_GE(SampleValue(f, "process_max_fds").value_or(0), SampleValue(f, "process_open_fds").value_or(1));
  const auto started = SampleValue(f, "process_start_time_seconds");
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(*started, startedAfter - 2);
  EXPECT_LE(*started, startedAfter + 20);

  auto health = Admin("GET", "/healthz");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  for (const char* target : {"/tamberlo/metrics", "/decision/bundle", "/nope"}) {
    auto other = Admin("GET", target);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(other->status, 404) << target;
  }
  auto notHere = a->Request("GET", "/metrics");
  ASSERT_TRUE(notHere) << notHere.error().message;
  EXPECT_EQ(notHere->status, 404);
}

// Started under a narrower CPU affinity (as by taskset or a cpuset), the service sizes its pools to
// the CPUs it may use: one worker each and half as many I/O threads, rounded up.
TEST_F(OperatingTest, ThreadPoolsFollowTheCpuAffinity) {
  const std::vector<int> cpus = AllowedCpus();
  std::vector<std::size_t> sizes = {1};
  if (cpus.size() >= 8) sizes.push_back(8);
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    std::optional<Result<ServiceProcess>> service;
    ASSERT_TRUE(RunOnCpus(cpus, n, [&] { service = StartWithAdmin(); })) << "could not narrow the CPU affinity";
    ASSERT_TRUE(*service) << service->error().message;
    auto reply = Admin("GET", "/metrics");
    ASSERT_TRUE(reply) << reply.error().message;
    auto parsed = ParsePrometheusText(reply->body);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(SampleValue(*parsed, "pellith_http_worker_threads"), static_cast<double>(n));
    EXPECT_EQ(SampleValue(*parsed, "pellith_http_io_threads"), static_cast<double>((n + 1) / 2));
    // The threads themselves, by name; the main thread runs the first I/O loop under the
    // program's name.
    const pid_t pid = (*service)->Process().Pid();
    EXPECT_EQ(ThreadsNamed(pid, "pellith-work-"), n);
    EXPECT_EQ(ThreadsNamed(pid, "pellith-io-"), (n + 1) / 2 - 1);
    EXPECT_EQ(ThreadsNamed(pid, "pellith-log"), 1u);
    EXPECT_EQ(ThreadsNamed(pid, "pellith-signals"), 1u);
    std::ifstream mainComm("/proc/" + std::to_string(pid) + "/comm");
    std::string mainName;
    std::getline(mainComm, mainName);
    EXPECT_EQ(mainName, "pellith-decisio");  // the program's name, cut to the kernel's 15 bytes
  }
}

TEST_F(OperatingTest, SighupStopsLikeSigtermAndFlushesTheBus) {
  FillMix(db_);
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  auto subscriber = BusSubscriber::Connect(nats->Url(), kSubject);
  ASSERT_TRUE(subscriber) << subscriber.error().message;
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .natsURL = nats->Url()});
  ASSERT_TRUE(service) << service.error().message;

  auto reply = service->Request("POST", "/decision/bundle", R"({"start_id":"S","max_hops":1,"top_k":3})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(service->Process().Signal(SIGHUP));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  EXPECT_EQ(service->Process().StdoutText(),
            ServiceBanner(service->Port(), true) + "\n🛑 Shutting down PELLITH Decision Agent...\n");
  const auto messages = service->LogMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "🔌 Disconnected from TAMBERLO infrastructure");

  std::vector<std::string> phases;
  static const std::regex kPhase(R"re("phase":"([a-z_]+)")re");
  while (auto message = (*subscriber)->Next(phases.size() < 5 ? std::chrono::milliseconds(5s) : 200ms)) {
    std::smatch m;
    if (std::regex_search(message->payload, m, kPhase)) phases.push_back(m[1]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"started", "traversing", "scoring", "summarizing", "completed"}));
}

}  // namespace
}  // namespace pellith::test
