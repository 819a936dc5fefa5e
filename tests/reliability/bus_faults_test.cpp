// The bus going away under load: a single nats-server stopped and restarted, and one node of a
// three-node cluster stopped. Bundles must not notice; statuses must survive the gap without
// duplicates.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/sqlite_fixture.h"
#include "support/tcp_proxy.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();
const std::vector<std::string> kStartIDs = {"dr-000001", "dr-000002", "dr-000003", "dr-000050"};

std::int64_t countOf(const std::string& text, const std::string& needle) {
  std::int64_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

void recordAccount(Figures& figures, const std::string& prefix, const StatusAccount& a) {
  figures.set(prefix + "_ops", a.operations);
  figures.set(prefix + "_lost", a.lost);
  figures.set(prefix + "_duplicated", a.duplicated);
}

void expectComplete(const StatusAccount& a, const std::string& window) {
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
  figures.set("faults", std::int64_t{1});
  TempDb db("bus.db");
  ASSERT_TRUE(generateDagDb(db.path(), 2000, 3, 7));
  auto nats = NatsServer::start();
  ASSERT_TRUE(nats) << nats.error().message;
  auto proxy = TcpProxy::start(nats->port());
  ASSERT_TRUE(proxy) << proxy.error().message;
  const std::string viaProxy = "nats://127.0.0.1:" + std::to_string((*proxy)->port());
  auto service = ServiceProcess::start({.dbPath = db.path(), .natsURL = viaProxy});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_TRUE(service->process().waitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));

  auto beforeSubscriber = BusSubscriber::connect(nats->url(), kStatusSubject);
  ASSERT_TRUE(beforeSubscriber) << beforeSubscriber.error().message;
  StatusCollector before(std::move(*beforeSubscriber));
  auto workload = Workload::fetch(service->port(), kStartIDs);
  ASSERT_TRUE(workload) << workload.error().message;
  BusStateMonitor monitor(service->port(), 50ms);

  // Paced so that what the client holds during the outage (about 1.9 KB of statuses per bundle)
  // stays well below its 8 MiB reconnect buffer: 8 threads x 50/s x ~6 s is ~4.5 MB at most.
  BundleLoad load({.port = service->port(), .threads = 8, .pace = 20ms}, *workload);
  load.start();
  std::this_thread::sleep_for(2s);

  (*proxy)->setOpen(false);
  const std::int64_t cutNs = wallNanos();
  ASSERT_TRUE(nats->stop());
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(nats->restart());
  auto afterSubscriber = BusSubscriber::connect(nats->url(), kStatusSubject);
  ASSERT_TRUE(afterSubscriber) << afterSubscriber.error().message;
  StatusCollector after(std::move(*afterSubscriber));
  const std::int64_t gateNs = wallNanos();
  (*proxy)->setOpen(true);

  const auto disconnectedNs = monitor.firstReading(false, cutNs);
  const auto reconnectedNs = monitor.waitForReading(true, gateNs, 15s);
  std::this_thread::sleep_for(3s);
  load.stop();
  waitForQuiet({&before, &after}, 1500ms, 20s);
  monitor.stop();
  before.stop();
  after.stop();

  const auto outcomes = load.outcomes();
  const LoadTally t = tally(outcomes);
  figures.set("requests", t.sent);
  figures.set("failed", t.noAnswer + t.unexpected);
  figures.set("changed", t.unexpected);
  figures.set("max_latency_ms", t.maxLatencyMs);
  EXPECT_EQ(t.expected, t.sent) << t.firstProblem;
  EXPECT_GT(t.sent, 0);

  ASSERT_TRUE(disconnectedNs) << "/tamberlo/metrics never showed \"connected\":false during the outage";
  ASSERT_TRUE(reconnectedNs) << "/tamberlo/metrics never showed \"connected\":true after the restart";
  figures.set("outage_ms", (*reconnectedNs - cutNs) / 1'000'000);
  figures.set("connected_false_readings", monitor.readings(false));

  const std::string log = service->process().stderrText();
  const auto operations = startedOperations(log);
  EXPECT_EQ(static_cast<std::int64_t>(operations.size()), t.sent + static_cast<std::int64_t>(kStartIDs.size()));
  const std::int64_t emitFailures = countOf(log, "Failed to emit");
  figures.set("emit_failures", emitFailures);
  EXPECT_EQ(emitFailures, 0) << "the reconnect buffer overflowed or publishing failed";

  std::vector<StatusCollector::Status> statuses = before.statuses();
  const auto later = after.statuses();
  statuses.insert(statuses.end(), later.begin(), later.end());
  figures.set("statuses_received", static_cast<std::int64_t>(statuses.size()));
  EXPECT_EQ(before.malformed() + after.malformed(), 0u);

  // Statuses on the wire at the moment the server went are NATS's at-most-once loss: counted, not
  // asserted. Everything published before that, while the client was cut off, and after the
  // reconnection must arrive exactly once.
  const StatusAccount steady = accountStatuses(operations, statuses, 0, cutNs - kSecond);
  const StatusAccount cut = accountStatuses(operations, statuses, cutNs - kSecond, *disconnectedNs);
  const StatusAccount outage = accountStatuses(operations, statuses, *disconnectedNs, *reconnectedNs);
  const StatusAccount resumed = accountStatuses(operations, statuses, *reconnectedNs, kForever);
  const StatusAccount all = accountStatuses(operations, statuses, 0, kForever);
  recordAccount(figures, "steady", steady);
  recordAccount(figures, "cut", cut);
  figures.set("cut_example", cut.firstProblem);
  recordAccount(figures, "outage", outage);
  recordAccount(figures, "resumed", resumed);
  figures.set("statuses_lost", all.lost);
  figures.set("statuses_duplicated", all.duplicated);
  expectComplete(steady, "before the fault");
  expectComplete(outage, "published during the outage");
  expectComplete(resumed, "after the reconnection");
  EXPECT_EQ(all.duplicated, 0);
  EXPECT_EQ(all.foreign, 0);
  EXPECT_GT(outage.operations, 0) << "no bundle was made while the bus was away";
  EXPECT_GT(resumed.operations, 0);
}

