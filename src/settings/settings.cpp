/*
 * Turns environment variables into a Settings value through one table, whose rows pair a variable
 * and its default with the function that checks and stores it. ReadSettings applies the rows from
 * top to bottom and stops at the first refusal. The row order is part of the logic, because some
 * functions look at fields that earlier rows filled: the bind address needs the port, a key file
 * its certificate, the nkey seed file the credentials, and the metrics token switch the token
 * file. UsageText prints its settings list from the same rows.
 */
#include "settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "common/whole_number.h"
#include "http/host_port.h"
#include "tamberlo/bus_url.h"

namespace pellith {

namespace {

Status ApplyDbPath(std::string_view value, Settings& s) {
  s.dbPath = value;
  return Ok();
}

// The port, kept as given for the banner; the listen address is made once the bind address is known.
Status ApplyPort(std::string_view value, Settings& s) {
  // The value is tested as the port of an address without a host, so 8080 is checked as ":8080".
  if (!http::SplitHostPort(fmt::format(":{}", value))) return Fail("want a port number from 0 to 65535");
  s.port = value;
  return Ok();
}

// Read after the port: every interface when empty, else an IP address or localhost.
Status ApplyBind(std::string_view value, Settings& s) {
  if (value.empty()) {
    // An address without a host stands for all interfaces. With the default port this gives
    // ":8080", which is why s.port must already be set.
    s.serviceAddress = ":" + s.port;
    return Ok();
  }
  if (!http::IsListenHost(value)) return Fail("want an IPv4 or IPv6 address or localhost");
  // Brackets are taken off before joining, so [::1] is passed on as ::1.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  s.serviceAddress = http::JoinHostPort(value, s.port);
  return Ok();
}

Status ApplyAdminAddress(std::string_view value, Settings& s) {
  // Empty is a valid choice here and leaves the address empty, which means no admin listener.
  if (value.empty()) {
    s.adminAddress.clear();
    return Ok();
  }
  // The host as written: "[]" is no host, though it splits to an empty one.
  const std::string_view host = value.substr(0, value.rfind(':'));
  // The host is cut at the last colon, since an IPv6 address has colons of its own: "[::1]:9090"
  // gives "[::1]". An empty host, as in ":9090", skips the host check, so only a host that was
  // written has to be an IP address or localhost.
  if (!http::SplitHostPort(value) || (!host.empty() && !http::IsListenHost(host))) {
    return Fail("want host:port with an IPv4 or IPv6 address or localhost as host");
  }
  s.adminAddress = value;
  return Ok();
}

Status ApplyMaxBodyBytes(std::string_view value, Settings& s) {
  const std::optional<std::uint64_t> bytes = ParseWholeNumber<std::uint64_t>(value);
  // Zero is refused and does not mean "no limit" here, unlike in the timeout settings.
  if (!bytes || *bytes == 0) return Fail("want a whole number of bytes from 1");
  s.maxBodyBytes = *bytes;
  return Ok();
}

Status ApplyMaxBufferedBytes(std::string_view value, Settings& s) {
  const std::optional<std::uint64_t> bytes = ParseWholeNumber<std::uint64_t>(value);
  // This limit is for all requests being read together, where maxBodyBytes is for a single body.
  // Zero is refused here too.
  if (!bytes || *bytes == 0) return Fail("want a whole number of bytes from 1");
  s.maxBufferedBytes = *bytes;
  return Ok();
}

// Empty is the default: what the open-files limit leaves once the service's own descriptors are kept.
Status ApplyMaxConnections(std::string_view value, Settings& s) {
  if (value.empty()) {
    // A stored 0 means "use the default", so a written 0 is refused below and cannot be mistaken
    // for it.
    s.maxConnections = 0;
    return Ok();
  }
  const std::optional<std::size_t> connections = ParseWholeNumber<std::size_t>(value);
  if (!connections || *connections == 0) return Fail("want a whole number of connections from 1");
  s.maxConnections = *connections;
  return Ok();
}

// Seconds, with up to three digits of fraction: "60", "0.25". Zero is none.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view value) {
  // Without a point, find gives npos and the substr below takes the whole value. "2.5" splits into
  // 2, worth 2000 ms, and the fraction "5", worth 500 ms, for 2500 ms in all.
  const std::size_t point = value.find('.');
  const std::optional<std::uint32_t> whole = ParseWholeNumber<std::uint32_t>(value.substr(0, point));
  // The sign is checked by itself because "-0" has the value 0: in "-0.5" the minus would
  // otherwise be lost once the fraction is added.
  if (!whole || value.starts_with('-')) return std::nullopt;
  // Widened to 64 bits before multiplying, as the largest 32-bit number of seconds times 1000 does
  // not fit in 32 bits.
  std::int64_t millis = static_cast<std::int64_t>(*whole) * 1000;
  if (point != std::string_view::npos) {
    const std::string_view fraction = value.substr(point + 1);
    // "2." is refused for its empty fraction. A fourth digit would be multiplied by a scale of 0
    // and vanish silently, so longer fractions are refused instead of being cut.
    if (fraction.empty() || fraction.size() > 3 ||
        !std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // The first digit counts hundreds of milliseconds and each further one a tenth of that: "0.25"
    // adds 2 * 100 and 5 * 10, giving 250.
    std::int64_t scale = 100;
    for (const char c : fraction) {
      millis += (c - '0') * scale;
      scale /= 10;
    }
  }
  return std::chrono::milliseconds(millis);
}

// The field is a template argument, so each timeout gets a function of its own with the same
// signature as the other Apply functions, and the table can hold them side by side.
template <std::chrono::milliseconds Settings::*Field>
Status ApplySeconds(std::string_view value, Settings& s) {
  const auto seconds = ParseSeconds(value);
  if (!seconds) return Fail("want a number of seconds (to the millisecond, as 2.5), or 0 for none");
  s.*Field = *seconds;
  return Ok();
}

Status ApplyLogLevel(std::string_view value, Settings& s) {
  // The match is exact, so "WARN" or "warning" is refused and does not fall back to info.
  if (value != "info" && value != "warn") return Fail("want info or warn");
  s.logWarningsOnly = value == "warn";
  return Ok();
}

// The walk numbers the decisions it meets in 30 bits.
constexpr std::uint64_t kMostWalkDecisions = (std::uint64_t{1} << 30) - 1;

Status ApplyMaxWalkDecisions(std::string_view value, Settings& s) {
  const std::optional<std::uint64_t> decisions = ParseWholeNumber<std::uint64_t>(value);
  // The upper bound is 2^30 - 1, or 1073741823. It keeps a configured limit within the numbers the
  // walk can give out; raising it needs a wider number in the walk as well.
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
  // The list is checked as a whole and stored as written, commas included, so one bad URL refuses
  // the entire setting.
  if (!IsServerList(value)) {
    return Fail("want nats:// or tls:// URLs with a host and an optional port, separated by commas");
  }
  s.natsUrl = value;
  return Ok();
}

// Serves as the `shown` function of the URL row: when the list is refused, ReadSettings quotes it
// in the error through this function and not as written, because a NATS URL can carry a user and
// password.
std::string MaskedUrls(std::string_view value) { return MaskUrlSecrets(value); }

Status ApplyNatsMaxReconnect(std::string_view value, Settings& s) {
  const std::optional<int> attempts = ParseWholeNumber<int>(value);
  // -1 is the one negative number with a meaning; -2 and below are refused.
  if (!attempts || *attempts < -1) return Fail("want a whole number of attempts from 0 up, or -1 to never give up");
  s.natsMaxReconnect = *attempts;
  return Ok();
}

Status ApplyNatsCreds(std::string_view value, Settings& s) {
  // The path is stored without opening the file, as with the other file settings here, so a
  // missing file is not noticed while settings are read.
  s.natsCredsFile = value;
  return Ok();
}

// Read after the credentials: the client takes one of the two ways to prove the user.
Status ApplyNatsNkeySeedFile(std::string_view value, Settings& s) {
  // Only the pair of both files is refused. Either one alone passes, and so does neither, for a
  // bus that asks for no such proof.
  if (!value.empty() && !s.natsCredsFile.empty()) {
    return Fail("want either TAMBERLO_NATS_CREDS or TAMBERLO_NATS_NKEY_SEED_FILE, not both");
  }
  s.natsNkeySeedFile = value;
  return Ok();
}

Status ApplyNatsCaFile(std::string_view value, Settings& s) {
  s.natsCaFile = value;
  return Ok();
}

Status ApplyNatsCertFile(std::string_view value, Settings& s) {
  s.natsCertFile = value;
  return Ok();
}

// Read after the certificate: the two go together.
Status ApplyNatsKeyFile(std::string_view value, Settings& s) {
  // Certificate and key are either both set or both empty. The two half-set cases have their own
  // messages, each naming what is missing, as the error is reported under the key's variable in
  // both.
  if (value.empty() && !s.natsCertFile.empty()) return Fail("want the private key of TAMBERLO_NATS_CERT_FILE");
  if (!value.empty() && s.natsCertFile.empty()) return Fail("want TAMBERLO_NATS_CERT_FILE set with it");
  s.natsKeyFile = value;
  return Ok();
}

Status ApplyTlsCertFile(std::string_view value, Settings& s) {
  s.tlsCertFile = value;
  return Ok();
}

// Read after the certificate: the two go together.
Status ApplyTlsKeyFile(std::string_view value, Settings& s) {
  // A certificate without a key is caught even when the key's variable is unset, because
  // ReadSettings applies the empty default too. Skipping unset variables there would lose this
  // check.
  if (value.empty() && !s.tlsCertFile.empty()) return Fail("want the private key of PELLITH_TLS_CERT_FILE");
  if (!value.empty() && s.tlsCertFile.empty()) return Fail("want PELLITH_TLS_CERT_FILE set with it");
  s.tlsKeyFile = value;
  return Ok();
}

Status ApplyApiTokensFile(std::string_view value, Settings& s) {
  s.apiTokensFile = value;
  return Ok();
}

// Read after the token file, which it needs.
Status ApplyMetricsRequireToken(std::string_view value, Settings& s) {
  // Four spellings are accepted, in lower case only. Anything else is an error, so a typo cannot
  // quietly leave the metrics open.
  if (value == "true" || value == "1") {
    s.metricsRequireToken = true;
  } else if (value == "false" || value == "0") {
    s.metricsRequireToken = false;
  } else {
    return Fail("want true or false");
  }
  // Only a true value needs the token file; the default of false passes without one.
  if (s.metricsRequireToken && s.apiTokensFile.empty()) return Fail("want PELLITH_API_TOKENS_FILE set with it");
  return Ok();
}

// The same rows as the README's settings table.
constexpr std::array kSettings{
    SettingRow{"PELLITH_DB_PATH", "./pellith.db", "./pellith.db",
               "the decision database: SQLite path or file: URI, or postgresql:// URI", ApplyDbPath},
    SettingRow{"PELLITH_PORT", "8080", "8080", "TCP port of the service", ApplyPort},
    SettingRow{"PELLITH_BIND", "", "all interfaces", "address to listen on: IPv4, IPv6 or localhost", ApplyBind},
    SettingRow{"PELLITH_ADMIN_ADDR", "", "none (no admin listener)", "host:port of the health and metrics listener",
               ApplyAdminAddress},
    SettingRow{"PELLITH_MAX_BODY_BYTES", "1048576", "1048576 (1 MiB)", "largest request body accepted, in bytes",
               ApplyMaxBodyBytes},
    SettingRow{"PELLITH_MAX_BUFFERED_BYTES", "268435456", "268435456 (256 MiB)",
               "bytes all requests being read may hold together; past it reads wait, then 503", ApplyMaxBufferedBytes},
    SettingRow{"PELLITH_MAX_CONNECTIONS", "", "the open-files limit less a reserve",
               "client connections open at once; more are closed at once", ApplyMaxConnections},
    SettingRow{"PELLITH_MAX_WALK_DECISIONS", "100000", "100000",
               "most decisions one bundle's walk may reach; past it the bundle answers 503", ApplyMaxWalkDecisions},
    SettingRow{"PELLITH_MAX_ANSWER_BYTES", "16777216", "16777216 (16 MiB)",
               "largest bundle answer, in bytes; past it the bundle answers 503", ApplyMaxAnswerBytes},
    SettingRow{"PELLITH_HEADER_TIMEOUT", "60", "60 (0: none)",
               "seconds a request head may take from its first byte; then 408", ApplySeconds<&Settings::headerTimeout>},
    SettingRow{"PELLITH_BODY_TIMEOUT", "60", "60 (0: none)", "seconds a request body may go without a byte; then 408",
               ApplySeconds<&Settings::bodyTimeout>},
    SettingRow{"PELLITH_IDLE_TIMEOUT", "75", "75 (0: none)", "seconds an idle keep-alive connection is kept open",
               ApplySeconds<&Settings::idleTimeout>},
    SettingRow{"PELLITH_BUNDLE_TIMEOUT", "30", "30 (0: none)",
               "seconds a bundle may take from its request's arrival; then 503",
               ApplySeconds<&Settings::bundleTimeout>},
    SettingRow{"PELLITH_DRAIN_TIMEOUT", "10", "10 (0: none)", "seconds a stop waits for the requests in flight",
               ApplySeconds<&Settings::drainTimeout>},
    SettingRow{"PELLITH_TLS_CERT_FILE", "", "none (plain HTTP)",
               "PEM certificate chain of the service port; with PELLITH_TLS_KEY_FILE it speaks TLS 1.2+ only",
               ApplyTlsCertFile},
    SettingRow{"PELLITH_TLS_KEY_FILE", "", "none", "PEM private key of PELLITH_TLS_CERT_FILE", ApplyTlsKeyFile},
    SettingRow{"PELLITH_API_TOKENS_FILE", "", "none (no token needed)",
               "file of API tokens, one a line, re-read on change; every request of the service port then needs "
               "Authorization: Bearer TOKEN",
               ApplyApiTokensFile},
    SettingRow{"PELLITH_METRICS_REQUIRE_TOKEN", "false", "false",
               "true: GET /metrics of the admin listener needs an API token too (/healthz stays open)",
               ApplyMetricsRequireToken},
    SettingRow{"PELLITH_LOG_LEVEL", "info", "info", "info: every line; warn: only failures and losses", ApplyLogLevel},
    SettingRow{"TAMBERLO_NATS_URL", "nats://localhost:4222", "nats://localhost:4222",
               "NATS servers, separated by commas", ApplyNatsUrl, MaskedUrls},
    SettingRow{"TAMBERLO_NATS_MAX_RECONNECT", "60", "60 (-1: never give up)",
               "reconnect attempts per server, at start-up as after a loss", ApplyNatsMaxReconnect},
    SettingRow{"TAMBERLO_NATS_CREDS", "", "none", "a .creds file (user JWT and nkey seed) for the bus", ApplyNatsCreds},
    SettingRow{"TAMBERLO_NATS_NKEY_SEED_FILE", "", "none", "a file holding the bus user's nkey seed (SU...)",
               ApplyNatsNkeySeedFile},
    SettingRow{"TAMBERLO_NATS_CA_FILE", "", "the system's CAs",
               "PEM CA certificates the bus servers' must chain to; makes the bus TLS", ApplyNatsCaFile},
    SettingRow{"TAMBERLO_NATS_CERT_FILE", "", "none", "PEM client certificate for the bus; makes the bus TLS",
               ApplyNatsCertFile},
    SettingRow{"TAMBERLO_NATS_KEY_FILE", "", "none", "PEM private key of TAMBERLO_NATS_CERT_FILE", ApplyNatsKeyFile},
};

// Ends with a line break, so the first row that UsageText adds starts on a line of its own.
constexpr std::string_view kUsageHead = R"(Usage: pellith-decision-agent [--help | --version]

Serves decision bundles over HTTP. POST /decision/bundle walks the decision provenance graph in an
SQLite database back from a start decision and answers with a ranked JSON bundle. Each bundle is
tracked as an operation on the TAMBERLO beat clock, and its phases are published on a NATS bus
when one is reachable.

Settings (environment; unset or empty takes the default):
)";

// The line break right after the opening parenthesis belongs to the text and puts a blank line
// between the last settings row and the endpoints.
constexpr std::string_view kUsageTail = R"(
Endpoints:
  POST /decision/bundle        the decision bundle for a JSON request
  GET  /tamberlo/metrics       counters and identity of the beat tracker
  GET  /tamberlo/operations    the operations in flight

Admin endpoints (on PELLITH_ADMIN_ADDR only):
  GET  /healthz                200 "ok" when the store answers within 1 s, else 503 and the reason
  GET  /metrics                figures in the Prometheus text format

SIGINT, SIGTERM and SIGHUP stop the service: it stops accepting, answers the requests in flight
(up to PELLITH_DRAIN_TIMEOUT) and exits 0. A second signal exits at once.
)";

}  // namespace

