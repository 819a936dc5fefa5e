/*
 * Recognises Postgres URIs, hides and extracts the passwords in them, and checks their syntax. The
 * cases are literal strings, so a new URI form is covered by adding one more entry to a list.
 */
#include "storage/postgres_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace pellith {
namespace {

TEST(PostgresUriTest, OnlyTheTwoSchemesNameAPostgresDatabase) {
  for (const char* uri : {"postgresql://h/db", "postgres://h", "postgresql://"}) EXPECT_TRUE(IsPostgresUri(uri)) << uri;
  // Near misses: the match is case-sensitive and needs both slashes, so "postgresql:/h" is no
  // Postgres URI.
  for (const char* path : {"./pellith.db", "file:pellith.db", "postgresql:/h", "POSTGRESQL://h", "", "pg.db"}) {
    EXPECT_FALSE(IsPostgresUri(path)) << path;
  }
}

TEST(PostgresUriTest, PasswordsAreMaskedWhereverTheyStand) {
  struct Case {
    const char* uri;
    const char* masked;
    const char* password;
  };
  // The password comes back percent-decoded, so p%40ss yields "p@ss", while masking replaces the
  // raw text. With a password in both places, both are masked and the one from the parameters,
  // "two", is returned.
  for (const Case& c : {
           Case{"postgresql://h/db", "postgresql://h/db", ""},
           Case{"postgresql://user@h/db", "postgresql://user@h/db", ""},
           Case{"postgresql://user:pw@h:5432/db", "postgresql://user:***@h:5432/db", "pw"},
           Case{"postgres://user:p%40ss@h1,h2/db?target_session_attrs=prefer-standby",
                "postgres://user:***@h1,h2/db?target_session_attrs=prefer-standby", "p@ss"},
           // Unencoded '@' and '/' in a password: everything up to the last '@' before the parameters.
           Case{"postgresql://user:a@b/c@h/db", "postgresql://user:***@h/db", "a@b/c"},
           Case{"postgresql://:pw@h", "postgresql://:***@h", "pw"},
           Case{"postgresql://h/db?sslmode=require&password=top&connect_timeout=3",
                "postgresql://h/db?sslmode=require&password=***&connect_timeout=3", "top"},
           Case{"postgresql://u:one@h/db?password=two", "postgresql://u:***@h/db?password=***", "two"},
       }) {
    EXPECT_EQ(MaskPostgresUri(c.uri), c.masked) << c.uri;
    EXPECT_EQ(PostgresUriPassword(c.uri), c.password) << c.uri;
  }
}

TEST(PostgresUriTest, SyntaxIsCheckedAsLibpqReadsIt) {
  EXPECT_TRUE(CheckPostgresUri("postgresql://u:p@127.0.0.1:5432,127.0.0.2/db?connect_timeout=2&sslmode=disable"));
  for (const char* bad : {"postgresql://h/db?nosuchparam=1", "postgresql://[::1/db", "postgresql://h/db%zz"}) {
    auto checked = CheckPostgresUri(bad);
    // Stops here on an unexpected success, since error() below is meaningful only for a failed
    // check.
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().kind, ErrorKind::kInvalid);
    EXPECT_FALSE(checked.error().message.empty());
    // libpq ends its own messages with a newline, which must not reach the caller.
    EXPECT_NE(checked.error().message.back(), '\n');
  }
}

}  // namespace
}  // namespace pellith
