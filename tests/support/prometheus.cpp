/*
 * Writes exposition text to a temporary file, has a Python child process parse it, and turns the
 * JSON the child prints into families and samples. ParsePrometheusText makes that whole round trip
 * and returns an error at the first step that fails. The two lookups then search its result in
 * order. FindFamily returns a pointer into the caller's vector, so that vector must outlive the
 * pointer and stay unmodified.
 */
#include "support/prometheus.h"

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace pellith::test {

Result<std::vector<PromFamily>> ParsePrometheusText(std::string_view text) {
  const std::string dir = MakeTempDir("pellith-prom");
  if (dir.empty()) return Fail("cannot make a temporary directory");
  const std::string path = dir + "/metrics.txt";
  {
    // The inner scope closes the stream here, which flushes the text to the file before the child
    // opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto child = ChildProcess::Spawn({PELLITH_SYSTEM_PYTHON, PELLITH_PROMETHEUS_PARSE, path});
  if (!child) {
    RemoveTempDir(dir);
    return std::unexpected(child.error());
  }
  const auto status = child->WaitExit(std::chrono::seconds(30));
  RemoveTempDir(dir);
  // An empty status, meaning the child was still running after 30 s, also compares unequal to 0,
  // so a timeout takes this branch and reads "exit none".
  if (status != 0) {
    return Fail("the prometheus_client parser refused the text (exit " + (status ? std::to_string(*status) : "none") +
                "): " + child->StderrText());
  }
  const nlohmann::json parsed = nlohmann::json::parse(child->StdoutText(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.contains("families"))
    return Fail("parser output is not JSON: " + child->StdoutText());

  std::vector<PromFamily> families;
  for (const auto& f : parsed["families"]) {
    PromFamily family{f["name"].get<std::string>(), f["type"].get<std::string>(), f["help"].get<std::string>(), {}};
    for (const auto& s : f["samples"]) {
      PromSample sample{s["name"].get<std::string>(), s["labels"].get<std::map<std::string, std::string>>(), 0};
      if (!s["value"].is_number()) return Fail("sample " + sample.name + " has the value " + s["value"].dump());
      sample.value = s["value"].get<double>();
      family.samples.push_back(std::move(sample));
    }
    families.push_back(std::move(family));
  }
  return families;
}

const PromFamily* FindFamily(const std::vector<PromFamily>& families, std::string_view name) {
  for (const auto& family : families) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

std::optional<double> SampleValue(const std::vector<PromFamily>& families, std::string_view sample,
                                  const std::map<std::string, std::string>& labels) {
  for (const auto& family : families) {
    for (const auto& s : family.samples) {
      // Labels are compared as whole maps: an empty map finds only a sample without labels, and
      // one extra label is a mismatch.
      if (s.name == sample && s.labels == labels) return s.value;
    }
  }
  return std::nullopt;
}

}  // namespace pellith::test
