// The service port secured, with the real binary: TLS with a certificate of a private CA (a bundle
// over it with curl, TLS 1.1 and plain HTTP refused), bearer tokens (401 without a valid one, a
// rotated file taken without a restart), /metrics behind the tokens on request while /healthz stays
// open, the warning of an open API, and the files that stop the start.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"
#include "support/test_pki.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

// S is the one decision the fixture stores and it has no ancestors, so a request let through
// answers 200 with S alone.
constexpr std::string_view kBundle = R"({"start_id":"S","max_hops":1,"top_k":5})";

// Counts by prefix, so callers can look for a message whose end varies, such as one with a port
// number.
int CountStartingWith(const std::vector<std::string>& lines, std::string_view head) {
  int n = 0;
  for (const std::string& line : lines) n += line.starts_with(head) ? 1 : 0;
  return n;
}

// One PKI for the whole test program: openssl takes a while to make it.
const TestPki* Pki() {
  // The static is initialised on the first call only, so a failure to make the PKI is reported
  // once, in the test that came first. Later calls get nullptr without trying again, and SetUp
  // then fails each of those tests. The pointer stays valid until the program ends.
  static const std::optional<TestPki> kPki = [] {
    auto made = TestPki::Make();
    if (!made) ADD_FAILURE() << made.error().message;
    return made ? std::optional<TestPki>(std::move(*made)) : std::nullopt;
  }();
  return kPki ? &*kPki : nullptr;
}

