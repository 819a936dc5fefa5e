// Resident memory of the service around large requests: many clients at once each sending a body
// near the limit and leaving, a 1 MB target (answered 301 with a 1 MB Location), a head of 990
// fields of 1 KB, a head of 260,000 empty fields. Each mix starts from what the one before left; the figures are the
// resident size before it, at its peak, while its connections stay open and idle, and once they have gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 48;

class LargeRequestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GenerateDagDb(db_.Path(), 2000, 3, 7));
    auto started = ServiceProcess::Start({.dbPath = db_.Path()});
    ASSERT_TRUE(started) << started.error().message;
    service_.emplace(std::move(*started));
  }

  pid_t Pid() { return service_->Process().Pid(); }

  // Runs `request` on kClients connections at once; each keeps its connection open until all have
  // been answered, then (after `idle`) they all leave. Records the mix's figures under `name`.
  void Mix(Figures& figures, const std::string& name, const std::string& request, std::chrono::milliseconds idle) {
    const std::int64_t before = RssKiB(Pid());
    PeakRss peak(Pid());
    std::vector<std::optional<RawConnection>> connections(kClients);
    std::vector<std::string> firstLines(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        auto conn = RawConnection::Connect(service_->Port());
        if (!conn) return;
        if (!conn->Send(request)) return;
        // The answer's status line is enough; the rest stays unread in the socket.
        std::string got;
        while (got.find("\r\n") == std::string::npos && conn->Readable(10s)) {
          std::string more;
          conn->ReadUntilClosed(more, 200ms);
          got += more;
          if (more.empty()) break;
        }
        firstLines[i] = got.substr(0, got.find("\r\n"));
        connections[i].emplace(std::move(*conn));
      });
    }
    for (std::thread& t : threads) t.join();
    std::this_thread::sleep_for(idle);
    const std::int64_t whileIdle = RssKiB(Pid());
    connections.clear();
    // Past the service's trim interval.
    std::this_thread::sleep_for(2s);
    const std::int64_t after = RssKiB(Pid());
    figures.Set(name + "_answer", firstLines.front().empty() ? std::string("none") : firstLines.front().substr(9, 3));
    figures.Set(name + "_rss_before_kib", before);
    figures.Set(name + "_rss_peak_kib", peak.Stop());
    figures.Set(name + "_rss_idle_kib", whileIdle);
    figures.Set(name + "_rss_after_kib", after);
  }

  TempDb db_;
  std::optional<ServiceProcess> service_;
};

TEST_F(LargeRequestMemory, ResidentSizeAfterLargeRequestMixes) {
  Figures figures("memory_after_large_requests");
  figures.Set("clients", std::int64_t{kClients});
  figures.Set("rss_start_kib", RssKiB(Pid()));

  // Bodies near the 1 MiB limit, three times over.
  const std::string query(1000000, 'q');
  const std::string body = R"({"start_id":"missing","query":")" + query + R"("})";
  const std::string post =
      "POST /decision/bundle HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int round = 1; round <= 3; ++round) Mix(figures, "bodies" + std::to_string(round), post, 200ms);

  Mix(figures, "long_target", "GET //" + std::string(1000000, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n", 1500ms);

  std::string large = "GET /tamberlo/metrics HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 990; ++i) large += "F: " + std::string(1000, 'v') + "\r\n";
  Mix(figures, "large_fields", large + "\r\n", 1500ms);

  std::string head = "GET /tamberlo/metrics HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 260000; ++i) head += "a:\r\n";
  Mix(figures, "many_fields", head + "\r\n", 1500ms);

  figures.Set("rss_end_kib", RssKiB(Pid()));
  ASSERT_TRUE(service_->Process().Running());
}

}  // namespace
}  // namespace pellith::test
