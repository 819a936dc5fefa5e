#include "e2e/service_probes.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/ports.h"
#include "support/process.h"

namespace pellith::test {

Result<ServiceProcess> StartWithAdmin(ServiceProcess::Options options, std::uint16_t& adminPort) {
  const EnvChanges base = options.extraEnv;
  return RetryWhilePortTaken([&]() -> Result<ServiceProcess> {
    adminPort = FreeLoopbackPort();
    options.extraEnv = base;
    options.extraEnv.emplace_back("PELLITH_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort));
    auto started = ServiceProcess::Start(options);
    if (!started) return started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started->Process().Running() && !LoopbackPortAccepts(adminPort) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (started->Process().Running() && LoopbackPortAccepts(adminPort)) return started;
    return Fail("admin listener did not come up: " + started->Process().StderrText());
  });
}

std::optional<double> AdminMetric(std::uint16_t adminPort, std::string_view sample) {
  auto client = HttpClient::Connect("127.0.0.1", adminPort);
  if (!client) return std::nullopt;
  auto reply = client->Request("GET", "/metrics");
  if (!reply || reply->status != 200) return std::nullopt;
  std::istringstream in(reply->body);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > sample.size() && line.starts_with(sample) && line[sample.size()] == ' ') {
      return std::stod(line.substr(sample.size() + 1));
    }
  }
  return std::nullopt;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Status GenerateUnindexedDag(const std::string& path, int decisions) {
  auto gen =
      ChildProcess::Spawn({PELLITH_GEN_DB_BIN, "--out", path, "--shape", "dag", "--decisions",
                           std::to_string(decisions), "--ancestors", "3", "--seed", "7", "--no-index", "--force"});
  if (!gen) return std::unexpected(gen.error());
  if (gen->WaitExit(std::chrono::seconds(120)) != 0) return Fail("pellith-gen-db failed: " + gen->StderrText());
  return Ok();
}

void PrintFigures(std::string_view test, std::string_view figures) {
  std::printf("RELIABILITY test=%.*s %.*s\n", static_cast<int>(test.size()), test.data(),
              static_cast<int>(figures.size()), figures.data());
  std::fflush(stdout);
}

}  // namespace pellith::test