// Gives each test its own database, token file and admin port, and the shared PKI. Start launches
// the service with the settings a test asks for, and Ask sends it single requests. The token file
// is always written but takes effect only in tests that pass PELLITH_API_TOKENS_FILE.
class ApiSecurityTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running; the body would otherwise dereference a
  // null pki_ through Tls or Ask.
  void SetUp() override { ASSERT_NE(pki_, nullptr); }

  ApiSecurityTest() {
    db_.CreateDecisionTables();
    db_.InsertDecision("S", "the start", "active", "null", "[]", "2024-05-01 10:00:00");
    WriteTokens("right-token\n");
  }
  ~ApiSecurityTest() override { RemoveTempDir(dir_); }

  // As a rotation does it: a new file moved into place.
  void WriteTokens(const std::string& text) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. A rename within one directory replaces the name in one step, so the
    // service reads either the old tokens or the new ones, never a half-written file.
    std::ofstream(tokens_ + ".next", std::ios::trunc) << text;
    ASSERT_EQ(std::rename((tokens_ + ".next").c_str(), tokens_.c_str()), 0);
  }

  EnvChanges Tls() const {
    return {{"PELLITH_TLS_CERT_FILE", pki_->Pem("server")}, {"PELLITH_TLS_KEY_FILE", pki_->Key("server")}};
  }

  // The admin listener is put on a known loopback port so that tests can reach /healthz and
  // /metrics. Pass wait = false when the service is expected to exit instead of serving, as there
  // is then no serving state to wait for.
  Result<ServiceProcess> Start(EnvChanges env, bool wait = true) const {
    env.emplace_back("PELLITH_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort_));
    return ServiceProcess::Start({.dbPath = db_.Path(), .extraEnv = std::move(env), .waitUntilServing = wait});
  }

  // Opens a new connection for each request, so no request depends on what an earlier answer did
  // to its connection. A failed connect or handshake and a failed request both come back as an
  // error; an HTTP refusal such as 401 is a normal response.
  Result<HttpResponse> Ask(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                           const HeaderList& headers, bool tls) const {
    auto client = tls ? HttpClient::ConnectTls("127.0.0.1", port, {.caFile = pki_->Pem("ca")}, 10s)
                      : HttpClient::Connect("127.0.0.1", port, 10s);
    if (!client) return std::unexpected(client.error());
    return client->Request(method, target, body, headers);
  }

  static HeaderList Bearer(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

  const TestPki* pki_ = Pki();
  TempDb db_;
  // dir_ has to be declared before tokens_, because members are initialised in the order of their
  // declaration and the path is built from the directory.
  std::string dir_ = MakeTempDir("api-security");
  std::string tokens_ = dir_ + "/tokens";
  std::uint16_t adminPort_ = FreeLoopbackPort();
};

TEST_F(ApiSecurityTest, ABundleOverTlsWithCurl) {
  EnvChanges env = Tls();
  env.emplace_back("PELLITH_BIND", "127.0.0.1");
  auto service = Start(env);
  ASSERT_TRUE(service) << service.error().message;
  const std::string url = "https://127.0.0.1:" + std::to_string(service->Port()) + "/decision/bundle";
  // The private CA is passed explicitly because the system's trust store does not know it; curl
  // also checks that the certificate covers 127.0.0.1. Its own limit of 20 s is shorter than the
  // wait of 30 s below, so a hanging request ends with curl's error message in the output.
  auto curl = ChildProcess::Spawn({"curl", "--silent", "--show-error", "--cacert", pki_->Pem("ca"), "--tlsv1.2",
                                   "--max-time", "20", "--write-out", "\n%{http_code} %{ssl_verify_result}",
                                   "--data-binary", std::string(kBundle), url});
  ASSERT_TRUE(curl) << curl.error().message;
  ASSERT_EQ(curl->WaitExit(30s), 0) << curl->StderrText();
  const std::string out = curl->StdoutText();
  // The write-out format puts a line with the HTTP status and curl's verification result after the
  // body; a result of 0 means that the certificate was verified.
  EXPECT_TRUE(out.ends_with("\n200 0")) << out;
  EXPECT_NE(out.find("\"the start\""), std::string::npos) << out;

  // And with the test's own client, twice on one connection.
  auto client = HttpClient::ConnectTls("127.0.0.1", service->Port(), {.caFile = pki_->Pem("ca")}, 10s);
  ASSERT_TRUE(client) << client.error().message;
  // The second pass shows that the connection stays usable after an answer.
  for (int i = 0; i < 2; ++i) {
    auto reply = client->Request("POST", "/decision/bundle", kBundle);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(ApiSecurityTest, TheTlsPortRefusesTls11AndPlainHttp) {
  auto service = Start(Tls());
  ASSERT_TRUE(service) << service.error().message;
  // The client offers nothing newer than TLS 1.1, so the handshake itself has to fail and no
  // request is sent.
  auto old = HttpClient::ConnectTls("127.0.0.1", service->Port(),
                                    {.caFile = pki_->Pem("ca"), .maxVersion = TLS1_1_VERSION}, 10s);
  EXPECT_FALSE(old);
  auto plain = Ask(service->Port(), "POST", "/decision/bundle", kBundle, {}, false);
  // No HTTP answer at all is expected, not an error status. The streamed text is evaluated only
  // when the check fails, that is when plain does hold a response.
  EXPECT_FALSE(plain) << "answered " << plain->status;
  // The service still serves.
  auto reply = Ask(service->Port(), "POST", "/decision/bundle", kBundle, {}, true);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ApiSecurityTest, EveryRouteNeedsAValidBearerToken) {
  auto service = Start({{"PELLITH_API_TOKENS_FILE", tokens_}});
  ASSERT_TRUE(service) << service.error().message;
  // The last case sends the right token under the wrong scheme, so the scheme has to be checked as
  // well as the value.
  const struct {
    const char* name;
    HeaderList headers;
  } refused[] = {
      {"no token", {}},
      {"a wrong token", Bearer("wrong-token")},
      {"a token of another scheme", {{"Authorization", "Basic right-token"}}},
  };
  for (const auto& c : refused) {
    auto reply = Ask(service->Port(), "POST", "/decision/bundle", kBundle, c.headers, false);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 401) << c.name;
    EXPECT_EQ(reply->Header("WWW-Authenticate"), "Bearer") << c.name;
    EXPECT_EQ(reply->body, "401 Unauthorized: a valid bearer token is required\n") << c.name;
  }
  // An unknown path also gets 401 and not 404, so the token check comes before routing.
  for (const char* target : {"/tamberlo/operations", "/tamberlo/metrics", "/nowhere"}) {
    auto reply = Ask(service->Port(), "GET", target, {}, {}, false);
    ASSERT_TRUE(reply) << target << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 401) << target;
  }
  auto right = Ask(service->Port(), "POST", "/decision/bundle", kBundle, Bearer("right-token"), false);
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_EQ(right->status, 200);

  // Counted, and no token in the log.
  auto metrics = Ask(adminPort_, "GET", "/metrics", {}, {}, false);
  ASSERT_TRUE(metrics) << metrics.error().message;
  // Three refused bundles and three refused GETs make 6; the accepted request counts under another
  // code. The line break in the pattern keeps 6 from matching the start of a longer number.
  // Metrics are read without a token here because PELLITH_METRICS_REQUIRE_TOKEN is not set.
  EXPECT_NE(metrics->body.find("pellith_http_responses_total{listener=\"service\",code=\"401\"} 6\n"),
            std::string::npos)
      << metrics->body;
  const std::string log = service->Process().StderrText();
  EXPECT_EQ(log.find("right-token"), std::string::npos);
  EXPECT_EQ(log.find("wrong-token"), std::string::npos);
}

// Uses TLS and tokens together and swaps the token file while the service runs. The file replaces
// the set of tokens and does not add to it: next-token becomes valid and right-token stops being
// so.
TEST_F(ApiSecurityTest, ARotatedTokenFileIsTakenWithoutARestart) {
  EnvChanges env = Tls();
  env.emplace_back("PELLITH_API_TOKENS_FILE", tokens_);
  auto service = Start(env);
  ASSERT_TRUE(service) << service.error().message;
  auto before = Ask(service->Port(), "POST", "/decision/bundle", kBundle, Bearer("right-token"), true);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->status, 200);

  WriteTokens("# rotated\nnext-token\n");
  // Looked at again within about a second.
  int status = 0;
  // Polls every 100 ms because the moment of the reload is not known; until then next-token gets
  // 401. The limit of 10 s leaves ample room over the expected second and only matters when the
  // reload never happens.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto reply = Ask(service->Port(), "POST", "/decision/bundle", kBundle, Bearer("next-token"), true);
    ASSERT_TRUE(reply) << reply.error().message;
    status = reply->status;
    if (status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  auto old = Ask(service->Port(), "POST", "/decision/bundle", kBundle, Bearer("right-token"), true);
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->status, 401);
  EXPECT_TRUE(service->Process().WaitForStderr("🔑 Read 1 API token from \"" + tokens_ + "\"\n", 5s));
}

