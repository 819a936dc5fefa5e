#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a copy of the decision database did with each row, and the summary that says so.
namespace pellith::tools {

// Why a row was left out of the copy or kept in an unusual form.
enum class RowNote : std::uint8_t {
  kDecisionNullId,     // left out: the store's lookup by id never matches a NULL
  kDecisionNul,        // left out: PostgreSQL holds no NUL byte in text
  kDecisionDuplicate,  // left out: an earlier row has the id, and the store reads that one
  kEdgeNullTarget,     // left out: the store's lookup by target_id never matches a NULL
  kEdgeNul,            // left out
  kDecisionNull,       // kept with its NULLs: unreadable in both databases alike
  kEdgeNullSource,     // kept with its NULL: its target's ancestors unreadable in both alike
};
inline constexpr std::size_t kRowNoteCount = 7;

class CopyReport {
 public:
  // The rows named in the summary per note; the others are counted.
  static constexpr std::size_t kNamedRows = 10;

  struct Table {
    std::int64_t copied = 0;
    std::int64_t leftOut = 0;
    std::int64_t replacedBytes = 0;  // bytes that were not UTF-8, written as U+FFFD
  };

  // Notes a row under `note`; `row` names it ("dr-000004" (statement), rowid 7), and is only
  // made when the summary will show it.
  template <class NameRow>
  void Note(RowNote note, NameRow&& row) {
    Entry& entry = notes_[static_cast<std::size_t>(note)];
    if (entry.rows.size() < kNamedRows) entry.rows.push_back(row());
    ++entry.count;
    if (IsLeftOut(note)) ++(note <= RowNote::kDecisionDuplicate ? decisions : edges).leftOut;
  }
  std::int64_t Count(RowNote note) const { return notes_[static_cast<std::size_t>(note)].count; }

  // The summary: a line per table, the replaced bytes, and a line per note that has rows.
  std::string Summary() const;

  Table decisions;
  Table edges;
  // Columns whose NOT NULL the copy dropped so that the rows with NULLs could be kept ("decisions.tags").
  std::vector<std::string> madeNullable;
  // The index of the source through which the SQLite store meets a target's ancestors in an order
  // other than the rowid order that seq keeps; empty when there is none.
  std::string orderingIndex;

 private:
  struct Entry {
    std::int64_t count = 0;
    std::vector<std::string> rows;
  };
  static bool IsLeftOut(RowNote note) { return note < RowNote::kDecisionNull; }

  std::array<Entry, kRowNoteCount> notes_;
};

// `text` for a line of the summary: in double quotes, with '"', '\\', control characters and bytes
// that are not UTF-8 written as \" \\ and \xNN, so that a row can be told and found by it.
std::string QuotedForReport(std::string_view text);

}  // namespace pellith::tools
