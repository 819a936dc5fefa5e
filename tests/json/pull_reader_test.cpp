/*
 * Pins down the token stream a pull parser yields and the point where it stops. Tokens() runs a
 * reader to its end and flattens the stream into strings for comparing whole sequences; the other
 * tests step by hand to look at state between calls, such as Error(), SkipRest() or where the
 * bytes of Text() lie. Reaching kEnd only means that the top-level value is complete. What follows
 * it is judged by a separate call to AtEndAfterBlanks(), which the AtEnd suite makes after kEnd.
 */
#include "json/pull_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pellith::json {
namespace {

// Every token of `text` with its text where it has one, up to kEnd or kError.
std::vector<std::string> Tokens(std::string_view text) {
  // Indexed by the numeric value of Token, so the order must match the enumerators; a token added
  // in the middle shifts the names after it.
  static constexpr const char* kNames[] = {
      "null", "false", "true", "number:", "string:", "key:", "{", "}", "[", "]", "end", "error:"};
  PullReader reader(text);
  std::vector<std::string> out;
  for (;;) {
    const Token t = reader.Next();
    std::string item = kNames[static_cast<int>(t)];
    if (t == Token::kNumber || t == Token::kString || t == Token::kKey) item += reader.Text();
    if (t == Token::kError) item += reader.Error();
    out.push_back(std::move(item));
    if (t == Token::kEnd || t == Token::kError) return out;
  }
}

using List = std::vector<std::string>;

TEST(PullReader, TokensOfANestedValue) {
  // The trailing word tail yields no token, because kEnd comes once the outer object has closed.
  // Numbers keep their source spelling, while the \n in the key arrives decoded.
  EXPECT_EQ(
      Tokens(R"( {"a": [1, -2.5e+3, "x", true, false, null, {}, []], "b\n": {"c": 0}} tail)"),
      (List{"{", "key:a", "[",       "number:1", "number:-2.5e+3", "string:x", "true", "false", "null", "{", "}", "[",
            "]", "]",     "key:b\n", "{",        "key:c",          "number:0", "}",    "}",     "end"}));
}

// A scalar ends at the first byte that cannot continue it: nullx gives null, then end. 1e400 stays
// text, so its size does not matter here.
TEST(PullReader, ScalarsAtTheTop) {
  EXPECT_EQ(Tokens("12"), (List{"number:12", "end"}));
  EXPECT_EQ(Tokens("1e400 x"), (List{"number:1e400", "end"}));
  EXPECT_EQ(Tokens("\"s\"]"), (List{"string:s", "end"}));
  EXPECT_EQ(Tokens("nullx"), (List{"null", "end"}));
}

// Errors are final: the reader keeps answering kError with the first description.
TEST(PullReader, ErrorsAreSticky) {
  PullReader reader("[1 2]");
  EXPECT_EQ(reader.Next(), Token::kBeginArray);
  EXPECT_EQ(reader.Next(), Token::kNumber);
  EXPECT_EQ(reader.Next(), Token::kError);
  EXPECT_EQ(reader.Error(), "invalid character '2' after array element");
  EXPECT_EQ(reader.Next(), Token::kError);
  // Asking about the end after an error answers false and must not overwrite the first
  // description.
  EXPECT_FALSE(reader.AtEndAfterBlanks());
  EXPECT_EQ(reader.Error(), "invalid character '2' after array element");
}

// A plain string is handed out as a view into the input; one that needs decoding is not.
TEST(PullReader, PlainStringsAreViewsIntoTheInput) {
  // Hex escapes mean nothing in a raw literal, so the non-ASCII bytes sit in ordinary literals
  // between the raw pieces.
  const std::string input = R"(["plain text that is longer than a word", "caf)"
                            "\xc3\xa9"
                            R"(", "esc\u00e9", "bad)"
                            "\xe9"
                            R"("])";
  const auto inside = [&](std::string_view v) {
    return v.data() >= input.data() && v.data() + v.size() <= input.data() + input.size();
  };
  PullReader reader(input);
  ASSERT_EQ(reader.Next(), Token::kBeginArray);
  ASSERT_EQ(reader.Next(), Token::kString);
  EXPECT_EQ(reader.Text(), "plain text that is longer than a word");
  EXPECT_TRUE(inside(reader.Text()));
  ASSERT_EQ(reader.Next(), Token::kString);
  EXPECT_EQ(reader.Text(), "caf\xc3\xa9");
  EXPECT_TRUE(inside(reader.Text()));
  ASSERT_EQ(reader.Next(), Token::kString);
  EXPECT_EQ(reader.Text(), "esc\xc3\xa9");
  EXPECT_FALSE(inside(reader.Text()));
  ASSERT_EQ(reader.Next(), Token::kString);
  EXPECT_EQ(reader.Text(), "bad\xEF\xBF\xBD");
  EXPECT_FALSE(inside(reader.Text()));
  EXPECT_EQ(reader.Next(), Token::kEndArray);
  EXPECT_EQ(reader.Next(), Token::kEnd);
}

