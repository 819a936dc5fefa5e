#pragma once

#include <string>
#include <vector>

namespace pellith::test {

// How one run of a tool's binary ended.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `binary` with `args` to its end (at most a minute), failing the test when it cannot.
ToolRun RunTool(const std::string& binary, std::vector<std::string> args);

}  // namespace pellith::test
