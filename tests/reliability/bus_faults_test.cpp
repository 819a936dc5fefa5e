// The bus going away under load: a single nats-server stopped and restarted, or frozen and let go,
// and one node of a three-node cluster stopped. Bundles must not notice; statuses must survive the
// gap without duplicates.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/ports.h"
#include "support/sqlite_fixture.h"
#include "support/tcp_proxy.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();
const std::vector<std::string> kStartIDs = {"dr-000001", "dr-000002", "dr-000003", "dr-000050"};

std::int64_t CountOf(const std::string& text, const std::string& needle) {
  std::int64_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

void RecordAccount(Figures& figures, const std::string& prefix, const StatusAccount& a) {
  figures.Set(prefix + "_ops", a.operations);
  figures.Set(prefix + "_lost", a.lost);
  figures.Set(prefix + "_duplicated", a.duplicated);
}

void ExpectComplete(const StatusAccount& a, const std::string& window) {
  EXPECT_EQ(a.complete, a.operations) << window << ": " << a.firstProblem;
  EXPECT_EQ(a.lost, 0) << window;
  EXPECT_EQ(a.duplicated, 0) << window;
  EXPECT_EQ(a.outOfOrder, 0) << window;
}

// The service reaches the server through a gated relay. The gate is shut before the server stops and
// opened only once the new subscriber is in place, so the client's replay of what it held cannot
// reach the restarted server before someone listens.
TEST(BusFaults, NatsServerStoppedAndRestartedUnderLoad) {
  Figures figures("nats_restart");
  figures.Set("faults", std::int64_t{1});
  TempDb db("bus.db");
  ASSERT_TRUE(GenerateDagDb(db.Path(), 2000, 3, 7));
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  auto proxy = TcpProxy::Start(nats->Port());
  ASSERT_TRUE(proxy) << proxy.error().message;
  const std::string viaProxy = "nats://127.0.0.1:" + std::to_string((*proxy)->Port());
  auto service = ServiceProcess::Start({.dbPath = db.Path(), .natsURL = viaProxy});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_TRUE(service->Process().WaitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));

  auto beforeSubscriber = BusSubscriber::Connect(nats->Url(), kStatusSubject);
  ASSERT_TRUE(beforeSubscriber) << beforeSubscriber.error().message;
  StatusCollector before(std::move(*beforeSubscriber));
  auto workload = Workload::Fetch(service->Port(), kStartIDs);
  ASSERT_TRUE(workload) << workload.error().message;
  BusStateMonitor monitor(service->Port(), 50ms);

  // Paced so that what the client holds during the outage (about 1.9 KB of statuses per bundle)
  // stays well below its 8 MiB reconnect buffer: 8 threads x 50/s x ~6 s is ~4.5 MB at most.
  BundleLoad load({.port = service->Port(), .threads = 8, .pace = 20ms}, *workload);
  load.Start();
  std::this_thread::sleep_for(2s);

  (*proxy)->SetOpen(false);
  const std::int64_t cutNs = WallNanos();
  ASSERT_TRUE(nats->Stop());
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(nats->Restart());
  auto afterSubscriber = BusSubscriber::Connect(nats->Url(), kStatusSubject);
  ASSERT_TRUE(afterSubscriber) << afterSubscriber.error().message;
  StatusCollector after(std::move(*afterSubscriber));
  const std::int64_t gateNs = WallNanos();
  (*proxy)->SetOpen(true);

  const auto disconnectedNs = monitor.FirstReading(false, cutNs);
  const auto reconnectedNs = monitor.WaitForReading(true, gateNs, 15s);
  std::this_thread::sleep_for(3s);
  load.Stop();
  WaitForQuiet({&before, &after}, 1500ms, 20s);
  monitor.Stop();
  before.Stop();
  after.Stop();

  const auto outcomes = load.Outcomes();
  const LoadTally t = Tally(outcomes);
  figures.Set("requests", t.sent);
  figures.Set("failed", t.noAnswer + t.unexpected);
  figures.Set("changed", t.unexpected);
  figures.Set("max_latency_ms", t.maxLatencyMs);
  EXPECT_EQ(t.expected, t.sent) << t.firstProblem;
  EXPECT_GT(t.sent, 0);

  ASSERT_TRUE(disconnectedNs) << "/tamberlo/metrics never showed \"connected\":false during the outage";
  ASSERT_TRUE(reconnectedNs) << "/tamberlo/metrics never showed \"connected\":true after the restart";
  figures.Set("outage_ms", (*reconnectedNs - cutNs) / 1'000'000);
  figures.Set("connected_false_readings", monitor.Readings(false));

  const std::string log = service->Process().StderrText();
  const auto operations = StartedOperations(log);
  EXPECT_EQ(static_cast<std::int64_t>(operations.size()), t.sent + static_cast<std::int64_t>(kStartIDs.size()));
  const std::int64_t emitFailures = CountOf(log, "Failed to emit");
  figures.Set("emit_failures", emitFailures);
  EXPECT_EQ(emitFailures, 0) << "the reconnect buffer overflowed or publishing failed";

  std::vector<StatusCollector::Status> statuses = before.Statuses();
  const auto later = after.Statuses();
  statuses.insert(statuses.end(), later.begin(), later.end());
  figures.Set("statuses_received", static_cast<std::int64_t>(statuses.size()));
  EXPECT_EQ(before.Malformed() + after.Malformed(), 0u);

  // Statuses on the wire at the moment the server went are NATS's at-most-once loss: counted, not
  // asserted. Everything published before that, while the client was cut off, and after the
  // reconnection must arrive exactly once.
  const StatusAccount steady = AccountStatuses(operations, statuses, 0, cutNs - kSecond);
  const StatusAccount cut = AccountStatuses(operations, statuses, cutNs - kSecond, *disconnectedNs);
  const StatusAccount outage = AccountStatuses(operations, statuses, *disconnectedNs, *reconnectedNs);
  const StatusAccount resumed = AccountStatuses(operations, statuses, *reconnectedNs, kForever);
  const StatusAccount all = AccountStatuses(operations, statuses, 0, kForever);
  RecordAccount(figures, "steady", steady);
  RecordAccount(figures, "cut", cut);
  figures.Set("cut_example", cut.firstProblem);
  RecordAccount(figures, "outage", outage);
  RecordAccount(figures, "resumed", resumed);
  figures.Set("statuses_lost", all.lost);
  figures.Set("statuses_duplicated", all.duplicated);
  ExpectComplete(steady, "before the fault");
  ExpectComplete(outage, "published during the outage");
  ExpectComplete(resumed, "after the reconnection");
  EXPECT_EQ(all.duplicated, 0);
  EXPECT_EQ(all.foreign, 0);
  EXPECT_GT(outage.operations, 0) << "no bundle was made while the bus was away";
  EXPECT_GT(resumed.operations, 0);
}

