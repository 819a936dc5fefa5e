/*
 * Points file descriptor 2 at a temporary file for the object's lifetime and reads that file back
 * as text, lines or log messages. The constructor saves the old descriptor and the destructor puts
 * it back; savedFd_ stays -1 when a step before the switch fails. Both switches flush the log and
 * stdio first, so pending output lands on the side where it was written.
 */
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "log/log.h"
#include "process.h"

namespace pellith::test {

namespace {

// "2025/08/26 23:35:03 "
bool HasLogPrefix(const std::string& line) {
  // Each 'd' stands for one digit and other characters must match exactly. The shape is 20
  // characters long, the length LogMessages cuts off.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    // The cast matters for UTF-8 text, whose bytes may be negative as char, which isdigit does not
    // allow.
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
  }
  return true;
}

}  // namespace

StderrCapture::StderrCapture() {
  dir_ = MakeTempDir("pellith-stderr-");
  if (dir_.empty()) return;
  path_ = dir_ + "/stderr";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Lines logged before the capture belong to the old standard error.
  log::Flush();
  std::fflush(stderr);
  savedFd_ = ::dup(STDERR_FILENO);
  if (savedFd_ >= 0) ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  if (savedFd_ >= 0) {
    log::Flush();
    std::fflush(stderr);
    ::dup2(savedFd_, STDERR_FILENO);
    ::close(savedFd_);
  }
  RemoveTempDir(dir_);
}

std::string StderrCapture::Text() const {
  // The log is written by its own thread; what was logged so far belongs in the text.
  log::Flush();
  return path_.empty() ? std::string() : ReadFileText(path_);
}

std::vector<std::string> StderrCapture::Lines() const {
  std::vector<std::string> out;
  const std::string all = Text();
  std::size_t from = 0;
  while (from < all.size()) {
    const auto nl = all.find('\n', from);
    // A last line without a newline is kept, while a final newline adds no empty entry: "a\nb" and
    // "a\nb\n" both give two lines.
    if (nl == std::string::npos) {
      out.push_back(all.substr(from));
      break;
    }
    out.push_back(all.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

std::vector<std::string> StderrCapture::LogMessages() const {
  std::vector<std::string> out;
  for (auto& line : Lines()) out.push_back(HasLogPrefix(line) ? line.substr(20) : "!! " + line);
  return out;
}

}  // namespace pellith::test