// Runs the same requests with the setting off and on. When it is off, even a wrong token gets 200
// on /metrics, as the header is not held against the request.
TEST_F(ApiSecurityTest, HealthStaysOpenAndMetricsNeedATokenOnlyWhenAsked) {
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required ? "required" : "not required");
    auto service =
        Start({{"PELLITH_API_TOKENS_FILE", tokens_}, {"PELLITH_METRICS_REQUIRE_TOKEN", required ? "true" : "false"}});
    ASSERT_TRUE(service) << service.error().message;
    auto health = Ask(adminPort_, "GET", "/healthz", {}, {}, false);
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ(health->status, 200);
    auto open = Ask(adminPort_, "GET", "/metrics", {}, {}, false);
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_EQ(open->status, required ? 401 : 200);
    EXPECT_EQ(open->Header("WWW-Authenticate"), required ? "Bearer" : "");
    auto wrong = Ask(adminPort_, "GET", "/metrics", {}, Bearer("wrong-token"), false);
    ASSERT_TRUE(wrong) << wrong.error().message;
    EXPECT_EQ(wrong->status, required ? 401 : 200);
    auto right = Ask(adminPort_, "GET", "/metrics", {}, Bearer("right-token"), false);
    ASSERT_TRUE(right) << right.error().message;
    EXPECT_EQ(right->status, 200);
    if (required) {
      // The two are the request without a token and the one with the wrong token; the scrape that
      // reports them was itself accepted.
      EXPECT_NE(right->body.find("pellith_http_responses_total{listener=\"admin\",code=\"401\"} 2\n"),
                std::string::npos)
          << right->body;
    }
    // Both passes use the same admin port, so the first service must be gone before the second one
    // starts.
    ASSERT_TRUE(service->Process().Signal(SIGTERM));
    EXPECT_EQ(service->Process().WaitExit(10s), 0);
  }
}

// The warning is due only when the API listens beyond loopback and has neither TLS nor tokens; any
// one of the three measures is enough to silence it.
TEST_F(ApiSecurityTest, TheStartWarnsOnceOfAnApiOpenBeyondLoopback) {
  const std::string warning = "⚠️ The API on all interfaces, port ";
  struct Case {
    const char* name;
    EnvChanges env;
    int warnings;
  };
  std::vector<Case> cases{
      {"all interfaces, neither", {}, 1},
      {"loopback, neither", {{"PELLITH_BIND", "127.0.0.1"}}, 0},
      {"localhost, neither", {{"PELLITH_BIND", "localhost"}}, 0},
      {"all interfaces, tokens", {{"PELLITH_API_TOKENS_FILE", tokens_}}, 0},
      {"all interfaces, TLS", Tls(), 0},
  };
  for (const Case& c : cases) {
    auto service = Start(c.env);
    ASSERT_TRUE(service) << c.name << ": " << service.error().message;
    const auto lines = service->LogMessages();
    EXPECT_EQ(CountStartingWith(lines, warning), c.warnings) << c.name << "\n" << ::testing::PrintToString(lines);
    // The shorter prefix catches a warning worded differently after its first words, which the
    // count above would miss.
    EXPECT_EQ(CountStartingWith(lines, "⚠️ The API"), c.warnings) << c.name;
    if (c.warnings == 1) {
      // Expects the warning as the last line but one of the start, so another line logged after it
      // breaks this check. Using at() makes a log that is too short throw instead of reading out
      // of range.
      EXPECT_EQ(lines.at(lines.size() - 2),
                warning + std::to_string(service->Port()) +
                    " has neither TLS nor tokens: whoever reaches it reads every bundle and operation (set "
                    "PELLITH_TLS_CERT_FILE and PELLITH_TLS_KEY_FILE, PELLITH_API_TOKENS_FILE, or "
                    "PELLITH_BIND=127.0.0.1)");
    }
  }
}