std::int64_t PercentileMs(std::vector<std::int64_t> ns, double p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return ns[static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1))] / 1'000'000;
}

// The nats-server is frozen (SIGSTOP) under load for 8 s and then let go (SIGCONT): its sockets stay
// open but nothing is read or answered, the way a hung server or a dead peer looks. The client's
// writes stall; after its 2 s write deadline it treats the connection as lost, holds statuses (up to
// 8 MiB, then refuses them) and keeps trying the frozen server. Bundles keep being answered, the
// metrics keep answering, and once the server goes on the client reconnects.
TEST(BusFaults, NatsServerFrozenUnderLoad) {
  Figures figures("nats_frozen");
  figures.Set("faults", std::int64_t{1});
  TempDb db("frozen.db");
  ASSERT_TRUE(GenerateDagDb(db.Path(), 2000, 3, 7));
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  auto service = ServiceProcess::Start({.dbPath = db.Path(), .natsURL = nats->Url()});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_TRUE(service->Process().WaitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));
  auto workload = Workload::Fetch(service->Port(), kStartIDs);
  ASSERT_TRUE(workload) << workload.error().message;
  BusStateMonitor monitor(service->Port(), 50ms);
  BundleLoad load({.port = service->Port(), .threads = 8, .pace = 2ms, .timeout = 30s}, *workload);
  load.Start();
  std::this_thread::sleep_for(2s);

  const std::int64_t freezeNs = WallNanos();
  ASSERT_TRUE(nats->Signal(SIGSTOP));
  std::this_thread::sleep_for(8s);
  const std::int64_t thawNs = WallNanos();
  ASSERT_TRUE(nats->Signal(SIGCONT));
  const auto reconnectedNs = monitor.WaitForReading(true, thawNs, 20s);
  std::this_thread::sleep_for(2s);
  load.Stop();
  monitor.Stop();

  const auto outcomes = load.Outcomes();
  const LoadTally t = Tally(outcomes);
  std::vector<std::int64_t> frozenLatencies;
  for (const auto& o : outcomes) {
    if (o.status != 0 && o.startNs >= freezeNs && o.startNs < thawNs) frozenLatencies.push_back(o.endNs - o.startNs);
  }
  const std::string log = service->Process().StderrText();
  figures.Set("requests", t.sent);
  figures.Set("failed", t.noAnswer + t.unexpected);
  figures.Set("answered_while_frozen", static_cast<std::int64_t>(frozenLatencies.size()));
  figures.Set("frozen_p50_ms", PercentileMs(frozenLatencies, 0.5));
  figures.Set("frozen_p99_ms", PercentileMs(frozenLatencies, 0.99));
  figures.Set("max_latency_ms", t.maxLatencyMs);
  figures.Set("metrics_failed", monitor.FailedReadings());
  figures.Set("connected_false_readings", monitor.Readings(false));
  figures.Set("lost_lines", CountOf(log, "⚠️ Lost connection to TAMBERLO infrastructure"));
  figures.Set("emit_failures", CountOf(log, "Failed to emit"));
  if (reconnectedNs) figures.Set("reconnected_after_thaw_ms", (*reconnectedNs - thawNs) / 1'000'000);

  EXPECT_EQ(t.expected, t.sent) << t.firstProblem;
  EXPECT_GT(frozenLatencies.size(), 1000u) << "bundles stopped being answered while the server was frozen";
  EXPECT_LT(PercentileMs(frozenLatencies, 0.99), 2000);
  EXPECT_LT(t.maxLatencyMs, 5000);
  EXPECT_EQ(monitor.FailedReadings(), 0);
  EXPECT_TRUE(monitor.FirstReading(false, freezeNs).has_value()) << "metrics never showed the connection lost";
  EXPECT_TRUE(reconnectedNs.has_value()) << "the service did not reconnect once the server went on";
  EXPECT_EQ(CountOf(log, "⚠️ Lost connection to TAMBERLO infrastructure: writes to the server made no progress"),
            1);
  EXPECT_EQ(CountOf(log, "✅ Reconnected to TAMBERLO infrastructure at " + nats->Url()), 1);

  const auto stopStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  figures.Set(
      "exit_ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStart).count());
}

