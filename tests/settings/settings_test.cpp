#include "settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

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
  for (const SettingRow& setting : SettingTable()) table.emplace_back(setting.variable, setting.defaultText);
  EXPECT_EQ(table, ReadmeRows());
  const std::string usage = UsageText();
  for (const SettingRow& setting : SettingTable()) {
    EXPECT_NE(usage.find(std::string(setting.variable)), std::string::npos) << setting.variable;
    EXPECT_NE(usage.find(std::string(setting.meaning)), std::string::npos) << setting.variable;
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
    EXPECT_EQ(s->natsUrl, "nats://localhost:4222");
    EXPECT_EQ(s->natsMaxReconnect, 60);
    EXPECT_EQ(s->headerTimeout, std::chrono::seconds(60));
    EXPECT_EQ(s->bodyTimeout, std::chrono::seconds(60));
    EXPECT_EQ(s->idleTimeout, std::chrono::seconds(75));
    EXPECT_EQ(s->bundleTimeout, std::chrono::seconds(30));
    EXPECT_EQ(s->drainTimeout, std::chrono::seconds(10));
    EXPECT_FALSE(s->logWarningsOnly);
  }
}

TEST(ReadSettingsTest, TimeLimitsAreSecondsToTheMillisecond) {
  const std::pair<const char*, std::chrono::milliseconds> accepted[] = {
      {"0", std::chrono::milliseconds(0)},
      {"1", std::chrono::milliseconds(1000)},
      {"2.5", std::chrono::milliseconds(2500)},
      {"0.25", std::chrono::milliseconds(250)},
      {"0.001", std::chrono::milliseconds(1)},
      {"007", std::chrono::milliseconds(7000)},
      {"86400", std::chrono::milliseconds(86'400'000)},
  };
  for (const char* variable : {"PELLITH_HEADER_TIMEOUT", "PELLITH_BODY_TIMEOUT", "PELLITH_IDLE_TIMEOUT",
                               "PELLITH_BUNDLE_TIMEOUT", "PELLITH_DRAIN_TIMEOUT"}) {
    for (const auto& [text, value] : accepted) {
      const auto s = ReadSettings(With({{variable, text}}));
      ASSERT_TRUE(s) << variable << "=" << text << ": " << s.error().message;
      const std::chrono::milliseconds read = std::string_view(variable) == "PELLITH_HEADER_TIMEOUT"   ? s->headerTimeout
                                             : std::string_view(variable) == "PELLITH_BODY_TIMEOUT"   ? s->bodyTimeout
                                             : std::string_view(variable) == "PELLITH_IDLE_TIMEOUT"   ? s->idleTimeout
                                             : std::string_view(variable) == "PELLITH_BUNDLE_TIMEOUT" ? s->bundleTimeout
                                                                                                      : s->drainTimeout;
      EXPECT_EQ(read, value) << variable << "=" << text;
    }
  }
}

TEST(ReadSettingsTest, LogLevelIsInfoOrWarn) {
  auto warn = ReadSettings(With({{"PELLITH_LOG_LEVEL", "warn"}}));
  ASSERT_TRUE(warn) << warn.error().message;
  EXPECT_TRUE(warn->logWarningsOnly);
  auto info = ReadSettings(With({{"PELLITH_LOG_LEVEL", "info"}}));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_FALSE(info->logWarningsOnly);
}

