#include "support/test_pki.h"

#include <chrono>
#include <fstream>
#include <utility>
#include <vector>

#include "support/process.h"

namespace pellith::test {

namespace {

Status Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::Spawn(argv);
  if (!child) return std::unexpected(child.error());
  const auto status = child->WaitExit(std::chrono::seconds(60));
  if (status != 0) return Fail("openssl " + args.front() + " failed: " + child->StderrText());
  return Ok();
}

Status MakeCa(const std::string& dir, const std::string& name) {
  return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
                  "/CN=pellith test " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
}

// A leaf certificate for `usage` (serverAuth or clientAuth) signed by the CA `ca`; a server's for the
// names `san`.
Status MakeLeaf(const std::string& dir, const std::string& name, const std::string& ca, const std::string& usage,
                const std::string& san = "IP:127.0.0.1,DNS:localhost") {
  const std::string extensions = dir + "/" + name + ".ext";
  {
    std::ofstream out(extensions);
    out << "basicConstraints=CA:FALSE\nextendedKeyUsage=" << usage << "\n";
    if (usage == "serverAuth") out << "subjectAltName=" << san << "\n";
    if (!out) return Fail("cannot write " + extensions);
  }
  PELLITH_RETURN_IF_ERROR(
      Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=pellith test " + name}));
  return Openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
                  dir + "/" + ca + ".key", "-CAcreateserial", "-out", dir + "/" + name + ".pem", "-days", "2",
                  "-extfile", extensions});
}

}  // namespace

Result<TestPki> TestPki::Make() {
  TestPki pki;
  pki.dir_ = MakeTempDir("pellith-pki-");
  if (pki.dir_.empty()) return Fail("cannot make a temporary directory for certificates");
  PELLITH_RETURN_IF_ERROR(MakeCa(pki.dir_, "ca"));
  PELLITH_RETURN_IF_ERROR(MakeLeaf(pki.dir_, "server", "ca", "serverAuth"));
  PELLITH_RETURN_IF_ERROR(MakeLeaf(pki.dir_, "client", "ca", "clientAuth"));
  PELLITH_RETURN_IF_ERROR(MakeLeaf(pki.dir_, "misnamed-server", "ca", "serverAuth", "DNS:elsewhere.invalid"));
  PELLITH_RETURN_IF_ERROR(MakeCa(pki.dir_, "other-ca"));
  PELLITH_RETURN_IF_ERROR(MakeLeaf(pki.dir_, "other-server", "other-ca", "serverAuth"));
  PELLITH_RETURN_IF_ERROR(MakeLeaf(pki.dir_, "other-client", "other-ca", "clientAuth"));
  return pki;
}

TestPki::TestPki(TestPki&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}

TestPki& TestPki::operator=(TestPki&& other) noexcept {
  if (this != &other) {
    if (!dir_.empty()) RemoveTempDir(dir_);
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

TestPki::~TestPki() {
  if (!dir_.empty()) RemoveTempDir(dir_);
}

}  // namespace pellith::test
