#include "settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/whole_number.h"
#include "http/host_port.h"

namespace pellith {

namespace {

Status ApplyDbPath(std::string_view value, Settings& s) {
  s.dbPath = value;
  return Ok();
}

// The port, kept as given for the banner; the listen address is made once the bind address is known.
Status ApplyPort(std::string_view value, Settings& s) {
  if (!http::SplitHostPort(fmt::format(":{}", value))) return Fail("want a port number from 0 to 65535");
  s.port = value;
  return Ok();
}

// Read after the port: every interface when empty, else an IP address or localhost.
Status ApplyBind(std::string_view value, Settings& s) {
  if (value.empty()) {
    s.serviceAddress = ":" + s.port;
    return Ok();
  }
  if (!http::IsListenHost(value)) return Fail("want an IPv4 or IPv6 address or localhost");
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  s.serviceAddress = http::JoinHostPort(value, s.port);
  return Ok();
}

Status ApplyAdminAddress(std::string_view value, Settings& s) {
  if (value.empty()) {
    s.adminAddress.clear();
    return Ok();
  }
  // The host as written: "[]" is no host, though it splits to an empty one.
  const std::string_view host = value.substr(0, value.rfind(':'));
  if (!http::SplitHostPort(value) || (!host.empty() && !http::IsListenHost(host))) {
    return Fail("want host:port with an IPv4 or IPv6 address or localhost as host");
  }
  s.adminAddress = value;
  return Ok();
}

Status ApplyMaxBodyBytes(std::string_view value, Settings& s) {
  const std::optional<std::uint64_t> bytes = ParseWholeNumber<std::uint64_t>(value);
  if (!bytes || *bytes == 0) return Fail("want a whole number of bytes from 1");
  s.maxBodyBytes = *bytes;
  return Ok();
}

// The walk numbers the decisions it meets in 30 bits.
constexpr std::uint64_t kMostWalkDecisions = (std::uint64_t{1} << 30) - 1;

Status ApplyMaxWalkDecisions(std::string_view value, Settings& s) {
  const std::optional<std::uint64_t> decisions = ParseWholeNumber<std::uint64_t>(value);
  if (!decisions || *decisions == 0 || *decisions > kMostWalkDecisions) {
    return Fail(fmt::format("want a whole number of decisions from 1 to {}", kMostWalkDecisions));
  }
  s.maxWalkDecisions = *decisions;
  return Ok();
}

Status ApplyMaxAnswerBytes(std::string_view value, Settings& s) {
  const std::optional<std::uint64_t> bytes = ParseWholeNumber<std::uint64_t>(value);
  if (!bytes || *bytes == 0) return Fail("want a whole number of bytes from 1");
  s.maxAnswerBytes = *bytes;
  return Ok();
}

Status ApplyNatsUrl(std::string_view value, Settings& s) {
  s.natsUrl = value;
  return Ok();
}

Status ApplyNatsMaxReconnect(std::string_view value, Settings& s) {
  const std::optional<int> attempts = ParseWholeNumber<int>(value);
  if (!attempts || *attempts < -1) return Fail("want a whole number of attempts from 0 up, or -1 to never give up");
  s.natsMaxReconnect = *attempts;
  return Ok();
}

// The same rows as the README's settings table.
constexpr std::array kSettings{
    SettingSpec{"PELLITH_DB_PATH", "./pellith.db", "./pellith.db",
                "the decision database: SQLite path or file: URI, or postgresql:// URI", ApplyDbPath},
    SettingSpec{"PELLITH_PORT", "8080", "8080", "TCP port of the service", ApplyPort},
    SettingSpec{"PELLITH_BIND", "", "all interfaces", "address to listen on: IPv4, IPv6 or localhost", ApplyBind},
    SettingSpec{"PELLITH_ADMIN_ADDR", "", "none (no admin listener)", "host:port of the health and metrics listener",
                ApplyAdminAddress},
    SettingSpec{"PELLITH_MAX_BODY_BYTES", "1048576", "1048576 (1 MiB)", "largest request body accepted, in bytes",
                ApplyMaxBodyBytes},
    SettingSpec{"PELLITH_MAX_WALK_DECISIONS", "100000", "100000",
                "most decisions one bundle's walk may reach; past it the bundle answers 503", ApplyMaxWalkDecisions},
    SettingSpec{"PELLITH_MAX_ANSWER_BYTES", "16777216", "16777216 (16 MiB)",
                "largest bundle answer, in bytes; past it the bundle answers 503", ApplyMaxAnswerBytes},
    SettingSpec{"TAMBERLO_NATS_URL", "nats://localhost:4222", "nats://localhost:4222",
                "NATS servers, separated by commas", ApplyNatsUrl},
    SettingSpec{"TAMBERLO_NATS_MAX_RECONNECT", "60", "60 (-1: never give up)", "reconnect attempts per server",
                ApplyNatsMaxReconnect},
};

constexpr std::string_view kUsageHead = R"(Usage: pellith-decision-agent [--help | --version]

Serves decision bundles over HTTP. POST /decision/bundle walks the decision provenance graph in an
SQLite database back from a start decision and answers with a ranked JSON bundle. Each bundle is
tracked as an operation on the TAMBERLO beat clock, and its phases are published on a NATS bus
when one is reachable.

Settings (environment; unset or empty takes the default):
)";

constexpr std::string_view kUsageTail = R"(
Endpoints:
  POST /decision/bundle        the decision bundle for a JSON request
  GET  /tamberlo/metrics       counters and identity of the beat tracker
  GET  /tamberlo/operations    the operations in flight

Admin endpoints (on PELLITH_ADMIN_ADDR only):
  GET  /healthz                200 "ok" when the store answers within 1 s, else 503 and the reason
  GET  /metrics                figures in the Prometheus text format

SIGINT, SIGTERM and SIGHUP stop the service.
)";

}  // namespace

std::span<const SettingSpec> SettingTable() { return kSettings; }

std::string_view GetEnvOrDefault(const char* key, std::string_view defaultValue, const Environment& env) {
  const char* value = env ? env(key) : std::getenv(key);
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

Result<Settings> ReadSettings(const Environment& env) {
  Settings settings;
  for (const SettingSpec& spec : kSettings) {
    // The table's names are literals, so each view ends in a NUL.
    const std::string_view value = GetEnvOrDefault(spec.variable.data(), spec.defaultValue, env);
    if (auto applied = spec.apply(value, settings); !applied) {
      return Fail(fmt::format("Invalid {} \"{}\": {}", spec.variable, value, applied.error().message),
                  ErrorKind::kInvalid);
    }
  }
  return settings;
}

std::string UsageText() {
  std::size_t variableWidth = std::string_view("variable").size();
  std::size_t defaultWidth = std::string_view("default").size();
  for (const SettingSpec& spec : kSettings) {
    variableWidth = std::max(variableWidth, spec.variable.size());
    defaultWidth = std::max(defaultWidth, spec.defaultText.size());
  }
  std::string text(kUsageHead);
  auto row = [&](std::string_view variable, std::string_view defaultText, std::string_view meaning) {
    text += fmt::format("  {:<{}}  {:<{}}  {}\n", variable, variableWidth, defaultText, defaultWidth, meaning);
  };
  row("variable", "default", "meaning");
  for (const SettingSpec& spec : kSettings) row(spec.variable, spec.defaultText, spec.meaning);
  text += kUsageTail;
  return text;
}

}  // namespace pellith