TEST(PullReader, SkipRestPassesOverOneValue) {
  PullReader reader(R"([{"a":[1,{"b":"\ud800"}],"c":2}, "after"])");
  ASSERT_EQ(reader.Next(), Token::kBeginArray);
  const Token first = reader.Next();
  ASSERT_EQ(first, Token::kBeginObject);
  ASSERT_TRUE(reader.SkipRest(first));
  ASSERT_EQ(reader.Next(), Token::kString);
  EXPECT_EQ(reader.Text(), "after");
  EXPECT_EQ(reader.Next(), Token::kEndArray);

  // A scalar has no rest; an error inside the skipped value is reported.
  PullReader scalar("[5]");
  ASSERT_EQ(scalar.Next(), Token::kBeginArray);
  EXPECT_TRUE(scalar.SkipRest(scalar.Next()));
  EXPECT_EQ(scalar.Next(), Token::kEndArray);

  PullReader broken(R"([{"a":[1,"\q"]}])");
  ASSERT_EQ(broken.Next(), Token::kBeginArray);
  // SkipRest() gets the kBeginObject just read and fails on the escape inside the nested array.
  EXPECT_FALSE(broken.SkipRest(broken.Next()));
  EXPECT_EQ(broken.Error(), "invalid character 'q' in string escape code");
}

struct EndCase {
  std::string name;
  std::string text;
  std::string error;  // empty: only blanks follow
};

class AtEnd : public testing::TestWithParam<EndCase> {};

TEST_P(AtEnd, OnlyBlanksMayFollow) {
  PullReader reader(GetParam().text);
  Token t = reader.Next();
  ASSERT_NE(t, Token::kError) << reader.Error();
  ASSERT_TRUE(reader.SkipRest(t)) << reader.Error();
  ASSERT_EQ(reader.Next(), Token::kEnd);
  EXPECT_EQ(reader.AtEndAfterBlanks(), GetParam().error.empty());
  EXPECT_EQ(reader.Error(), GetParam().error);
}

// The token after the blanks is scanned before it is refused, so a malformed one gives its own
// error: 1 -x complains about the number, not about extra text. The Nul row passes length 3, since
// a plain literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, AtEnd,
    testing::Values(EndCase{"Nothing", "[]", ""}, EndCase{"Blanks", "{} \t\r\n", ""},
                    EndCase{"Letter", "[] x", "invalid character 'x' after top-level value"},
                    EndCase{"SecondValue", "null null", "invalid character 'n' after top-level value"},
                    EndCase{"BrokenSecondValue", "1 -x", "invalid character 'x' in numeric literal"},
                    EndCase{"UnclosedSecondString", "1 \"abc", "unexpected end of JSON input"},
                    EndCase{"BadByte", "[]\xe9", "invalid character '\\xe9' after top-level value"},
                    EndCase{"Nul", std::string("[]\0", 3), "invalid character '\\x00' after top-level value"}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST(PullReader, ByteOrderMarkIsRefused) {
  EXPECT_EQ(Tokens("\xEF\xBB\xBF[]"), (List{"error:invalid byte order mark at beginning of JSON input"}));
  // Not at the start it is just a character that begins no value.
  EXPECT_EQ(Tokens("[\xEF\xBB\xBF]"),
            (List{"[", "error:invalid character '\xEF\xBB\xBF' looking for beginning of value"}));
}

}  // namespace
}  // namespace pellith::json