// The span views a table with static lifetime, so it stays valid for the whole run. Its order is
// the order in which settings are applied.
std::span<const SettingRow> SettingTable() { return kSettings; }

std::string_view GetEnvOrDefault(const char* key, std::string_view defaultValue, const Environment& env) {
  // Without a lookup function in `env`, the process's own environment is read.
  const char* value = env ? env(key) : std::getenv(key);
  // An empty variable counts as unset, so PELLITH_PORT="" gives 8080. A default that is not empty
  // can therefore not be overridden with nothing. The returned view points at the default or at
  // the environment's text and must not outlive them.
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

// Defaults go through the same checks as given values. On the first refusal the partly filled
// Settings is dropped and only the error is returned, so a caller never gets half a configuration.
Result<Settings> ReadSettings(const Environment& env) {
  Settings settings;
  for (const SettingRow& setting : kSettings) {
    // The table's names are literals, so each view ends in a NUL.
    const std::string_view value = GetEnvOrDefault(setting.variable.data(), setting.defaultValue, env);
    // The Apply functions give only the reason, and the variable and its value are added here: a
    // port of "abc" reads `Invalid PELLITH_PORT "abc": want a port number from 0 to 65535`.
    if (auto applied = setting.apply(value, settings); !applied) {
      return Fail(
          fmt::format("Invalid {} \"{}\": {}", setting.variable,
                      setting.shown != nullptr ? setting.shown(value) : std::string(value), applied.error().message),
          ErrorKind::kInvalid);
    }
  }
  return settings;
}

std::string UsageText() {
  // The widths start from the headings, so a column is never narrower than its title, and then
  // grow to the longest entry. They must be final before the first row is written, hence two
  // passes over the table.
  std::size_t variableWidth = std::string_view("variable").size();
  std::size_t defaultWidth = std::string_view("default").size();
  for (const SettingRow& setting : kSettings) {
    variableWidth = std::max(variableWidth, setting.variable.size());
    defaultWidth = std::max(defaultWidth, setting.defaultText.size());
  }
  std::string text(kUsageHead);
  auto row = [&](std::string_view variable, std::string_view defaultText, std::string_view meaning) {
    // The inner braces take the column width from the argument after the text, so texts and widths
    // alternate in the call. With a longest name of 29 characters, PELLITH_PORT is padded by 17
    // spaces before the two-space gap.
    text += fmt::format("  {:<{}}  {:<{}}  {}\n", variable, variableWidth, defaultText, defaultWidth, meaning);
  };
  row("variable", "default", "meaning");
  for (const SettingRow& setting : kSettings) row(setting.variable, setting.defaultText, setting.meaning);
  text += kUsageTail;
  return text;
}

}  // namespace pellith
