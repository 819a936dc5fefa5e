// The bus secured against a real nats-server: TLS with a private CA (certificates made by openssl),
// client certificates, an nkey user, a .creds file of the server's operator mode, and the failures
// of each, which leave the tracker unconnected with a reason that says what went wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/nats_identities.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/stderr_capture.h"
#include "support/test_pki.h"
#include "tamberlo/tamberlo.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

class BusSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = TestPki::Make();
    ASSERT_TRUE(pki) << pki.error().message;
    pki_.emplace(std::move(*pki));
  }
  void TearDown() override { RemoveTempDir(keysDir_); }

  // A server with `config` added to its configuration.
  std::optional<NatsServer> Server(const std::string& config) {
    auto started = NatsServer::Start({.extraConfig = config});
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  // The server's TLS block: its certificate from `serverName`, client certificates of the CA
  // required when `verifyClients`.
  std::string Tls(const std::string& serverName = "server", bool verifyClients = false) const {
    std::string block = "tls {\n  cert_file: \"" + pki_->Pem(serverName) + "\"\n  key_file: \"" +
                        pki_->Key(serverName) + "\"\n  timeout: 2\n";
    if (verifyClients) block += "  ca_file: \"" + pki_->Pem("ca") + "\"\n  verify: true\n";
    return block + "}\n";
  }

  static std::string NkeyAuthorization(const std::string& publicKey) {
    return "authorization {\n  users = [ { nkey: " + publicKey + " } ]\n}\n";
  }

  // Connects a fresh tracker; the reason when it could not, "" when it did (then it is up).
  std::string Connect(const std::string& url, const BusSecurity& security) {
    auto tracker = NewTracker(time_);
    StderrCapture capture;
    auto connected = tracker->Connect(url, {.maxReconnect = 0, .security = security});
    log_ += capture.Text();
    if (!connected) return connected.error().message;
    const bool up = tracker->Connected();
    tracker->Close();
    return up ? "" : "connected but not up";
  }

  std::optional<TestPki> pki_;
  std::string keysDir_ = MakeTempDir("pellith-nats-keys-");
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
  std::string log_;  // what every Connect logged
};

TEST_F(BusSecurityTest, TlsWithThePrivateCa) {
  auto server = Server(Tls());
  ASSERT_TRUE(server);
  const std::string url = "tls://127.0.0.1:" + std::to_string(server->Port());
  EXPECT_EQ(Connect(url, {.caFile = pki_->Pem("ca")}), "");
  // The CA alone makes the connection TLS, whatever the scheme; localhost is a name the certificate has.
  EXPECT_EQ(Connect(server->Url(), {.caFile = pki_->Pem("ca")}), "");
  EXPECT_EQ(Connect("nats://localhost:" + std::to_string(server->Port()), {.caFile = pki_->Pem("ca")}), "");
}

TEST_F(BusSecurityTest, AServerCertificateOfAnotherCaIsRefused) {
  auto server = Server(Tls("other-server"));
  ASSERT_TRUE(server);
  const std::string reason = Connect(server->Url(), {.caFile = pki_->Pem("ca")});
  EXPECT_TRUE(reason.starts_with("failed to connect to NATS: ")) << reason;
  EXPECT_NE(reason.find("SSL handshake error: 20:unable to get local issuer certificate"), std::string::npos) << reason;
  // Without a CA file the system's store is asked, which knows neither CA.
  const std::string system = Connect("tls://127.0.0.1:" + std::to_string(server->Port()), {});
  EXPECT_NE(system.find("SSL handshake error: 20:unable to get local issuer certificate"), std::string::npos) << system;
}

// A certificate of the right CA for another name is refused too: the client checks the host.
TEST_F(BusSecurityTest, AServerCertificateForAnotherNameIsRefused) {
  auto server = Server(Tls("misnamed-server"));
  ASSERT_TRUE(server);
  const std::string reason = Connect(server->Url(), {.caFile = pki_->Pem("ca")});
  EXPECT_TRUE(reason.starts_with("failed to connect to NATS: SSL handshake error")) << reason;
}

TEST_F(BusSecurityTest, ACaFileMakesAServerWithoutTlsRefused) {
  auto server = Server("");
  ASSERT_TRUE(server);
  const std::string reason = Connect(server->Url(), {.caFile = pki_->Pem("ca")});
  EXPECT_TRUE(reason.starts_with("failed to connect to NATS: ")) << reason;
  EXPECT_NE(reason, "");
}