// One node of a three-node cluster, as written in a nats-server configuration file.
std::string ClusterNodeConfig(int index, const std::vector<std::uint16_t>& clusterPorts, std::uint16_t monitorPort) {
  std::string routes;
  for (std::size_t i = 0; i < clusterPorts.size(); ++i) {
    if (static_cast<int>(i) == index) continue;
    routes += (routes.empty() ? "" : ", ") + ("nats-route://127.0.0.1:" + std::to_string(clusterPorts[i]));
  }
  return "server_name: node" + std::to_string(index + 1) + "\n" + "http: 127.0.0.1:" + std::to_string(monitorPort) +
         "\n" + "cluster {\n  name: pellith-reliability\n  listen: 127.0.0.1:" +
         std::to_string(clusterPorts[static_cast<std::size_t>(index)]) + "\n  routes: [" + routes + "]\n}\n";
}

// Client connections a node reports on its monitoring port; -1 when it cannot be asked.
int ClientConnections(std::uint16_t monitorPort) {
  auto body = GetBody(monitorPort, "/varz");
  if (!body) return -1;
  const auto varz = nlohmann::json::parse(*body, nullptr, false);
  if (!varz.is_object() || !varz.contains("connections") || !varz["connections"].is_number_integer()) return -1;
  return varz["connections"].get<int>();
}

