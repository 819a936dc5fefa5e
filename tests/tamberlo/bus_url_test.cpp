#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamberlo/bus_url.h"

namespace pellith {
namespace {

struct MaskCase {
  const char* url;
  const char* masked;
};

TEST(MaskURLSecrets, HidesTheWholeUserInformationOfEveryListedURL) {
  const MaskCase cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:pass@bus:4222", "nats://***@bus:4222"},
      {"nats://s3cr3t-token@bus:4222", "nats://***@bus:4222"},
      {"nats://user:@bus:4222", "nats://***@bus:4222"},
      {"nats://user:p@ss@bus:4222", "nats://***@bus:4222"},   // unencoded '@' in the password
      {"nats://user:pa/ss@bus:4222", "nats://***@bus:4222"},  // '/' in the password
      {"nats://user:pa:ss@bus:4222", "nats://***@bus:4222"},  // ':' in the password
      {"nats://svc:pa,ss@bus:4222", "nats://***@bus:4222"},   // ',' in the password
      {"nats://svc:a,b,c@bus:4222,nats://h2:4222", "nats://***@bus:4222,nats://h2:4222"},
      {"nats://h1:4222,nats://svc:pa,ss@bus:4222", "nats://h1:4222,nats://***@bus:4222"},
      {"nats://svc:p,@bus:4222", "nats://***@bus:4222"},
      {"nats://svc:,p@bus:4222", "nats://***@bus:4222"},
      {"user:pass@bus:4222", "***@bus:4222"},  // no scheme
      {" user:pa,ss@bus:4222", " ***@bus:4222"},
      {"tls://tok@bus:4443", "tls://***@bus:4443"},
      {"nats://a:one@h1:4222,nats://two@h2:4222, nats://h3:4222",
       "nats://***@h1:4222,nats://***@h2:4222, nats://h3:4222"},
      {" nats://a:one@h1:4222 , nats://b:two@h2:4222 ", " nats://***@h1:4222 , nats://***@h2:4222 "},
      // A scheme-less server after another reads as part of its user information: masked with it.
      {"nats://h1:4222,tok@h2:4222", "nats://***@h2:4222"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlSecrets(c.url), c.masked) << c.url;
  }
}

// The split keeps a password's commas with it, as the mask does.
TEST(SplitServerList, KeepsCommasOfAUserInformationInTheirServer) {
  EXPECT_EQ(SplitServerList("nats://svc:pa,ss@h1:4222, nats://u:a,b,c@h2:4222 ,nats://h3:4222"),
            (std::vector<std::string>{"nats://svc:pa,ss@h1:4222", "nats://u:a,b,c@h2:4222", "nats://h3:4222"}));
  EXPECT_EQ(SplitServerList("nats://h1:4222,tok@h2:4222"), (std::vector<std::string>{"nats://h1:4222,tok@h2:4222"}));
  EXPECT_EQ(SplitServerList("nats://h1:4222,nats://tok@h2:4222"),
            (std::vector<std::string>{"nats://h1:4222", "nats://tok@h2:4222"}));
  EXPECT_EQ(UrlSecrets(SplitServerList("nats://svc:pa,ss@h1:4222,nats://h2:4222")),
            (std::vector<std::string>{"pa,ss"}));
}

TEST(SplitServerList, DropsTheBlanksAroundServersAndEmptyEntries) {
  EXPECT_EQ(SplitServerList(" nats://a:4222 ,\tnats://b:4222  ,, ,nats://c:4222"),
            (std::vector<std::string>{"nats://a:4222", "nats://b:4222", "nats://c:4222"}));
  EXPECT_EQ(SplitServerList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitServerList(" , \t"), std::vector<std::string>{});
}

// The secrets as written and percent-decoded, longest first: a shorter secret that is part of a
// longer one, taken out first, would leave the rest of the longer one in the text.
TEST(UrlSecrets, AreRedactedAsWrittenAndDecodedLongestFirst) {
  const std::vector<std::string> secrets = UrlSecrets(
      {"nats://u:abc@h1:4222", "nats://abcdefgh@h2:4222", "nats://u:p%40ss@h3:4222", "nats://h4:4222", "nats://u:@h5"});
  EXPECT_EQ(secrets, (std::vector<std::string>{"abcdefgh", "p%40ss", "p@ss", "abc"}));
  EXPECT_EQ(RedactSecrets("auth abcdefgh, then abc and p@ss or p%40ss", secrets), "auth ***, then *** and *** or ***");
  EXPECT_EQ(RedactSecrets("nothing secret", secrets), "nothing secret");
}

}  // namespace
}  // namespace pellith
