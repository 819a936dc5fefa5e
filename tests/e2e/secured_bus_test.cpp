// The service binary with a secured bus: files that cannot be read stop the start, TLS with a
// private CA and an nkey user connect, a wrong CA or a wrong key leave it serving bundles without the
// bus, and no secret reaches the log.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/nats_identities.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"
#include "support/test_pki.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBundle = R"({"start_id":"S","max_hops":1,"top_k":5})";

class SecuredBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.CreateDecisionTables();
    db_.InsertDecision("S", "start", "active", "null", R"(["t"])", "2024-05-01 10:00:00");
    auto pki = TestPki::Make();
    ASSERT_TRUE(pki) << pki.error().message;
    pki_.emplace(std::move(*pki));
    auto user = MakeNkeyUser(keysDir_);
    ASSERT_TRUE(user) << user.error().message;
    user_ = *user;
    std::ifstream(user_.seedFile) >> seed_;
  }
  void TearDown() override { RemoveTempDir(keysDir_); }

  // A server asking for TLS with the test CA's certificate and for the nkey user.
  Result<NatsServer> SecuredServer() {
    return NatsServer::Start(
        {.extraConfig = "tls {\n  cert_file: \"" + pki_->Pem("server") + "\"\n  key_file: \"" + pki_->Key("server") +
                        "\"\n}\nauthorization {\n  users = [ { nkey: " + user_.publicKey + " } ]\n}\n"});
  }

  Result<ServiceProcess> Start(const std::string& natsURL, EnvChanges env, bool wait = true) {
    return ServiceProcess::Start({.dbPath = db_.Path(), .natsURL = natsURL, .extraEnv = env, .waitUntilServing = wait});
  }

  TempDb db_;
  std::optional<TestPki> pki_;
  std::string keysDir_ = MakeTempDir("pellith-e2e-keys-");
  NkeyUser user_;
  std::string seed_;
};

TEST_F(SecuredBusTest, TlsWithAPrivateCaAndAnNkeyUserConnect) {
  auto nats = SecuredServer();
  ASSERT_TRUE(nats) << nats.error().message;
  auto service = Start(nats->Url(),
                       {{"TAMBERLO_NATS_CA_FILE", pki_->Pem("ca")}, {"TAMBERLO_NATS_NKEY_SEED_FILE", user_.seedFile}});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().StdoutText(), ServiceBanner(service->Port(), true));
  auto metrics = service->Request("GET", "/tamberlo/metrics");
  ASSERT_TRUE(metrics) << metrics.error().message;
  EXPECT_NE(metrics->body.find(R"("connected":true)"), std::string::npos) << metrics->body;
  auto bundle = service->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(bundle->status, 200);
  EXPECT_EQ(service->Process().StderrText().find(seed_), std::string::npos) << "the seed was logged";
}

struct RefusedCase {
  const char* name;
  const char* caPem;   // the CA file the service is given
  bool withStranger;   // an nkey seed the server does not know instead of the user's
  const char* reason;  // how the failed connect's reason begins, after "failed to connect to NATS: "
  friend std::ostream& operator<<(std::ostream& o, const RefusedCase& c) { return o << c.name; }
};

class SecuredBusRefusedTest : public SecuredBusTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SecuredBusRefusedTest, IsOneFailedConnectLineAndBundlesAreServed) {
  const RefusedCase& c = GetParam();
  auto nats = SecuredServer();
  ASSERT_TRUE(nats) << nats.error().message;
  std::string seedFile = user_.seedFile;
  if (c.withStranger) {
    const std::string dir = keysDir_ + "/stranger";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto stranger = MakeNkeyUser(dir);
    ASSERT_TRUE(stranger) << stranger.error().message;
    seedFile = stranger->seedFile;
  }
  auto service =
      Start(nats->Url(), {{"TAMBERLO_NATS_CA_FILE", pki_->Pem(c.caPem)}, {"TAMBERLO_NATS_NKEY_SEED_FILE", seedFile}});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().StdoutText(), ServiceBanner(service->Port(), false));
  std::vector<std::string> failed;
  for (const auto& line : service->LogMessages()) {
    if (line.starts_with("⚠️ Failed to connect to TAMBERLO: ")) failed.push_back(line);
  }
  ASSERT_EQ(failed.size(), 1u) << service->Process().StderrText();
  EXPECT_TRUE(failed[0].starts_with(std::string("⚠️ Failed to connect to TAMBERLO: failed to connect to NATS: ") +
                                    c.reason))
      << failed[0];
  auto bundle = service->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(bundle->status, 200);
  EXPECT_EQ(service->Process().StderrText().find(seed_), std::string::npos) << "the seed was logged";
}

INSTANTIATE_TEST_SUITE_P(Mistakes, SecuredBusRefusedTest,
                         ::testing::Values(RefusedCase{"WrongCa", "other-ca", false, "SSL handshake error: "},
                                           RefusedCase{"WrongKey", "ca", true, "Authorization Violation"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnreadableCase {
  const char* name;
  const char* variable;
  const char* file;  // under the test's directory; "" for the directory itself
  const char* reason;
  friend std::ostream& operator<<(std::ostream& o, const UnreadableCase& c) { return o << c.name; }
};

class UnreadableBusFileTest : public SecuredBusTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Before the database or the bus is tried: one line, nothing on standard output, exit status 1.
TEST_P(UnreadableBusFileTest, StopsTheStart) {
  const UnreadableCase& c = GetParam();
  std::ofstream(keysDir_ + "/empty.pem").flush();
  const std::string path = *c.file == '\0' ? keysDir_ : keysDir_ + "/" + c.file;
  EnvChanges env{{c.variable, path}};
  if (std::string(c.variable) == "TAMBERLO_NATS_CERT_FILE")
    env.emplace_back("TAMBERLO_NATS_KEY_FILE", pki_->Key("client"));
  if (std::string(c.variable) == "TAMBERLO_NATS_KEY_FILE")
    env.emplace_back("TAMBERLO_NATS_CERT_FILE", pki_->Pem("client"));
  auto service = Start("", env, false);
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().WaitExit(10s), 1);
  EXPECT_EQ(service->Process().StdoutText(), "");
  EXPECT_EQ(service->LogMessages(),
            (std::vector<std::string>{std::string("Failed to read ") + c.variable + " \"" + path + "\": " + c.reason}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableBusFileTest,
    ::testing::Values(
        UnreadableCase{"MissingCreds", "TAMBERLO_NATS_CREDS", "missing.creds", "No such file or directory"},
        UnreadableCase{"MissingSeed", "TAMBERLO_NATS_NKEY_SEED_FILE", "missing.seed", "No such file or directory"},
        UnreadableCase{"EmptyCa", "TAMBERLO_NATS_CA_FILE", "empty.pem", "the file is empty"},
        UnreadableCase{"DirectoryAsCert", "TAMBERLO_NATS_CERT_FILE", "", "Is a directory"},
        UnreadableCase{"MissingKey", "TAMBERLO_NATS_KEY_FILE", "missing.key", "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellith::test
