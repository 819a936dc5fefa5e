#pragma once

// Reads Prometheus text exposition through the prometheus_client library's parser (run under the
// system's own Python, which has the Debian package), so tests check /metrics answers with a real
// parser instead of string comparison alone.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pellith::test {

struct PromSample {
  std::string name;  // with its suffix: _total, _bucket, _sum, _count
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromFamily {
  std::string name;  // as the parser names it: a counter's without "_total"
  std::string type;
  std::string help;
  std::vector<PromSample> samples;
};

// The families of `text` in their order; an error when the parser refuses the text or a family lacks
// its # HELP or # TYPE line.
Result<std::vector<PromFamily>> ParsePrometheusText(std::string_view text);

// The family of that name, or nullptr.
const PromFamily* FindFamily(const std::vector<PromFamily>& families, std::string_view name);
// The value of the sample with that name and exactly those labels, or nullopt.
std::optional<double> SampleValue(const std::vector<PromFamily>& families, std::string_view sample,
                                  const std::map<std::string, std::string>& labels = {});

}  // namespace pellith::test
