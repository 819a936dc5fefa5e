// The schema the tools create, against the one the documentation gives.

#include "tools/postgres_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace pellith::tools {
namespace {

// The text without its comments, its whitespace runs as one space and none inside parentheses.
std::string Normalised(std::string_view sql) {
  std::string out;
  bool inComment = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (inComment) {
      inComment = c != '\n';
      if (inComment) continue;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      inComment = true;
      continue;
    }
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      if (!out.empty() && out.back() != ' ' && out.back() != '(') out.push_back(' ');
      continue;
    }
    if (c == ')' && !out.empty() && out.back() == ' ') out.pop_back();
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The statements of a script, normalised, without the ';' that ends each.
std::vector<std::string> Statements(std::string_view script) {
  std::vector<std::string> statements;
  const std::string text = Normalised(script);
  std::size_t from = 0;
  for (std::size_t end = text.find(';'); end != std::string::npos; end = text.find(';', from)) {
    statements.push_back(Normalised(text.substr(from, end - from)));
    from = end + 1;
  }
  if (const std::string rest = Normalised(text.substr(from)); !rest.empty()) statements.push_back(rest);
  return statements;
}

TEST(PostgresSchemaTest, IsTheDocumentedSchemaWordForWord) {
  const std::string documented = test::ReadFileText(PELLITH_SOURCE_DIR "/docs/schema-postgres.sql");
  ASSERT_FALSE(documented.empty());
  std::vector<std::string> embedded;
  for (const std::string_view statement : kPostgresSchema) embedded.push_back(Normalised(statement));
  // Every statement of the file is a CREATE; the comments and the layout may differ.
  EXPECT_EQ(Statements(documented), embedded);
  EXPECT_THAT(embedded.back(), ::testing::HasSubstr(kEdgesIndexName));
}

TEST(PostgresSchemaTest, NormalisingKeepsWhatMatters) {
  EXPECT_EQ(Normalised("CREATE TABLE t (\n  -- a comment; with a semicolon\n  a text NOT NULL\n)"),
            "CREATE TABLE t (a text NOT NULL)");
  EXPECT_NE(Normalised("CREATE TABLE t (a text NOT NULL)"), Normalised("CREATE TABLE t (a text)"));
  EXPECT_EQ(Statements("-- x;\nCREATE A; CREATE B;\n"), (std::vector<std::string>{"CREATE A", "CREATE B"}));
}

}  // namespace
}  // namespace pellith::tools
