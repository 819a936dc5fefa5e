// GET /tamberlo/operations through the real binary while clients' operations with long texts are in
// flight: the listing cuts every text of an operation to a fixed size, and only the listing does.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "support/bus_subscriber.h"
#include "support/cpu_affinity.h"
#include "support/nats_server.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSubject = "tamberlo.decision.pellith-cluster.pellith-decision-agent";
constexpr std::size_t kListedTextBytes = 256;
const std::string kCutMark = "\xE2\x80\xA6";

// Another program's exclusive lock on the database file, so that bundles wait inside the store.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ExclusiveLock() { Release(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(OperationsListing, CutsEachTextOfAnOperationWhileTheBusCarriesItWhole) {
  // Each bundle in flight holds a worker while it waits for the lock; the listing needs one more.
  const std::size_t cpus = AllowedCpus().size();
  if (cpus < 2) GTEST_SKIP() << "needs two workers: one bundle in flight and the listing";
  const int inFlight = static_cast<int>(std::min<std::size_t>(4, cpus - 1));

  TempDb db("listing.db");
  db.CreateDecisionTables();
  db.InsertDecision("S", "Keep state local", "active", "null", "null", "2024-05-01 10:00:00");
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  auto subscriber = BusSubscriber::Connect(nats->Url(), kSubject);
  ASSERT_TRUE(subscriber) << subscriber.error().message;
  auto service = ServiceProcess::Start({.dbPath = db.Path(), .natsURL = nats->Url()});
  ASSERT_TRUE(service) << service.error().message;

  // Queries of 200 KB, each with its own first letters; roles of 300 bytes of two-byte characters.
  std::vector<std::string> queries;
  std::string role;
  for (int i = 0; i < 150; ++i) role += "\xC3\xA9";
  ExclusiveLock lock(db.Path());
  std::vector<std::future<Result<HttpResponse>>> bundles;
  for (int i = 0; i < inFlight; ++i) {
    queries.push_back("query " + std::to_string(i) + " " + std::string(200'000, 'q'));
    nlohmann::json body = {{"start_id", "S"}, {"query", queries.back()}, {"role", role}, {"max_hops", 2}, {"top_k", 5}};
    bundles.push_back(std::async(std::launch::async, [&service, text = body.dump()] {
      return service->Request("POST", "/decision/bundle", text);
    }));
  }

  std::string listing;
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto ops = service->Request("GET", "/tamberlo/operations");
    ASSERT_TRUE(ops) << ops.error().message;
    ASSERT_EQ(ops->status, 200) << ops->body;
    const auto parsed = nlohmann::json::parse(ops->body);
    if (parsed.is_array() && parsed.size() == static_cast<std::size_t>(inFlight)) {
      listing = ops->body;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  lock.Release();
  ASSERT_FALSE(listing.empty()) << "the bundles never showed up in the listing";

  // Each operation takes about a kilobyte, whatever its query and role held.
  EXPECT_LT(listing.size(), static_cast<std::size_t>(inFlight) * 1200) << listing.substr(0, 2000);
  std::map<std::string, bool> listedQueries;
  std::string cutRole = role.substr(0, kListedTextBytes);
  for (const auto& op : nlohmann::json::parse(listing)) {
    const auto& data = op.at("data");
    const std::string query = data.at("query");
    listedQueries[query] = true;
    EXPECT_EQ(data.at("role"), cutRole + kCutMark);
    EXPECT_EQ(data.at("start_id"), "S");
    EXPECT_EQ(data.at("max_hops"), 2);
    EXPECT_EQ(op.at("phase"), "traversing");
  }
  for (const std::string& query : queries) {
    EXPECT_TRUE(listedQueries.contains(query.substr(0, kListedTextBytes) + kCutMark)) << query.substr(0, 20);
  }

  for (auto& bundle : bundles) {
    auto reply = bundle.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200) << reply->body.substr(0, 200);
  }
  // The statuses on the bus keep every text whole: each operation's five carry its whole query.
  std::map<std::string, int> wholeQueries;
  for (int i = 0; i < 5 * inFlight; ++i) {
    auto message = (*subscriber)->Next(10s);
    ASSERT_TRUE(message.has_value()) << "status " << i << " missing";
    const auto status = nlohmann::json::parse(message->payload);
    EXPECT_EQ(status.at("metadata").at("role"), role);
    ++wholeQueries[status.at("metadata").at("query")];
  }
  for (const std::string& query : queries) EXPECT_EQ(wholeQueries[query], 5) << query.substr(0, 20);
}

}  // namespace
}  // namespace pellith::test
