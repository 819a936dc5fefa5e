#pragma once

#include <string>
#include <vector>

namespace pellith::test {

// Sends everything written to file descriptor 2 (the process-wide log included) to a temporary file
// while it lives, and restores the previous standard error when destroyed.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  bool Ok() const { return savedFd_ >= 0; }
  // Everything captured so far.
  std::string Text() const;
  // The captured lines without their trailing newline.
  std::vector<std::string> Lines() const;
  // The captured log lines with the "YYYY/MM/DD HH:MM:SS " prefix removed; a line without that exact
  // prefix is kept whole behind "!! " so a test comparing messages sees it as a mismatch.
  std::vector<std::string> LogMessages() const;

 private:
  std::string dir_;
  std::string path_;
  int savedFd_ = -1;
};

}  // namespace pellith::test
