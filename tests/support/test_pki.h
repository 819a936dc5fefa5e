#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith::test {

// Certificates for TLS tests, made by the openssl command in a private temporary directory that goes
// with the object: a private CA ("ca"), a server certificate for 127.0.0.1 and localhost signed by
// it ("server"), the same for the name elsewhere.invalid alone ("misnamed-server"), a client
// certificate signed by it ("client"), and a second CA ("other-ca") with a
// server and a client certificate of its own ("other-server", "other-client"). Each NAME has
// NAME.pem and NAME.key (EC P-256, unencrypted PEM).
class TestPki {
 public:
  static Result<TestPki> Make();

  TestPki(TestPki&& other) noexcept;
  TestPki& operator=(TestPki&& other) noexcept;
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  ~TestPki();

  std::string Pem(std::string_view name) const { return dir_ + "/" + std::string(name) + ".pem"; }
  std::string Key(std::string_view name) const { return dir_ + "/" + std::string(name) + ".key"; }
  const std::string& Dir() const { return dir_; }

 private:
  TestPki() = default;
  std::string dir_;
};

}  // namespace pellith::test
