#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pellith::test {

// Extra environment for a child: each entry sets a variable, or removes it when the value is nullopt.
// Everything else is inherited from the test process.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child process started with posix_spawn. Standard input reads /dev/null; standard output and
// standard error go to files in a private temporary directory, readable at any time. The destructor
// kills the child by its pid (SIGKILL) if it has not been reaped, reaps it and removes the files.
class ChildProcess {
 public:
  // argv[0] is the program: a path, or a name looked up on PATH. `stderrTo`, when given, is opened
  // for the child's standard error instead of the capture file (a FIFO of the test, say; its reader
  // must be open already); StderrText() then reads nothing.
  static Result<ChildProcess> Spawn(const std::vector<std::string>& argv, const EnvChanges& env = {},
                                    const std::string& stderrTo = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }

  // Sends a signal to the child; false when it has already been reaped or kill() fails.
  bool Signal(int signo);

  // Waits up to `timeout` for the child to end. The exit status when it exited, 128 + the signal
  // number when a signal ended it; nullopt when it is still running after the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // True while the child has not ended (reaps it if it just did).
  bool Running();

  std::string StdoutText() const;
  std::string StderrText() const;

  // Polls the captured output until it contains `needle`, for at most `timeout`. Returns as soon as
  // the child has ended and the text is still missing.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);

  const std::string& StdoutPath() const { return stdoutPath_; }
  const std::string& StderrPath() const { return stderrPath_; }

 private:
  ChildProcess() = default;
  bool WaitForText(const std::string& path, std::string_view needle, std::chrono::milliseconds timeout);
  bool Reap(bool block);
  void Release();

  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::string dir_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (bound to port 0 and released).
std::uint16_t FreeLoopbackPort();

// True when a TCP connection to 127.0.0.1:port is accepted.
bool LoopbackPortAccepts(std::uint16_t port);

// Whole contents of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

// A fresh private directory under $TMPDIR (or /tmp), named from `prefix`; empty on failure.
std::string MakeTempDir(std::string_view prefix);
// Removes a directory made by MakeTempDir and the plain files in it.
void RemoveTempDir(const std::string& dir);

}  // namespace pellith::test
