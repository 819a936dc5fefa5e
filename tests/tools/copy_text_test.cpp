// The text of COPY fields.

#include "tools/copy_text.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace pellith::tools {
namespace {

std::string Field(std::string_view text, std::size_t* replaced = nullptr) {
  std::string out = "x";  // appended to, never overwritten
  const std::size_t n = AppendCopyField(out, text);
  if (replaced != nullptr) *replaced = n;
  return out.substr(1);
}

// The text a JSON reader takes from the service's JSON for `text`.
std::string AsReadFromJson(std::string_view text) {
  std::string out;
  json::Writer(out).WriteString(text);
  return nlohmann::json::parse(out).get<std::string>();
}

TEST(CopyTextTest, EscapesWhatTheTextFormatReads) {
  EXPECT_EQ(Field("a\\b\tc\nd\re"), "a\\\\b\\tc\\nd\\re");
  EXPECT_EQ(Field("\\N"), "\\\\N");  // a text that reads like NULL stays text
  EXPECT_EQ(Field("\\."), "\\\\.");
  // Nothing else needs escaping in a field.
  EXPECT_EQ(Field("\x01 \x1f \x7f ,;|\"'"), "\x01 \x1f \x7f ,;|\"'");
  EXPECT_EQ(Field(""), "");
}

TEST(CopyTextTest, KeepsUtf8AndReplacesEachBadByte) {
  std::size_t replaced = 99;
  EXPECT_EQ(Field("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", &replaced), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(replaced, 0u);
  EXPECT_EQ(Field("a\xff\tb", &replaced), "a\xef\xbf\xbd\\tb");
  EXPECT_EQ(replaced, 1u);
  // Cut short, overlong, a surrogate, a stray continuation byte: one U+FFFD per byte.
  EXPECT_EQ(Field("\xe2\x82", &replaced), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(replaced, 2u);
  std::string six;
  for (int i = 0; i < 6; ++i) six += "\xef\xbf\xbd";
  EXPECT_EQ(Field("\xc0\xaf\xed\xa0\x80\x80", &replaced), six);
  EXPECT_EQ(replaced, 6u);

  std::string plain;
  EXPECT_EQ(AppendWellFormedUtf8(plain, "a\\\t\xff"), 1u);
  EXPECT_EQ(plain, "a\\\t\xef\xbf\xbd");
}

TEST(CopyTextTest, ReplacesAsTheServiceWritesJson) {
  // The service's JSON gives the same text for the bytes and for what replaced them (it escapes the
  // bytes as \ufffd, and writes the character itself as UTF-8).
  for (const std::string_view text : {"\xff", "a\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xc3"}) {
    std::string replaced;
    AppendWellFormedUtf8(replaced, text);
    EXPECT_EQ(AsReadFromJson(replaced), AsReadFromJson(text));
    EXPECT_EQ(AsReadFromJson(text), replaced);
  }
}

}  // namespace
}  // namespace pellith::tools