TEST_F(BusSecurityTest, ClientCertificates) {
  auto server = Server(Tls("server", true));
  ASSERT_TRUE(server);
  EXPECT_EQ(Connect(server->Url(),
                    {.caFile = pki_->Pem("ca"), .certFile = pki_->Pem("client"), .keyFile = pki_->Key("client")}),
            "");
  // None, one of another CA, or one with a key that is not its own.
  const std::string none = Connect(server->Url(), {.caFile = pki_->Pem("ca")});
  EXPECT_TRUE(none.starts_with("failed to connect to NATS: ")) << none;
  const std::string foreign =
      Connect(server->Url(),
              {.caFile = pki_->Pem("ca"), .certFile = pki_->Pem("other-client"), .keyFile = pki_->Key("other-client")});
  EXPECT_TRUE(foreign.starts_with("failed to connect to NATS: ")) << foreign;
  const std::string wrongKey =
      Connect(server->Url(),
              {.caFile = pki_->Pem("ca"), .certFile = pki_->Pem("client"), .keyFile = pki_->Key("other-client")});
  EXPECT_TRUE(wrongKey.starts_with("failed to connect to NATS: cannot use client certificate " + pki_->Pem("client") +
                                   " with key " + pki_->Key("other-client") + ": "))
      << wrongKey;
}

TEST_F(BusSecurityTest, AnNkeyUser) {
  auto user = MakeNkeyUser(keysDir_);
  ASSERT_TRUE(user) << user.error().message;
  std::string seed;
  std::ifstream(user->seedFile) >> seed;
  auto server = Server(NkeyAuthorization(user->publicKey));
  ASSERT_TRUE(server);
  EXPECT_EQ(Connect(server->Url(), {.nkeySeedFile = user->seedFile}), "");

  const std::string none = Connect(server->Url(), {});
  EXPECT_EQ(none, "failed to connect to NATS: Authorization Violation");
  const std::string otherDir = keysDir_ + "/other";
  ASSERT_EQ(::mkdir(otherDir.c_str(), 0700), 0);
  auto stranger = MakeNkeyUser(otherDir);
  ASSERT_TRUE(stranger) << stranger.error().message;
  EXPECT_EQ(Connect(server->Url(), {.nkeySeedFile = stranger->seedFile}),
            "failed to connect to NATS: Authorization Violation");
  EXPECT_EQ(log_.find(seed), std::string::npos) << "the seed was logged";
}

TEST_F(BusSecurityTest, TlsAndAnNkeyUserTogether) {
  auto user = MakeNkeyUser(keysDir_);
  ASSERT_TRUE(user) << user.error().message;
  auto server = Server(Tls("server", true) + NkeyAuthorization(user->publicKey));
  ASSERT_TRUE(server);
  const BusSecurity all{.nkeySeedFile = user->seedFile,
                        .caFile = pki_->Pem("ca"),
                        .certFile = pki_->Pem("client"),
                        .keyFile = pki_->Key("client")};
  EXPECT_EQ(Connect(server->Url(), all), "");
  BusSecurity wrongCa = all;
  wrongCa.caFile = pki_->Pem("other-ca");
  EXPECT_NE(Connect(server->Url(), wrongCa).find("SSL handshake error: 20:unable to get local issuer certificate"),
            std::string::npos);
  BusSecurity noUser = all;
  noUser.nkeySeedFile.clear();
  EXPECT_EQ(Connect(server->Url(), noUser), "failed to connect to NATS: Authorization Violation");
}

TEST_F(BusSecurityTest, ACredsFileOfTheServersOperator) {
  auto setup = MakeOperatorSetup(keysDir_);
  ASSERT_TRUE(setup) << setup.error().message;
  auto server = Server(setup->serverConfig);
  ASSERT_TRUE(server);
  EXPECT_EQ(Connect(server->Url(), {.credsFile = setup->userCreds}), "");
  EXPECT_EQ(Connect(server->Url(), {.credsFile = setup->strangerCreds}),
            "failed to connect to NATS: Authorization Violation");
  std::ifstream creds(setup->userCreds);
  std::string line;
  while (std::getline(creds, line)) {
    if (line.starts_with("SU")) {
      EXPECT_EQ(log_.find(line), std::string::npos) << "the seed was logged";
    }
  }
}

}  // namespace
}  // namespace pellith::test
