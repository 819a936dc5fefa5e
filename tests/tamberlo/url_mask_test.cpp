#include <gtest/gtest.h>

#include <string>

#include "tamberlo/tamberlo.h"

namespace pellith {
namespace {

struct MaskCase {
  const char* url;
  const char* masked;
};

TEST(MaskURLSecrets, HidesPasswordsAndTokensOfEveryListedURL) {
  const MaskCase cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:pass@bus:4222", "nats://user:***@bus:4222"},
      {"nats://s3cr3t-token@bus:4222", "nats://***@bus:4222"},
      {"nats://user:@bus:4222", "nats://user:***@bus:4222"},
      {"nats://user:p@ss@bus:4222", "nats://user:***@bus:4222"},   // unencoded '@' in the password
      {"nats://user:pa/ss@bus:4222", "nats://user:***@bus:4222"},  // '/' in the password
      {"nats://user:pa:ss@bus:4222", "nats://user:***@bus:4222"},  // ':' in the password
      {"user:pass@bus:4222", "user:***@bus:4222"},                 // no scheme
      {"tls://tok@bus:4443", "tls://***@bus:4443"},
      {"nats://a:one@h1:4222,nats://two@h2:4222, nats://h3:4222",
       "nats://a:***@h1:4222,nats://***@h2:4222, nats://h3:4222"},
      {" nats://a:one@h1:4222 , nats://b:two@h2:4222 ", " nats://a:***@h1:4222 , nats://b:***@h2:4222 "},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlSecrets(c.url), c.masked) << c.url;
  }
}

}  // namespace
}  // namespace pellith