// Each case must end the process with exit code 1 and a single log line that names the setting at
// fault. Two cases are about settings that need each other: a certificate without a key, and
// metrics tokens required with no token file.
TEST_F(ApiSecurityTest, AFileThatCannotBeTakenStopsTheStart) {
  // Opening the stream is enough to create the file, and nothing is written to it. The second file
  // has content but only a comment and a blank line, so the two reach different messages: empty,
  // and holding no token.
  std::ofstream(dir_ + "/empty").flush();
  std::ofstream(dir_ + "/comments") << "# no token yet\n\n";
  struct Case {
    const char* name;
    EnvChanges env;
    std::string line;
  };
  const std::string missing = dir_ + "/missing";
  std::vector<Case> cases{
      {"a missing certificate",
       {{"PELLITH_TLS_CERT_FILE", missing}, {"PELLITH_TLS_KEY_FILE", pki_->Key("server")}},
       "Failed to read PELLITH_TLS_CERT_FILE \"" + missing + "\": No such file or directory"},
      {"a missing key",
       {{"PELLITH_TLS_CERT_FILE", pki_->Pem("server")}, {"PELLITH_TLS_KEY_FILE", missing}},
       "Failed to read PELLITH_TLS_KEY_FILE \"" + missing + "\": No such file or directory"},
      {"a key of another certificate",
       {{"PELLITH_TLS_CERT_FILE", pki_->Pem("server")}, {"PELLITH_TLS_KEY_FILE", pki_->Key("client")}},
       "Failed to load PELLITH_TLS_CERT_FILE and PELLITH_TLS_KEY_FILE: key \"" + pki_->Key("client") +
           "\" is not the private key of certificate \"" + pki_->Pem("server") + "\""},
      {"a certificate without its key",
       {{"PELLITH_TLS_CERT_FILE", pki_->Pem("server")}},
       "Invalid PELLITH_TLS_KEY_FILE \"\": want the private key of PELLITH_TLS_CERT_FILE"},
      {"a missing token file",
       {{"PELLITH_API_TOKENS_FILE", missing}},
       "Failed to read PELLITH_API_TOKENS_FILE \"" + missing + "\": No such file or directory"},
      {"an empty token file",
       {{"PELLITH_API_TOKENS_FILE", dir_ + "/empty"}},
       "Failed to read PELLITH_API_TOKENS_FILE \"" + dir_ + "/empty\": the file is empty"},
      {"a token file without a token",
       {{"PELLITH_API_TOKENS_FILE", dir_ + "/comments"}},
       "Failed to read PELLITH_API_TOKENS_FILE \"" + dir_ + "/comments\": holds no token"},
      {"metrics behind tokens without tokens",
       {{"PELLITH_METRICS_REQUIRE_TOKEN", "true"}},
       "Invalid PELLITH_METRICS_REQUIRE_TOKEN \"true\": want PELLITH_API_TOKENS_FILE set with it"},
  };
  for (const Case& c : cases) {
    // Does not wait for serving, which would never come; the result tells only whether the process
    // was launched, and the exit code is checked next.
    auto service = Start(c.env, false);
    ASSERT_TRUE(service) << c.name << ": " << service.error().message;
    EXPECT_EQ(service->Process().WaitExit(10s), 1) << c.name;
    EXPECT_EQ(service->Process().StdoutText(), "") << c.name;
    const auto lines = service->LogMessages();
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << ::testing::PrintToString(lines);
    // Requires the message to stand at the very end of the line, whatever comes before it: a match
    // at position size - length leaves no room for text after it.
    EXPECT_EQ(lines[0].find(c.line), lines[0].size() - c.line.size()) << c.name << ": " << lines[0];
  }
}

}  // namespace
}  // namespace pellith::test
