/*
 * Turns a database path setting into the names SQLite opens it by. SqliteOpenName passes file:
 * URIs and plain names through and rewrites a name followed by options into a file: URI, its
 * options checked and respelled by TranslateOptions. SqliteTargetFor starts from that result,
 * decides whether the path is watched, and derives the name for later connections by matching the
 * respelled options as text, so it depends on the exact spellings written in the first step.
 */
#include "storage/sqlite_path.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/percent.h"

namespace pellith {

namespace {

Result<std::string> DecodeOption(std::string_view text) {
  std::string out;
  if (const std::size_t bad = PercentDecode(text, out, PlusSign::kSpace); bad != std::string_view::npos) {
    return Fail(fmt::format("invalid percent escape \"{}\" in connection options", text.substr(bad, 3)));
  }
  return out;
}

bool KeepsRawInFileName(unsigned char c) { return IsUnreservedByte(c) || c == '/'; }

struct OptionRule {
  std::string_view key;
  std::vector<std::pair<std::string_view, std::string_view>> values;  // accepted spelling -> written
};

// Built once, on first use, and never changed, so views and pointers into the table stay valid
// after a call returns.
const std::array<OptionRule, 3>& OptionRules() {
  static const std::array<OptionRule, 3> kRules{{
      {"mode", {{"ro", "ro"}, {"rw", "rw"}, {"rwc", "rwc"}}},
      {"cache", {{"shared", "shared"}, {"private", "private"}}},
      {"immutable", {{"1", "1"}, {"true", "1"}, {"0", "0"}, {"false", "0"}}},
  }};
  return kRules;
}

// Turns the option list into the query of the file: URI, in the order given.
Result<std::string> TranslateOptions(std::string_view query) {
  std::string out;
  std::vector<std::string_view> seen;
  std::size_t start = 0;
  // With <=, a trailing '&' yields one last empty pair, which is skipped; the loop ends once start
  // is size + 1.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in connection options");
    const std::size_t eq = pair.find('=');
    // Without '=', eq is npos and the whole pair becomes the key. Its value is then empty, which
    // no rule accepts, so a bare "mode" fails as an invalid value.
    auto key = DecodeOption(pair.substr(0, eq));
    PELLITH_RETURN_IF_ERROR(key);
    auto value = DecodeOption(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    PELLITH_RETURN_IF_ERROR(value);

    const OptionRule* rule = nullptr;
    for (const auto& r : OptionRules()) {
      if (r.key == *key) rule = &r;
    }
    if (rule == nullptr) {
      return Fail(fmt::format("unsupported connection option \"{}\" (supported: mode, cache, immutable)", *key));
    }
    // Keys are compared after decoding, so "mode=ro&m%6Fde=rw" counts as a repeat.
    for (const auto s : seen) {
      if (s == rule->key) return Fail(fmt::format("connection option \"{}\" given twice", rule->key));
    }
    // Keeps the table's key, since the decoded one dies with this iteration.
    seen.push_back(rule->key);
    const std::string_view* written = nullptr;
    for (const auto& [accepted, spelling] : rule->values) {
      if (accepted == *value) written = &spelling;
    }
    if (written == nullptr) {
      return Fail(fmt::format("invalid value \"{}\" for connection option \"{}\"", *value, rule->key));
    }
    out.append(out.empty() ? "" : "&").append(rule->key).append("=").append(*written);
  }
  return out;
}

}  // namespace

Result<std::string> SqliteOpenName(std::string_view dbPath) {
  if (dbPath.find('\0') != std::string_view::npos) return Fail("database path contains a NUL byte");
  if (dbPath.starts_with("file:")) return std::string(dbPath);
  const std::size_t question = dbPath.size() > 1 ? dbPath.find('?', 1) : std::string_view::npos;
  if (question == std::string_view::npos) return std::string(dbPath);

  // The '?' was found at position 1 or later, so the name has at least one byte and front() is
  // defined.
  const std::string_view name = dbPath.substr(0, question);
  auto options = TranslateOptions(dbPath.substr(question + 1));
  PELLITH_RETURN_IF_ERROR(options);

  std::string uri = "file:";
  // An absolute name gets an empty authority ("file:///..."), so a name starting with "//" is
  // never read as a host.
  if (name.front() == '/') uri += "//";
  AppendPercentEncoded(uri, name, KeepsRawInFileName);
  if (!options->empty()) uri.append("?").append(*options);
  return uri;
}

Result<SqliteTarget> SqliteTargetFor(std::string_view dbPath) {
  auto openName = SqliteOpenName(dbPath);
  PELLITH_RETURN_IF_ERROR(openName);
  // Starts out as an unwatched target, so the early returns below need no further changes.
  SqliteTarget target{.openName = *openName, .watchedFile = {}, .existingName = *openName};
  if (dbPath.starts_with("file:")) return target;
  const std::size_t question = dbPath.size() > 1 ? dbPath.find('?', 1) : std::string_view::npos;
  const std::string_view name = dbPath.substr(0, question);
  // ":memory:" is SQLite's in-memory database only as a plain name; with options it is a file
  // called so, like any other name.
  if (name.empty() || (name == ":memory:" && question == std::string_view::npos)) return target;
  if (question != std::string_view::npos) {
    // The options were written back by TranslateOptions, each in its one spelling, and the file
    // name before them is percent-encoded, so whole options can be matched as text.
    const std::size_t query = openName->find('?');
    // Every option pair was empty, so there is no mode to rewrite and existingName stays equal to
    // openName.
    if (query == std::string::npos) {
      target.watchedFile = name;
      return target;
    }
    std::string existing = openName->substr(0, query + 1);
    std::string_view rest = std::string_view(*openName).substr(query + 1);
    bool first = true;
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      std::string_view option = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      // The partly built name is dropped here, leaving the target unwatched.
      if (option == "cache=shared") return target;
      // SQLite refuses a URI mode that permits more than the open flags do, so rwc would fail an
      // open without create. "cache=private&mode=rwc" becomes "cache=private&mode=rw".
      if (option == "mode=rwc") option = "mode=rw";
      existing.append(first ? "" : "&").append(option);
      first = false;
    }
    target.existingName = std::move(existing);
  }
  // The literal name, not its percent-encoded form, because it is looked up on disk.
  target.watchedFile = name;
  return target;
}

}  // namespace pellith
