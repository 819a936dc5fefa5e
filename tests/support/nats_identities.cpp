/*
 * Runs nats_keys.py to write key files into a directory, then hands back paths and the text read
 * from them. RunKeys() comes first, so nothing is read until the script has exited with 0.
 */
#include "support/nats_identities.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace pellith::test {

namespace {

Status RunKeys(const std::string& kind, const std::string& dir) {
  auto child = ChildProcess::Spawn({PELLITH_SYSTEM_PYTHON, PELLITH_NATS_KEYS, kind, dir});
  if (!child) return std::unexpected(child.error());
  // A wait that times out gives nullopt, which differs from 0 and so fails here too.
  if (child->WaitExit(std::chrono::seconds(60)) != 0) return Fail("nats_keys.py " + kind + ": " + child->StderrText());
  return Ok();
}

// A file that cannot be opened reads as empty, which the callers report as an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<NkeyUser> MakeNkeyUser(const std::string& dir) {
  PELLITH_RETURN_IF_ERROR(RunKeys("user", dir));
  NkeyUser user{dir + "/user.seed", ReadWhole(dir + "/user.pub")};
  while (!user.publicKey.empty() && user.publicKey.back() == '\n') user.publicKey.pop_back();
  if (user.publicKey.empty()) return Fail("nats_keys.py wrote no public key");
  return user;
}

Result<OperatorSetup> MakeOperatorSetup(const std::string& dir) {
  PELLITH_RETURN_IF_ERROR(RunKeys("operator", dir));
  OperatorSetup setup{ReadWhole(dir + "/operator.conf"), dir + "/user.creds", dir + "/other.creds"};
  if (setup.serverConfig.empty()) return Fail("nats_keys.py wrote no operator configuration");
  return setup;
}

}  // namespace pellith::test
