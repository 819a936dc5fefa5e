#pragma once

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
  std::uint64_t maxWalkDecisions = 0;  // decisions one bundle's walk may reach
  std::uint64_t maxAnswerBytes = 0;    // bytes one bundle's answer may take
  std::string natsUrl;
  int natsMaxReconnect = 0;
};

// One setting: its variable, its default, what --help and the README say of it, and how its value
// reads into Settings. `apply` gets the value (the default when the variable is unset or empty) and
// says what is wanted when it cannot take it.
struct SettingSpec {
  std::string_view variable;
  std::string_view defaultValue;
  std::string_view defaultText;  // the default as people read it, in --help and the README
  std::string_view meaning;
  Status (*apply)(std::string_view value, Settings& settings);
};

// Every setting, in the order they are read and listed.
std::span<const SettingSpec> SettingTable();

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