bool WaitForConnections(std::uint16_t monitorPort, int expected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ClientConnections(monitorPort) != expected) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Publishes on `from` until a subscriber on `to` gets it: the route between them is up and carries
// the subscriber's interest.
bool RouteCarries(const NatsServer& from, const NatsServer& to, const std::string& subject) {
  auto receiver = BusSubscriber::Connect(to.Url(), subject);
  auto sender = BusSubscriber::Connect(from.Url(), subject);
  if (!receiver || !sender) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!(*sender)->Publish("probe")) return false;
    if ((*receiver)->Next(100ms)) return true;
  }
  return false;
}

// Three nodes on fresh ports with routes to each other, each carrying publications to the other two.
// A node whose cluster or monitoring port was taken meanwhile ends at start, and the error says so.
Result<std::vector<NatsServer>> StartCluster(std::vector<std::uint16_t>& monitorPorts) {
  std::vector<std::uint16_t> clusterPorts;
  monitorPorts.clear();
  for (int i = 0; i < 3; ++i) {
    clusterPorts.push_back(FreeWildcardPort());
    monitorPorts.push_back(FreeWildcardPort());
  }
  std::vector<NatsServer> nodes;
  for (int i = 0; i < 3; ++i) {
    auto node = NatsServer::Start({.extraConfig = ClusterNodeConfig(i, clusterPorts, monitorPorts[i])});
    if (!node) return Fail("node" + std::to_string(i + 1) + ": " + node.error().message);
    nodes.push_back(std::move(*node));
  }
  for (int from = 0; from < 3; ++from) {
    for (int to = 0; to < 3; ++to) {
      if (from == to || RouteCarries(nodes[from], nodes[to], "reliability.routes." + std::to_string(to))) continue;
      for (int i = 0; i < 3; ++i) {
        if (!nodes[i].Running()) return Fail("node" + std::to_string(i + 1) + " ended: " + nodes[i].LogText());
      }
      return Fail("no route from node" + std::to_string(from + 1) + " to node" + std::to_string(to + 1) + "\n" +
                  nodes[from].LogText());
    }
  }
  return nodes;
}

