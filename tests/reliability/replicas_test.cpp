// Three replicas of the service behind nginx, sharing one database and one bus: stopping one of them
// under load loses no answer, because nginx sends what failed on it to another.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "support/nats_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kStartIDs = {"dr-000001", "dr-000002", "dr-000003", "dr-000050"};

// The proxy configuration: round robin over the replicas, kept-alive upstream connections, and a
// request that fails on one replica (refused, reset, cut off before its answer) tried on the next.
std::string NginxConfig(const std::string& dir, std::uint16_t listenPort, const std::vector<std::uint16_t>& replicas) {
  std::string userLine;
  if (::geteuid() == 0) {
    // Run as root, nginx would hand its workers to an unprivileged user that cannot use this
    // directory; keep them as the user running the test.
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    if (pw != nullptr && gr != nullptr) userLine = std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
  }
  std::string upstreams;
  for (auto port : replicas) upstreams += "    server 127.0.0.1:" + std::to_string(port) + ";\n";
  return userLine +
         "daemon off;\n"
         "master_process on;\n"
         "worker_processes 2;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log warn;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " +
         dir +
         "/body;\n"
         "  proxy_temp_path " +
         dir +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         dir +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         dir +
         "/scgi;\n"
         "  upstream pellith {\n" +
         upstreams +
         "    keepalive 32;\n"
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(listenPort) +
         ";\n"
         "    keepalive_requests 100000;\n"
         "    client_max_body_size 64m;\n"
         "    location / {\n"
         "      proxy_pass http://pellith;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         "      # A bundle only reads the database, so a POST that failed on one replica is safe to\n"
         "      # send to another: nothing is done twice.\n"
         "      proxy_next_upstream error timeout non_idempotent;\n"
         "      proxy_next_upstream_tries 3;\n"
         "      proxy_connect_timeout 2s;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// nginx run by this test from a private prefix, stopped by its pid (and its workers by theirs).
class Nginx {
 public:
  // On a fresh port each time another process takes the one picked before nginx binds it.
  static Result<std::unique_ptr<Nginx>> Start(const std::vector<std::uint16_t>& replicas) {
    return StartOnFreePort([&](std::uint16_t port) { return StartOn(port, replicas); });
  }

  static Result<std::unique_ptr<Nginx>> StartOn(std::uint16_t port, const std::vector<std::uint16_t>& replicas) {
    auto nginx = std::make_unique<Nginx>();
    nginx->dir_ = MakeTempDir("pellith-nginx-");
    if (nginx->dir_.empty()) return Fail("no temporary directory for nginx");
    nginx->port_ = port;
    const std::string conf = nginx->dir_ + "/nginx.conf";
    {
      std::ofstream out(conf);
      out << NginxConfig(nginx->dir_, nginx->port_, replicas);
      if (!out) return Fail("cannot write " + conf);
    }
    auto child =
        ChildProcess::Spawn({PELLITH_NGINX_BIN, "-p", nginx->dir_, "-c", conf, "-e", nginx->dir_ + "/error.log"});
    if (!child) return std::unexpected(child.error());
    nginx->process_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // nginx writes its pid file once its listener is bound (it retries a taken port for 2.5 s
    // first); the port alone would also accept for a process that took it meanwhile.
    while (nginx->PidFromFile() != nginx->Pid() || !LoopbackPortAccepts(nginx->port_)) {
      if (!nginx->process_->Running()) return Fail("nginx ended: " + nginx->ErrorLog() + nginx->process_->StderrText());
      if (std::chrono::steady_clock::now() > deadline) return Fail("nginx did not listen: " + nginx->ErrorLog());
      std::this_thread::sleep_for(10ms);
    }
    return nginx;
  }

  ~Nginx() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  std::string ErrorLog() const { return ReadFileText(dir_ + "/error.log"); }
  // The pid nginx wrote to its pid file.
  pid_t PidFromFile() const { return static_cast<pid_t>(std::atoi(ReadFileText(dir_ + "/nginx.pid").c_str())); }

  // Fast shutdown of the master (SIGTERM), which ends its workers; any worker left is killed by pid.
  void Stop() {
    if (!process_) return;
    const std::vector<pid_t> workers = ChildrenOf(process_->Pid());
    process_->Signal(SIGTERM);
    if (!process_->WaitExit(10s)) {
      process_->Signal(SIGKILL);
      process_->WaitExit(5s);
    }
    for (pid_t w : workers) {
      if (::kill(w, 0) == 0 && ParentOf(w) == 1) ::kill(w, SIGKILL);
    }
    process_.reset();
  }

 private:
  static pid_t ParentOf(pid_t pid) {
    const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    int ppid = -1;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
  }

  static std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0 && ParentOf(pid) == parent) out.push_back(pid);
    }
    ::closedir(d);
    return out;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
};