TEST(ReadSettingsTest, BusUrlsAreCheckedAndMaskedWhenRefused) {
  for (const char* good : {"nats://127.0.0.1:4222", "127.0.0.1:4222", "localhost", "NATS://bus.example",
                           "tls://u:p@bus:4443", "nats://[::1]:4222, nats://b:1,", "nats://tok@h:65535"}) {
    const auto s = ReadSettings(With({{"TAMBERLO_NATS_URL", good}}));
    EXPECT_TRUE(s) << good << ": " << s.error().message;
  }
  const char* wanted = "want nats:// or tls:// URLs with a host and an optional port, separated by commas";
  for (const char* bad :
       {"foo bar", "http://bus:4222", "nats://", "nats://:4222", "nats://h:0", "nats://h:65536", "nats://h:abc",
        "nats://h:", "nats://::1:4222", "nats://[::1", "nats://h/path", ",", "nats://a:1,,nats://b c"}) {
    const auto s = ReadSettings(With({{"TAMBERLO_NATS_URL", bad}}));
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message, std::string("Invalid TAMBERLO_NATS_URL \"") + bad + "\": " + wanted);
  }
  // The password of a URL never shows, also in a refusal.
  const auto s = ReadSettings(With({{"TAMBERLO_NATS_URL", "nats://agent:s3cr3t@bus:99999"}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, std::string("Invalid TAMBERLO_NATS_URL \"nats://***@bus:99999\": ") + wanted);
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
                                    {"TAMBERLO_NATS_URL", "nats://a:1, nats://b:2"},
                                    {"TAMBERLO_NATS_MAX_RECONNECT", "-1"}}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->dbPath, "file:x.db?mode=ro");
  EXPECT_EQ(s->serviceAddress, "[::]:0");
  EXPECT_EQ(s->adminAddress, "[::1]:9090");
  EXPECT_EQ(s->maxBodyBytes, 18446744073709551615u);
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
  const char* seconds = "want a number of seconds (to the millisecond, as 2.5), or 0 for none";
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
           Case{"PELLITH_HEADER_TIMEOUT", "-1", seconds},
           Case{"PELLITH_BODY_TIMEOUT", "1.2345", seconds},
           Case{"PELLITH_IDLE_TIMEOUT", "75s", seconds},
           Case{"PELLITH_BUNDLE_TIMEOUT", ".5", seconds},
           Case{"PELLITH_DRAIN_TIMEOUT", "1.", seconds},
           Case{"PELLITH_DRAIN_TIMEOUT", "4294967296", seconds},
           Case{"PELLITH_LOG_LEVEL", "debug", "want info or warn"},
           Case{"PELLITH_LOG_LEVEL", "WARN", "want info or warn"},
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

TEST(ReadSettingsTest, BusFilesAreTakenAsGivenAndNoneByDefault) {
  const auto none = ReadSettings(With({}));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->natsCredsFile + none->natsNkeySeedFile + none->natsCaFile + none->natsCertFile + none->natsKeyFile,
            "");
  const auto s = ReadSettings(With({{"TAMBERLO_NATS_NKEY_SEED_FILE", "/etc/pellith/bus.seed"},
                                    {"TAMBERLO_NATS_CA_FILE", "/etc/pellith/ca.pem"},
                                    {"TAMBERLO_NATS_CERT_FILE", "/etc/pellith/client.pem"},
                                    {"TAMBERLO_NATS_KEY_FILE", "/etc/pellith/client.key"}}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->natsNkeySeedFile, "/etc/pellith/bus.seed");
  EXPECT_EQ(s->natsCaFile, "/etc/pellith/ca.pem");
  EXPECT_EQ(s->natsCertFile, "/etc/pellith/client.pem");
  EXPECT_EQ(s->natsKeyFile, "/etc/pellith/client.key");
  const auto creds = ReadSettings(With({{"TAMBERLO_NATS_CREDS", "/etc/pellith/bus.creds"}}));
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->natsCredsFile, "/etc/pellith/bus.creds");
}

TEST(ReadSettingsTest, BusFilesThatDoNotGoTogetherAreRefused) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{"TAMBERLO_NATS_CREDS", "a.creds"}, {"TAMBERLO_NATS_NKEY_SEED_FILE", "a.seed"}},
       "Invalid TAMBERLO_NATS_NKEY_SEED_FILE \"a.seed\": want either TAMBERLO_NATS_CREDS or "
       "TAMBERLO_NATS_NKEY_SEED_FILE, not both"},
      {{{"TAMBERLO_NATS_CERT_FILE", "c.pem"}},
       "Invalid TAMBERLO_NATS_KEY_FILE \"\": want the private key of TAMBERLO_NATS_CERT_FILE"},
      {{{"TAMBERLO_NATS_KEY_FILE", "c.key"}},
       "Invalid TAMBERLO_NATS_KEY_FILE \"c.key\": want TAMBERLO_NATS_CERT_FILE set with it"},
  };
  for (const Case& c : cases) {
    const auto s = ReadSettings(With(c.env));
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().message, c.message);
  }
}

TEST(ReadSettingsTest, TheFirstInvalidSettingOfTheTableIsReported) {
  const auto s = ReadSettings(With({{"TAMBERLO_NATS_MAX_RECONNECT", "x"}, {"PELLITH_PORT", "y"}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("Invalid PELLITH_PORT \"y\"", 0), 0u) << s.error().message;
}

}  // namespace
}  // namespace pellith
