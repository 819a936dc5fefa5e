#include "settings/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/bundle_budget.h"

namespace pellith {
namespace {

// An environment holding only `values`.
Environment With(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* variable) -> const char* {
    auto it = values.find(variable);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

// (variable, default) rows of the README's settings table.
std::vector<std::pair<std::string, std::string>> ReadmeRows() {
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

TEST(SettingTableTest, IsTheReadmesTableAndDrivesTheHelp) {
  std::vector<std::pair<std::string, std::string>> table;
  for (const SettingSpec& spec : SettingTable()) table.emplace_back(spec.variable, spec.defaultText);
  EXPECT_EQ(table, ReadmeRows());
  const std::string usage = UsageText();
  for (const SettingSpec& spec : SettingTable()) {
    EXPECT_NE(usage.find(std::string(spec.variable)), std::string::npos) << spec.variable;
    EXPECT_NE(usage.find(std::string(spec.meaning)), std::string::npos) << spec.variable;
  }
}

TEST(ReadSettingsTest, UnsetAndEmptyVariablesTakeTheDefaults) {
  for (const auto& env : {With({}), With({{"PELLITH_PORT", ""}, {"PELLITH_DB_PATH", ""}, {"PELLITH_BIND", ""}})}) {
    const auto s = ReadSettings(env);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->dbPath, "./pellith.db");
    EXPECT_EQ(s->port, "8080");
    EXPECT_EQ(s->serviceAddress, ":8080");
    EXPECT_EQ(s->adminAddress, "");
    EXPECT_EQ(s->maxBodyBytes, 1048576u);
    EXPECT_EQ(s->maxWalkDecisions, 100000u);
    EXPECT_EQ(s->maxAnswerBytes, 16777216u);
    EXPECT_EQ(s->natsUrl, "nats://localhost:4222");
    EXPECT_EQ(s->natsMaxReconnect, 60);
  }
}

TEST(ReadSettingsTest, TheServiceAddressJoinsBindAndPort) {
  struct Case {
    const char* bind;
    const char* address;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:9000"}, Case{"localhost", "localhost:9000"},
                        Case{"::1", "[::1]:9000"}, Case{"[::1]", "[::1]:9000"}, Case{"0.0.0.0", "0.0.0.0:9000"}}) {
    const auto s = ReadSettings(With({{"PELLITH_BIND", c.bind}, {"PELLITH_PORT", "9000"}}));
    ASSERT_TRUE(s) << c.bind << ": " << s.error().message;
    EXPECT_EQ(s->serviceAddress, c.address) << c.bind;
  }
}

TEST(ReadSettingsTest, ValuesAreReadAsGiven) {
  const auto s = ReadSettings(With({{"PELLITH_DB_PATH", "file:x.db?mode=ro"},
                                    {"PELLITH_PORT", "0"},
                                    {"PELLITH_ADMIN_ADDR", "[::1]:9090"},
                                    {"PELLITH_BIND", "[::]"},
                                    {"PELLITH_MAX_BODY_BYTES", "18446744073709551615"},
                                    {"PELLITH_MAX_WALK_DECISIONS", "1073741823"},
                                    {"PELLITH_MAX_ANSWER_BYTES", "1"},
                                    {"TAMBERLO_NATS_URL", "nats://a:1, nats://b:2"},
                                    {"TAMBERLO_NATS_MAX_RECONNECT", "-1"}}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->dbPath, "file:x.db?mode=ro");
  EXPECT_EQ(s->serviceAddress, "[::]:0");
  EXPECT_EQ(s->adminAddress, "[::1]:9090");
  EXPECT_EQ(s->maxBodyBytes, 18446744073709551615u);
  EXPECT_EQ(s->maxWalkDecisions, 1073741823u);
  EXPECT_EQ(s->maxAnswerBytes, 1u);
  EXPECT_EQ(s->natsUrl, "nats://a:1, nats://b:2");
  EXPECT_EQ(s->natsMaxReconnect, -1);
}

TEST(ReadSettingsTest, AValueThatCannotBeTakenNamesTheVariableAndTheValue) {
  struct Case {
    const char* variable;
    const char* value;
    const char* wanted;
  };
  const char* port = "want a port number from 0 to 65535";
  const char* body = "want a whole number of bytes from 1";
  const char* reconnect = "want a whole number of attempts from 0 up, or -1 to never give up";
  const char* admin = "want host:port with an IPv4 or IPv6 address or localhost as host";
  const char* decisions = "want a whole number of decisions from 1 to 1073741823";
  for (const Case& c : {
           Case{"PELLITH_PORT", "abc", port},
           Case{"PELLITH_PORT", "65536", port},
           Case{"PELLITH_PORT", "-1", port},
           Case{"PELLITH_PORT", "+80", port},
           Case{"PELLITH_PORT", "80 ", port},
           Case{"PELLITH_PORT", ":80", port},
           Case{"PELLITH_BIND", "example.com", "want an IPv4 or IPv6 address or localhost"},
           Case{"PELLITH_BIND", "[::1", "want an IPv4 or IPv6 address or localhost"},
           Case{"PELLITH_ADMIN_ADDR", "127.0.0.1", admin},
           Case{"PELLITH_ADMIN_ADDR", "127.0.0.1:", admin},
           Case{"PELLITH_ADMIN_ADDR", "::1:9090", admin},
           Case{"PELLITH_ADMIN_ADDR", "host.example:9090", admin},
           Case{"PELLITH_ADMIN_ADDR", "[]:9090", admin},
           Case{"PELLITH_MAX_BODY_BYTES", "0", body},
           Case{"PELLITH_MAX_BODY_BYTES", "1e6", body},
           Case{"PELLITH_MAX_BODY_BYTES", "18446744073709551616", body},
           Case{"PELLITH_MAX_WALK_DECISIONS", "0", decisions},
           Case{"PELLITH_MAX_WALK_DECISIONS", "1073741824", decisions},
           Case{"PELLITH_MAX_WALK_DECISIONS", "-5", decisions},
           Case{"PELLITH_MAX_ANSWER_BYTES", "0", body},
           Case{"PELLITH_MAX_ANSWER_BYTES", "16MiB", body},
           Case{"TAMBERLO_NATS_MAX_RECONNECT", "-2", reconnect},
           Case{"TAMBERLO_NATS_MAX_RECONNECT", "1.5", reconnect},
           Case{"TAMBERLO_NATS_MAX_RECONNECT", "2147483648", reconnect},
       }) {
    const auto s = ReadSettings(With({{c.variable, c.value}}));
    ASSERT_FALSE(s) << c.variable << "=" << c.value;
    EXPECT_EQ(s.error().message, std::string("Invalid ") + c.variable + " \"" + c.value + "\": " + c.wanted);
    EXPECT_EQ(s.error().kind, ErrorKind::kInvalid);
  }
}

TEST(ReadSettingsTest, AReconnectBudgetIsAWholeNumberFromMinusOne) {
  const std::pair<const char*, int> accepted[] = {
      {"0", 0}, {"2", 2}, {"60", 60}, {"-1", -1}, {"007", 7}, {"2147483647", 2147483647},
  };
  for (const auto& [text, value] : accepted) {
    auto s = ReadSettings(With({{"TAMBERLO_NATS_MAX_RECONNECT", text}}));
    ASSERT_TRUE(s) << text << ": " << s.error().message;
    EXPECT_EQ(s->natsMaxReconnect, value) << text;
  }
  const char* refused[] = {"abc", "1.5", "-2",    " 5",         "5 ",          "+5", "0x10",
                           "1e3", "--1", "60abc", "2147483648", "-9999999999", "-"};
  for (const char* text : refused) {
    auto s = ReadSettings(With({{"TAMBERLO_NATS_MAX_RECONNECT", text}}));
    ASSERT_FALSE(s) << text << " was taken as " << s->natsMaxReconnect;
    EXPECT_EQ(s.error().message, "Invalid TAMBERLO_NATS_MAX_RECONNECT \"" + std::string(text) +
                                     "\": want a whole number of attempts from 0 up, or -1 to never give up");
  }
}

// The table's defaults are the bundle's own, and its bounds the walk's.
TEST(ReadSettingsTest, BudgetDefaultsAreTheBundleBudgetsOwn) {
  const auto s = ReadSettings(With({}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->maxWalkDecisions, kDefaultMaxWalkDecisions);
  EXPECT_EQ(s->maxAnswerBytes, kDefaultMaxAnswerBytes);
  const auto most = ReadSettings(With({{"PELLITH_MAX_WALK_DECISIONS", std::to_string(kMostWalkDecisions)}}));
  ASSERT_TRUE(most) << most.error().message;
  EXPECT_FALSE(ReadSettings(With({{"PELLITH_MAX_WALK_DECISIONS", std::to_string(kMostWalkDecisions + 1)}})));
}

TEST(ReadSettingsTest, TheFirstInvalidSettingOfTheTableIsReported) {
  const auto s = ReadSettings(With({{"TAMBERLO_NATS_MAX_RECONNECT", "x"}, {"PELLITH_PORT", "y"}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("Invalid PELLITH_PORT \"y\"", 0), 0u) << s.error().message;
}

}  // namespace
}  // namespace pellith