TEST(BusFaults, ClusterNodeStoppedMovesTheServiceToAnother) {
  Figures figures("nats_cluster_failover");
  figures.Set("faults", std::int64_t{1});
  TempDb db("cluster.db");
  ASSERT_TRUE(GenerateDagDb(db.Path(), 2000, 3, 7));

  std::vector<std::uint16_t> monitorPorts;
  auto cluster = RetryWhilePortTaken([&] { return StartCluster(monitorPorts); });
  ASSERT_TRUE(cluster) << cluster.error().message;
  std::vector<NatsServer>& nodes = *cluster;

  // The service prefers the first URL; the subscriber sits on the third node, which survives.
  const std::string urls = nodes[0].Url() + "," + nodes[1].Url() + "," + nodes[2].Url();
  auto service = ServiceProcess::Start({.dbPath = db.Path(), .natsURL = urls});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_TRUE(service->Process().WaitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));
  auto subscriber = BusSubscriber::Connect(nodes[2].Url(), kStatusSubject);
  ASSERT_TRUE(subscriber) << subscriber.error().message;
  StatusCollector survivor(std::move(*subscriber));
  // The subscriber's interest must have reached the node the service publishes to now and the one
  // it will move to; a probe from each proves it (and is counted as a non-status payload).
  for (int node : {0, 1}) {
    auto probe = BusSubscriber::Connect(nodes[node].Url(), kStatusSubject);
    ASSERT_TRUE(probe) << probe.error().message;
    const std::size_t expected = survivor.Malformed() + 1;
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
      ASSERT_TRUE((*probe)->Publish("probe"));
      std::this_thread::sleep_for(50ms);
      seen = survivor.Malformed() >= expected;
    }
    ASSERT_TRUE(seen) << "the survivor's interest did not reach node" << node + 1;
  }
  const std::size_t probes = survivor.Malformed();
  ASSERT_TRUE(WaitForConnections(monitorPorts[0], 1, 10s)) << "the service is not on node1";
  ASSERT_TRUE(WaitForConnections(monitorPorts[1], 0, 10s));

  auto workload = Workload::Fetch(service->Port(), kStartIDs);
  ASSERT_TRUE(workload) << workload.error().message;
  BusStateMonitor monitor(service->Port(), 50ms);
  BundleLoad load({.port = service->Port(), .threads = 4, .pace = 10ms}, *workload);
  load.Start();
  std::this_thread::sleep_for(2s);

  const std::int64_t cutNs = WallNanos();
  ASSERT_TRUE(nodes[0].Stop());
  const std::int64_t stoppedNs = WallNanos();
  const bool moved = WaitForConnections(monitorPorts[1], 1, 15s);
  const std::int64_t movedNs = WallNanos();
  std::this_thread::sleep_for(3s);
  load.Stop();
  WaitForQuiet({&survivor}, 1500ms, 20s);
  monitor.Stop();
  survivor.Stop();

  const LoadTally t = Tally(load.Outcomes());
  figures.Set("requests", t.sent);
  figures.Set("failed", t.noAnswer + t.unexpected);
  figures.Set("max_latency_ms", t.maxLatencyMs);
  EXPECT_EQ(t.expected, t.sent) << t.firstProblem;
  ASSERT_TRUE(moved) << "the service did not move to node2";
  figures.Set("moved_to", std::string("node2"));
  figures.Set("move_detected_ms", (movedNs - cutNs) / 1'000'000);
  EXPECT_EQ(ClientConnections(monitorPorts[2]), 1) << "only the subscriber belongs on node3";
  EXPECT_EQ(monitor.FirstReading(true, movedNs).has_value(), true) << "metrics do not show the bus connected";

  const auto operations = StartedOperations(service->Process().StderrText());
  EXPECT_EQ(static_cast<std::int64_t>(operations.size()), t.sent + static_cast<std::int64_t>(kStartIDs.size()));
  const auto statuses = survivor.Statuses();
  EXPECT_EQ(survivor.Malformed(), probes);
  figures.Set("statuses_received", static_cast<std::int64_t>(statuses.size()));

  const StatusAccount steady = AccountStatuses(operations, statuses, 0, cutNs - kSecond);
  const StatusAccount cut = AccountStatuses(operations, statuses, cutNs - kSecond, stoppedNs);
  const StatusAccount between = AccountStatuses(operations, statuses, stoppedNs, movedNs);
  const StatusAccount afterwards = AccountStatuses(operations, statuses, stoppedNs, kForever);
  const StatusAccount all = AccountStatuses(operations, statuses, 0, kForever);
  RecordAccount(figures, "steady", steady);
  RecordAccount(figures, "cut", cut);
  RecordAccount(figures, "between", between);
  RecordAccount(figures, "after_stop", afterwards);
  figures.Set("statuses_lost", all.lost);
  figures.Set("statuses_duplicated", all.duplicated);
  ExpectComplete(steady, "before the node stopped");
  ExpectComplete(afterwards, "after the node stopped");
  EXPECT_EQ(all.duplicated, 0);
  EXPECT_EQ(all.outOfOrder, 0);
  EXPECT_EQ(all.foreign, 0);
  EXPECT_GT(afterwards.operations, 0);
}

}  // namespace
}  // namespace pellith::test