// One node of a three-node cluster, as written in a nats-server configuration file.
std::string clusterNodeConfig(int index, const std::vector<std::uint16_t>& clusterPorts, std::uint16_t monitorPort) {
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
int clientConnections(std::uint16_t monitorPort) {
  auto body = getBody(monitorPort, "/varz");
  if (!body) return -1;
  const auto varz = nlohmann::json::parse(*body, nullptr, false);
  if (!varz.is_object() || !varz.contains("connections") || !varz["connections"].is_number_integer()) return -1;
  return varz["connections"].get<int>();
}

bool waitForConnections(std::uint16_t monitorPort, int expected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (clientConnections(monitorPort) != expected) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Publishes on `from` until a subscriber on `to` gets it: the route between them is up and carries
// the subscriber's interest.
bool routeCarries(const NatsServer& from, const NatsServer& to, const std::string& subject) {
  auto receiver = BusSubscriber::connect(to.url(), subject);
  auto sender = BusSubscriber::connect(from.url(), subject);
  if (!receiver || !sender) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!(*sender)->publish("probe")) return false;
    if ((*receiver)->next(100ms)) return true;
  }
  return false;
}

TEST(BusFaults, ClusterNodeStoppedMovesTheServiceToAnother) {
  Figures figures("nats_cluster_failover");
  figures.set("faults", std::int64_t{1});
  TempDb db("cluster.db");
  ASSERT_TRUE(generateDagDb(db.path(), 2000, 3, 7));

  std::vector<std::uint16_t> clusterPorts;
  std::vector<std::uint16_t> monitorPorts;
  for (int i = 0; i < 3; ++i) {
    clusterPorts.push_back(freeLoopbackPort());
    monitorPorts.push_back(freeLoopbackPort());
  }
  std::vector<NatsServer> nodes;
  for (int i = 0; i < 3; ++i) {
    auto node = NatsServer::start({.extraConfig = clusterNodeConfig(i, clusterPorts, monitorPorts[i])});
    ASSERT_TRUE(node) << "node" << i + 1 << ": " << node.error().message;
    nodes.push_back(std::move(*node));
  }
  for (int from = 0; from < 3; ++from) {
    for (int to = 0; to < 3; ++to) {
      if (from == to) continue;
      ASSERT_TRUE(routeCarries(nodes[from], nodes[to], "reliability.routes." + std::to_string(to)))
          << "no route from node" << from + 1 << " to node" << to + 1 << "\n"
          << nodes[from].logText();
    }
  }

  // The service prefers the first URL; the subscriber sits on the third node, which survives.
  const std::string urls = nodes[0].url() + "," + nodes[1].url() + "," + nodes[2].url();
  auto service = ServiceProcess::start({.dbPath = db.path(), .natsURL = urls});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_TRUE(service->process().waitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));
  auto subscriber = BusSubscriber::connect(nodes[2].url(), kStatusSubject);
  ASSERT_TRUE(subscriber) << subscriber.error().message;
  StatusCollector survivor(std::move(*subscriber));
  // The subscriber's interest must have reached the node the service publishes to now and the one
  // it will move to; a probe from each proves it (and is counted as a non-status payload).
  for (int node : {0, 1}) {
    auto probe = BusSubscriber::connect(nodes[node].url(), kStatusSubject);
    ASSERT_TRUE(probe) << probe.error().message;
    const std::size_t expected = survivor.malformed() + 1;
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
      ASSERT_TRUE((*probe)->publish("probe"));
      std::this_thread::sleep_for(50ms);
      seen = survivor.malformed() >= expected;
    }
    ASSERT_TRUE(seen) << "the survivor's interest did not reach node" << node + 1;
  }
  const std::size_t probes = survivor.malformed();
  ASSERT_TRUE(waitForConnections(monitorPorts[0], 1, 10s)) << "the service is not on node1";
  ASSERT_TRUE(waitForConnections(monitorPorts[1], 0, 10s));

  auto workload = Workload::fetch(service->port(), kStartIDs);
  ASSERT_TRUE(workload) << workload.error().message;
  BusStateMonitor monitor(service->port(), 50ms);
  BundleLoad load({.port = service->port(), .threads = 4, .pace = 10ms}, *workload);
  load.start();
  std::this_thread::sleep_for(2s);

  const std::int64_t cutNs = wallNanos();
  ASSERT_TRUE(nodes[0].stop());
  const std::int64_t stoppedNs = wallNanos();
  const bool moved = waitForConnections(monitorPorts[1], 1, 15s);
  const std::int64_t movedNs = wallNanos();
  std::this_thread::sleep_for(3s);
  load.stop();
  waitForQuiet({&survivor}, 1500ms, 20s);
  monitor.stop();
  survivor.stop();

  const LoadTally t = tally(load.outcomes());
  figures.set("requests", t.sent);
  figures.set("failed", t.noAnswer + t.unexpected);
  figures.set("max_latency_ms", t.maxLatencyMs);
  EXPECT_EQ(t.expected, t.sent) << t.firstProblem;
  ASSERT_TRUE(moved) << "the service did not move to node2";
  figures.set("moved_to", std::string("node2"));
  figures.set("move_detected_ms", (movedNs - cutNs) / 1'000'000);
  EXPECT_EQ(clientConnections(monitorPorts[2]), 1) << "only the subscriber belongs on node3";
  EXPECT_EQ(monitor.firstReading(true, movedNs).has_value(), true) << "metrics do not show the bus connected";

  const auto operations = startedOperations(service->process().stderrText());
  EXPECT_EQ(static_cast<std::int64_t>(operations.size()), t.sent + static_cast<std::int64_t>(kStartIDs.size()));
  const auto statuses = survivor.statuses();
  EXPECT_EQ(survivor.malformed(), probes);
  figures.set("statuses_received", static_cast<std::int64_t>(statuses.size()));

  const StatusAccount steady = accountStatuses(operations, statuses, 0, cutNs - kSecond);
  const StatusAccount cut = accountStatuses(operations, statuses, cutNs - kSecond, stoppedNs);
  const StatusAccount between = accountStatuses(operations, statuses, stoppedNs, movedNs);
  const StatusAccount afterwards = accountStatuses(operations, statuses, stoppedNs, kForever);
  const StatusAccount all = accountStatuses(operations, statuses, 0, kForever);
  recordAccount(figures, "steady", steady);
  recordAccount(figures, "cut", cut);
  recordAccount(figures, "between", between);
  recordAccount(figures, "after_stop", afterwards);
  figures.set("statuses_lost", all.lost);
  figures.set("statuses_duplicated", all.duplicated);
  expectComplete(steady, "before the node stopped");
  expectComplete(afterwards, "after the node stopped");
  EXPECT_EQ(all.duplicated, 0);
  EXPECT_EQ(all.outOfOrder, 0);
  EXPECT_EQ(all.foreign, 0);
  EXPECT_GT(afterwards.operations, 0);
}

}  // namespace
}  // namespace pellith::test
