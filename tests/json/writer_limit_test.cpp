// A writer held to a most bytes, and strings joined from parts: the text is the one an unbounded
// writer makes, up to the limit, and past it nothing more is written.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/records.h"
#include "json/writer.h"

namespace pellith::json {
namespace {

std::string Unbounded(std::string_view s) {
  std::string out;
  Writer w(out);
  w.WriteString(s);
  return out;
}

// Texts where escaping does the most: many ASCII escapes, multi-byte characters and ill-formed bytes,
// long enough to be escaped in pieces, with sequences across every place a piece may end.
std::string MixedText(std::size_t bytes, unsigned seed) {
  const std::vector<std::string> pieces = {"a",
                                           "<",
                                           "\n",
                                           "\x01",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\xe2\x80\xa8",
                                           "\xff",
                                           "\x80",
                                           "\x80\x80\x80\x80",
                                           "\xe2\x82",
                                           "plain text"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < bytes) text += pieces[rng() % pieces.size()];
  return text;
}

// A string that may not fit is escaped in pieces; the pieces together are the whole's escape.
TEST(WriterLimit, PiecewiseEscapingIsTheWholeEscape) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const std::string text = MixedText(300'000 + seed * 777, seed);
    const std::string want = Unbounded(text);
    std::string out;
    Writer w(out, want.size());  // room for the text, but not for six bytes per byte
    w.WriteString(text);
    ASSERT_TRUE(w.Finish()) << w.Failure().message;
    EXPECT_EQ(out, want) << "seed " << seed;
  }
}

TEST(WriterLimit, ATextAtTheLimitIsWrittenAndOneByteMoreIsNot) {
  const std::string text = "\"" + std::string(1000, 'x') + "\"";
  const std::string want = Unbounded(text);
  {
    std::string out;
    Writer w(out, want.size());
    w.WriteString(text);
    EXPECT_TRUE(w.Finish());
    EXPECT_EQ(out, want);
  }
  {
    std::string out;
    Writer w(out, want.size() - 1);
    w.WriteString(text);
    EXPECT_FALSE(w.Finish());
    EXPECT_EQ(w.Failure().kind, ErrorKind::kOverBudget);
    EXPECT_EQ(w.Failure().message, "json: text over " + std::to_string(want.size() - 1) + " bytes");
    // At most a piece of the string past the limit.
    EXPECT_LE(out.size(), want.size());
  }
}

// A string that cannot fit even unescaped is refused unwritten; one that grows past the limit as it
// is escaped stops within a piece of it; nothing is written after either.
TEST(WriterLimit, NothingGrowsPastTheLimitByMoreThanAPiece) {
  constexpr std::size_t kLimit = 1 << 20;
  {
    std::string out;
    Writer w(out, kLimit);
    w.BeginArray();
    w.WriteString(std::string(kLimit + 1, 'x'));
    EXPECT_EQ(out, "[");
    w.WriteString("after");
    w.MapKey("key");
    w.WriteEncoded("123");
    EXPECT_EQ(out, "[");
    EXPECT_FALSE(w.Finish());
  }
  {
    std::string out;
    Writer w(out, kLimit);
    w.WriteString(std::string(kLimit - 10, '\x01'));  // six bytes each once escaped
    EXPECT_FALSE(w.Finish());
    EXPECT_EQ(w.Failure().kind, ErrorKind::kOverBudget);
    EXPECT_LE(out.size(), kLimit + 6 * 64 * 1024);
    const std::size_t size = out.size();
    w.WriteString("x");
    EXPECT_EQ(out.size(), size);
  }
}

// The first failure is the one reported: a NaN before the limit stays the reason.
TEST(WriterLimit, AnEarlierFailureKeepsItsReason) {
  std::string out;
  Writer w(out, 16);
  w.BeginArray();
  w.WriteDouble(std::numeric_limits<double>::quiet_NaN());
  w.WriteString(std::string(100, 'x'));
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(w.Failure().message, "json: unsupported value: NaN");
}

// Structure alone past the limit is caught at the end.
TEST(WriterLimit, FinishCatchesStructurePastTheLimit) {
  std::string out;
  Writer w(out, 8);
  w.BeginArray();
  for (int i = 0; i < 10; ++i) w.WriteInt(i);
  w.EndArray();
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(w.Failure().kind, ErrorKind::kOverBudget);
}

// Parts each seam of which has an ASCII byte on one side escape as their concatenation does.
TEST(WriterLimit, JoinedPartsAreTheConcatenationsString) {
  const std::vector<std::string> texts = {
      "",        "dr-1",         "\xc3\xa9t\xc3\xa9",        "\x80starts with a continuation", "ends in \xe2\x82",
      "<&>\"\\", "\xe2\x80\xa8", std::string(70'000, '\x01')};
  for (const std::string& id : texts) {
    for (const std::string& statement : texts) {
      std::string joined;
      Writer w(joined);
      w.WriteJoinedString({"From ", id, ": ", statement});
      EXPECT_EQ(joined, Unbounded("From " + id + ": " + statement));
      std::string limited;
      Writer l(limited, joined.size());
      l.WriteJoinedString({"From ", id, ": ", statement});
      EXPECT_TRUE(l.Finish());
      EXPECT_EQ(limited, joined);
    }
  }
}

// A bundle's quoting constraint lines are written from their decisions, byte for byte as the line's
// text would be.
TEST(WriterLimit, QuotingLinesAreWrittenFromTheirDecisions) {
  DecisionBundleResponse b;
  b.Timeline.emplace();
  DecisionRecordSummary d;
  d.ID = "dr-<1>";
  d.Statement = "Keep \"state\" local \xe2\x80\xa8 \xff";
  b.Timeline->push_back(d);
  b.ConstraintsSummary = {ConstraintLine::Quoting(0), ConstraintLine("plain line"), ConstraintLine::Quoting(0)};
  auto text = Encode(b);
  ASSERT_TRUE(text);
  const std::string line = Unbounded("From " + d.ID + ": " + d.Statement);
  EXPECT_NE(text->find("\"constraints_summary\":[" + line + ",\"plain line\"," + line + "],"), std::string::npos)
      << *text;
  auto within = EncodeWithin(b, text->size());
  ASSERT_TRUE(within);
  EXPECT_EQ(*within, *text);
  auto over = EncodeWithin(b, text->size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::kOverBudget);
}

}  // namespace
}  // namespace pellith::json
