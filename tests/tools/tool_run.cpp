/*
 * Starts a binary as a child process, waits for its exit and gathers its code and output, with
 * exit code -1 when it did not start or finish.
 */
#include "tool_run.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"

namespace pellith::test {

ToolRun RunTool(const std::string& binary, std::vector<std::string> args) {
  args.insert(args.begin(), binary);
  auto child = ChildProcess::Spawn(args);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  const auto code = child->WaitExit(std::chrono::seconds(60));
  EXPECT_TRUE(code.has_value()) << binary << " did not finish";
  return ToolRun{code.value_or(-1), child->StdoutText(), child->StderrText()};
}

}  // namespace pellith::test
