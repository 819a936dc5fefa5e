// What the copy says about the rows it left out or kept with NULL.

#include "tools/copy_report.h"

#include <gtest/gtest.h>

#include <string>

namespace pellith::tools {
namespace {

TEST(CopyReportTest, QuotesRowsSoThatTheyCanBeFound) {
  EXPECT_EQ(QuotedForReport(std::string_view("a\"b\\c\0d\xff \xc3\xa9\n", 12)),
            "\"a\\\"b\\\\c\\x00d\\xff \xc3\xa9\\x0a\"");
}

TEST(CopyReportTest, CountsEveryRowAndNamesTheFirst) {
  CopyReport report;
  int named = 0;
  for (int i = 1; i <= 12; ++i) {
    report.Note(RowNote::kEdgeNul, [&] {
      ++named;
      return "rowid " + std::to_string(i);
    });
  }
  report.Note(RowNote::kDecisionNull, [] { return std::string("\"dr-1\" (tags)"); });
  EXPECT_EQ(named, 10);  // the names of rows the summary leaves out are never made
  EXPECT_EQ(report.Count(RowNote::kEdgeNul), 12);
  EXPECT_EQ(report.edges.leftOut, 12);
  EXPECT_EQ(report.decisions.leftOut, 0);  // kept, not left out
  const std::string summary = report.Summary();
  EXPECT_NE(
      summary.find("left out: 12 edges rows with a NUL byte (PostgreSQL cannot hold one in text): rowid 1, "
                   "rowid 2, rowid 3, rowid 4, rowid 5, rowid 6, rowid 7, rowid 8, rowid 9, rowid 10 and 2 more\n"),
      std::string::npos)
      << summary;
  EXPECT_NE(
      summary.find("kept with NULL: 1 decisions row (unreadable to the service, as in SQLite): \"dr-1\" (tags)\n"),
      std::string::npos)
      << summary;
  EXPECT_NE(summary.find("edges: 0 rows copied, 12 left out\n"), std::string::npos) << summary;
}

}  // namespace
}  // namespace pellith::tools
