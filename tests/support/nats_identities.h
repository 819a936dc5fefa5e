#pragma once

#include <string>

#include "common/error.h"

namespace pellith::test {

// Test-only NATS identities made afresh by support/nats_keys.py (Python's cryptography package, a
// reading of the key formats apart from the service's own) into `dir`.

// A user nkey pair: the seed in a file of one line, and the public key.
struct NkeyUser {
  std::string seedFile;
  std::string publicKey;
};
Result<NkeyUser> MakeNkeyUser(const std::string& dir);

// The server's operator mode: its configuration lines (the operator's JWT and the account preloaded
// in a memory resolver), a .creds file of a user of that account, and one of an account the server
// does not know.
struct OperatorSetup {
  std::string serverConfig;
  std::string userCreds;
  std::string strangerCreds;
};
Result<OperatorSetup> MakeOperatorSetup(const std::string& dir);

}  // namespace pellith::test
