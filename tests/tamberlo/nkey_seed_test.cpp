#include "tamberlo/nkey_seed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/nats_identities.h"
#include "support/process.h"

namespace pellith::test {
namespace {

class NkeySeedTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveTempDir(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_ = MakeTempDir("pellith-nkey-");
};

// The public key made from the seed is the one the other reading of the format made with it.
TEST_F(NkeySeedTest, ThePublicKeyIsTheOneTheSeedBelongsTo) {
  for (int i = 0; i < 5; ++i) {
    auto user = MakeNkeyUser(dir_);
    ASSERT_TRUE(user) << user.error().message;
    auto pub = NkeyUserPublicKeyOfFile(user->seedFile);
    ASSERT_TRUE(pub) << pub.error().message;
    EXPECT_EQ(*pub, user->publicKey);
    EXPECT_EQ(pub->size(), 56u);
    EXPECT_EQ(pub->front(), 'U');
  }
}

TEST_F(NkeySeedTest, TheSeedIsFoundAmongOtherWords) {
  auto user = MakeNkeyUser(dir_);
  ASSERT_TRUE(user) << user.error().message;
  std::ifstream in(user->seedFile);
  std::string seed;
  in >> seed;
  const std::string decorated =
      "# the bus user\r\n-----BEGIN USER NKEY SEED-----\n  " + seed + "\t\n------END USER NKEY SEED------\n";
  auto pub = NkeyUserPublicKey(decorated);
  ASSERT_TRUE(pub) << pub.error().message;
  EXPECT_EQ(*pub, user->publicKey);
}

TEST_F(NkeySeedTest, WhatIsNotAUserSeedIsRefusedWithoutQuotingIt) {
  auto user = MakeNkeyUser(dir_);
  ASSERT_TRUE(user) << user.error().message;
  std::string seed;
  std::ifstream(user->seedFile) >> seed;
  std::string flipped = seed;
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';  // breaks the checksum
  std::string notBase32 = seed;
  notBase32[40] = '1';
  std::string operatorSeed = seed;
  operatorSeed[1] = 'O';  // the kind named by the second letter
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "holds no user nkey seed (a word of 58 characters beginning with SU)"},
      {user->publicKey, "holds no user nkey seed (a word of 58 characters beginning with SU)"},
      {seed.substr(0, 57), "holds no user nkey seed (a word of 58 characters beginning with SU)"},
      {flipped, "holds a user nkey seed whose checksum does not match"},
      {notBase32, "holds a user nkey seed that is not base32"},
      {operatorSeed, "holds no user nkey seed (a word of 58 characters beginning with SU)"},
  };
  for (const Case& c : cases) {
    auto pub = NkeyUserPublicKey(c.text);
    ASSERT_FALSE(pub) << c.text;
    EXPECT_EQ(pub.error().message, c.message) << c.text;
  }
  auto fromFile = NkeyUserPublicKeyOfFile(Write("bad.seed", flipped));
  ASSERT_FALSE(fromFile);
  EXPECT_EQ(fromFile.error().message,
            "nkey seed file " + dir_ + "/bad.seed holds a user nkey seed whose checksum does not match");
  EXPECT_EQ(fromFile.error().message.find(flipped), std::string::npos);
}

TEST_F(NkeySeedTest, AFileThatCannotBeReadSaysWhy) {
  auto pub = NkeyUserPublicKeyOfFile(dir_ + "/missing.seed");
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().message, "cannot read nkey seed file " + dir_ + "/missing.seed: No such file or directory");
}

}  // namespace
}  // namespace pellith::test