std::int64_t CountOf(const std::string& text, const std::string& needle) {
  std::int64_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

TEST(Replicas, OneOfThreeStoppedBehindNginxLosesNoAnswer) {
  Figures figures("nginx_replicas");
  figures.Set("faults", std::int64_t{1});
  TempDb db("replicas.db");
  ASSERT_TRUE(GenerateDagDb(db.Path(), 2000, 3, 7));
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  std::vector<ServiceProcess> replicas;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto replica = ServiceProcess::Start({.dbPath = db.Path(), .natsURL = nats->Url()});
    ASSERT_TRUE(replica) << replica.error().message;
    ports.push_back(replica->Port());
    replicas.push_back(std::move(*replica));
  }
  auto nginx = Nginx::Start(ports);
  ASSERT_TRUE(nginx) << nginx.error().message;
  EXPECT_EQ((*nginx)->PidFromFile(), (*nginx)->Pid());

  auto workload = Workload::Fetch((*nginx)->Port(), kStartIDs);
  ASSERT_TRUE(workload) << workload.error().message;
  BundleLoad load({.port = (*nginx)->Port(), .threads = 8, .timeout = 10s}, *workload);
  load.Start();
  std::this_thread::sleep_for(2s);
  const std::int64_t servedBeforeStop = load.SentSoFar();
  ASSERT_TRUE(replicas[1].Process().Signal(SIGTERM));
  const auto exitCode = replicas[1].Process().WaitExit(10s);
  std::this_thread::sleep_for(3s);
  load.Stop();

  const LoadTally t = Tally(load.Outcomes());
  figures.Set("requests", t.sent);
  figures.Set("failed", t.noAnswer + t.unexpected);
  figures.Set("max_latency_ms", t.maxLatencyMs);
  figures.Set("requests_before_stop", servedBeforeStop);
  EXPECT_EQ(t.expected, t.sent) << t.firstProblem;
  EXPECT_EQ(exitCode, 0);

  // Where the bundles were made: every replica served before the stop; the two left served the rest.
  std::int64_t completed = 0;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t n = CountOf(replicas[i].Process().StderrText(), "✅ Completed decision");
    figures.Set("replica" + std::to_string(i + 1) + "_bundles", n);
    completed += n;
    EXPECT_GT(n, 0) << "replica " << i + 1 << " got no traffic";
  }
  const std::string errors = (*nginx)->ErrorLog();
  figures.Set("nginx_upstream_errors", CountOf(errors, "upstream"));
  figures.Set("bundles_made", completed);
  // Each answer was made once, plus the baselines; a request retried after its replica had made
  // (but not sent) the bundle counts twice, so more is possible, never fewer.
  EXPECT_GE(completed, t.sent + static_cast<std::int64_t>(kStartIDs.size()));
  EXPECT_TRUE(replicas[0].Process().Running());
  EXPECT_TRUE(replicas[2].Process().Running());
}

}  // namespace
}  // namespace pellith::test
