#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith {

// Everything the service takes from its environment, parsed and checked.
struct Settings {
  std::string dbPath;
  std::string port;            // the digits as given, for the banner
  std::string serviceAddress;  // PELLITH_BIND and PELLITH_PORT as a listener takes them
  std::string adminAddress;    // empty: no admin listener
  std::uint64_t maxBodyBytes = 0;
  std::uint64_t maxBufferedBytes = 0;  // of requests being read, all connections together
  std::size_t maxConnections = 0;      // 0: the open-files limit less the service's reserve
  std::uint64_t maxWalkDecisions = 0;  // decisions one bundle's walk may reach
  std::uint64_t maxAnswerBytes = 0;    // bytes one bundle's answer may take
  // Time limits; zero: none.
  std::chrono::milliseconds headerTimeout{0};  // a request head, from its first byte
  std::chrono::milliseconds bodyTimeout{0};    // between two reads of a body
  std::chrono::milliseconds idleTimeout{0};    // a connection waiting for its next request
  std::chrono::milliseconds bundleTimeout{0};  // a bundle, from its request's arrival
  std::chrono::milliseconds drainTimeout{0};   // answering what is in flight at a stop
  bool logWarningsOnly = false;                // PELLITH_LOG_LEVEL=warn
  std::string natsUrl;
  int natsMaxReconnect = 0;
  // The files that secure the bus; empty: not used.
  std::string natsCredsFile;
  std::string natsNkeySeedFile;
  std::string natsCaFile;
  std::string natsCertFile;
  std::string natsKeyFile;
  // The API's TLS certificate chain and key (PEM); empty: plain HTTP.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string apiTokensFile;         // empty: no token needed
  bool metricsRequireToken = false;  // GET /metrics needs one of the API tokens too
};

// One setting: its variable, its default, what --help and the README say of it, and how its value
// reads into Settings. `apply` gets the value (the default when the variable is unset or empty) and
// says what is wanted when it cannot take it.
struct SettingRow {
  std::string_view variable;
  std::string_view defaultValue;
  std::string_view defaultText;  // the default as people read it, in --help and the README
  std::string_view meaning;
  Status (*apply)(std::string_view value, Settings& settings);
  // The value as an error may show it (secrets masked); nullptr: as given.
  std::string (*shown)(std::string_view value) = nullptr;
};

// Every setting, in the order they are read and listed.
std::span<const SettingRow> SettingTable();

// A variable's value, or nullptr when it is not set.
using Environment = std::function<const char*(const char* variable)>;

// The variable's value in `env` (the process's environment by default) when it is set and not empty,
// else `defaultValue`.
std::string_view GetEnvOrDefault(const char* key, std::string_view defaultValue, const Environment& env = {});

// Reads every setting of the table from `env` (the process's environment by default). The first value
// that cannot be taken fails the whole with "Invalid NAME "value": what is wanted".
Result<Settings> ReadSettings(const Environment& env = {});

// The text of --help: what the service does, the settings of the table with their defaults, the
// endpoints and the signals.
std::string UsageText();

}  // namespace pellith
