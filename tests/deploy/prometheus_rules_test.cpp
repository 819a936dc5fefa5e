// The alert rules and the Grafana dashboard of deploy/: promtool loads the rules and passes their
// unit tests, parses every query of the dashboard, and every series they name is one the service
// writes on /metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "support/process.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

const std::string kAlerts = std::string(PELLITH_SOURCE_DIR) + "/deploy/prometheus/alerts.yml";
const std::string kAlertTests = std::string(PELLITH_SOURCE_DIR) + "/deploy/prometheus/alerts_test.yml";
const std::string kDashboard = std::string(PELLITH_SOURCE_DIR) + "/deploy/grafana/pellith-decision-agent.json";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs promtool with `args`; its exit status, and its output for the failure message.
struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun Promtool(const std::vector<std::string>& args) {
  if (std::string(PELLITH_PROMTOOL).empty()) return {-1, "promtool not found (tools/setup.sh installs prometheus)"};
  std::vector<std::string> argv{PELLITH_PROMTOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::Spawn(argv);
  if (!child) return {-1, child.error().message};
  const auto status = child->WaitExit(60s);
  return {status.value_or(-1), child->StdoutText() + child->StderrText()};
}

// Every "expr" of the dashboard's panels, nested rows included.
void CollectExprs(const nlohmann::json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "expr" && value.is_string()) out.push_back(value.get<std::string>());
      CollectExprs(value, out);
    }
  } else if (node.is_array()) {
    for (const auto& item : node) CollectExprs(item, out);
  }
}

std::vector<std::string> DashboardExprs() {
  std::vector<std::string> exprs;
  CollectExprs(nlohmann::json::parse(ReadFile(kDashboard)), exprs);
  return exprs;
}

// The names of the samples the service writes, from a scrape with every family filled in.
std::set<std::string> ServiceSeriesNames() {
  metrics::Snapshot s;
  for (auto& h : s.bundleSeconds) h = metrics::HistogramSnapshot{{1}, {0, 0}, 0};
  s.walkDecisions = metrics::HistogramSnapshot{{1}, {0, 0}, 0};
  s.healthOk = 1;
  std::set<std::string> names;
  std::istringstream text(metrics::RenderText(s));
  static const std::regex kSample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)[{ ])");
  for (std::string line; std::getline(text, line);) {
    std::smatch m;
    if (!line.starts_with('#') && std::regex_search(line, m, kSample)) names.insert(m[1]);
  }
  return names;
}

// Every name of a pellith_ or process_ series that `expr` refers to but the service does not write.
std::vector<std::string> UnknownSeries(const std::string& expr, const std::set<std::string>& known) {
  // Written by the log, which counts the lines it had to drop.
  static const std::set<std::string> kElsewhere{"pellith_log_lines_dropped_total"};
  static const std::regex kName(R"(\b((pellith|process)_[a-zA-Z0-9_]+)\b)");
  std::vector<std::string> unknown;
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kName); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (known.count(name) == 0 && kElsewhere.count(name) == 0) unknown.push_back(name);
  }
  return unknown;
}

TEST(AlertRules, PromtoolLoadsThem) {
  const ToolRun checked = Promtool({"check", "rules", kAlerts});
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("SUCCESS: 6 rules found"), std::string::npos) << checked.output;
}

TEST(AlertRules, EachFiresOnWhatItIsMeantFor) {
  const ToolRun tested = Promtool({"test", "rules", kAlertTests});
  EXPECT_EQ(tested.status, 0) << tested.output;
}

TEST(AlertRules, NameOnlySeriesTheServiceWrites) {
  const std::set<std::string> known = ServiceSeriesNames();
  std::vector<std::string> exprs;
  std::istringstream rules(ReadFile(kAlerts));
  // The expressions are the only text of the file that names series: summaries and descriptions
  // name them too, which must hold as well.
  for (std::string line; std::getline(rules, line);) exprs.push_back(line);
  for (const auto& line : exprs) EXPECT_EQ(UnknownSeries(line, known), std::vector<std::string>{}) << line;
}

TEST(Dashboard, EveryQueryParses) {
  const std::vector<std::string> exprs = DashboardExprs();
  ASSERT_GE(exprs.size(), 20u);
  // promtool has no query checker of its own for dashboards: each query becomes a recording rule,
  // which `check rules` parses.
  const std::string path = ::testing::TempDir() + "/pellith-dashboard-rules.yml";
  {
    std::ofstream out(path);
    out << "groups:\n  - name: dashboard\n    rules:\n";
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      ASSERT_FALSE(exprs[i].empty()) << i;
      out << "      - record: dashboard:query_" << i << "\n        expr: " << nlohmann::json(exprs[i]).dump() << "\n";
    }
  }
  const ToolRun checked = Promtool({"check", "rules", path});
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("SUCCESS: " + std::to_string(exprs.size()) + " rules found"), std::string::npos)
      << checked.output;
}

TEST(Dashboard, QueriesNameOnlySeriesTheServiceWrites) {
  const std::set<std::string> known = ServiceSeriesNames();
  for (const auto& expr : DashboardExprs()) EXPECT_EQ(UnknownSeries(expr, known), std::vector<std::string>{}) << expr;
}

// The check above would pass on anything if it saw no names.
TEST(Dashboard, TheSeriesCheckCatchesAMisspelledName) {
  const std::set<std::string> known = ServiceSeriesNames();
  EXPECT_EQ(UnknownSeries("rate(pellith_http_response_total[5m]) + process_open_fds", known),
            std::vector<std::string>{"pellith_http_response_total"});
}

}  // namespace
}  // namespace pellith::test
