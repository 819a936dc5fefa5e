/*
 * Turns what a copy has counted and noted into the text printed at its end. The lines for the two
 * tables and the replaced bytes are there even at zero; those for notes, dropped NOT NULLs and the
 * ordering index appear only when there is something to tell. Values from the database are quoted
 * so that odd bytes stay visible.
 */
#include "tools/copy_report.h"

#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/ascii.h"
#include "json/utf8.h"

namespace pellith::tools {

namespace {

struct NoteText {
  std::string_view heading;  // "left out" or "kept with NULL"
  std::string_view table;
  std::string_view what;  // what the rows have, and what it means
};

// Must follow the order of RowNote, since Summary pairs texts and notes by index. One entry too
// many does not compile, but one too few does, and leaves the last note with empty texts.
constexpr std::array<NoteText, kRowNoteCount> kNoteTexts{{
    {"left out", "decisions", "with a NULL id (the service's lookup by id never finds one)"},
    {"left out", "decisions", "with a NUL byte (PostgreSQL cannot hold one in text)"},
    {"left out", "decisions", "with the id of an earlier row (the service reads the earlier one)"},
    {"left out", "edges", "with a NULL target_id (the service's lookup by target_id never finds one)"},
    {"left out", "edges", "with a NUL byte (PostgreSQL cannot hold one in text)"},
    {"kept with NULL", "decisions", "(unreadable to the service, as in SQLite)"},
    {"kept with NULL", "edges", "with a NULL source_id (the ancestors of its target unreadable, as in SQLite)"},
}};

}  // namespace

std::string CopyReport::Summary() const {
  std::string out;
  auto line = std::back_inserter(out);
  fmt::format_to(line, "decisions: {} rows copied, {} left out\n", decisions.copied, decisions.leftOut);
  fmt::format_to(line, "edges: {} rows copied, {} left out\n", edges.copied, edges.leftOut);
  fmt::format_to(line, "bytes that are not UTF-8, written as U+FFFD: {} (decisions {}, edges {})\n",
                 decisions.replacedBytes + edges.replacedBytes, decisions.replacedBytes, edges.replacedBytes);
  for (std::size_t i = 0; i < notes_.size(); ++i) {
    const Entry& entry = notes_[i];
    if (entry.count == 0) continue;
    const NoteText& text = kNoteTexts[i];
    fmt::format_to(line, "{}: {} {} {} {}: {}", text.heading, entry.count, text.table,
                   entry.count == 1 ? "row" : "rows", text.what, fmt::join(entry.rows, ", "));
    // `rows` holds at most kNamedRows names while `count` goes on: 13 rows give ten names and "
    // and 3 more".
    if (entry.count > static_cast<std::int64_t>(entry.rows.size())) {
      fmt::format_to(line, " and {} more", entry.count - static_cast<std::int64_t>(entry.rows.size()));
    }
    out.push_back('\n');
  }
  if (!madeNullable.empty()) {
    fmt::format_to(line, "NOT NULL dropped from {}, so that the rows kept with NULL read as in SQLite\n",
                   fmt::join(madeNullable, ", "));
  }
  if (!orderingIndex.empty()) {
    fmt::format_to(line,
                   "order of ancestors: the SQLite store reads them through the index {}, in its order; seq keeps "
                   "the rowid order, so ancestors of equal rank may be listed in another order\n",
                   QuotedForReport(orderingIndex));
  }
  return out;
}

std::string QuotedForReport(std::string_view text) {
  std::string out = "\"";
  const auto hex = [&out](unsigned char c) {
    out.append("\\x");
    out.push_back(kLowerHexDigits[c >> 4]);
    out.push_back(kLowerHexDigits[c & 0xf]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A well-formed sequence is copied whole. Otherwise one byte is written as hex, 0x9f as \x9f,
    // and decoding resumes at the next byte, so valid text after a bad byte survives.
    if (c >= 0x80) {
      const std::size_t length = json::utf8::Decode(text, i).length;
      if (length == 0) {
        hex(c);
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    // The backslash is escaped too, so that a literal \x0a in the text reads differently from a
    // line feed, which becomes \x0a.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace pellith::tools
