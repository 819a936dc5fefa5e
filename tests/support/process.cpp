/*
 * Runs a program as a child of the test process, with its output sent to files in a private
 * temporary directory, and offers small helpers for loopback ports, files and temporary
 * directories. Spawning creates the directory first, then describes the child's descriptors,
 * signals and environment, and starts it last. From then on the pid and the recorded exit code are
 * the shared state: waiting, polling and cleanup all go through one reaping step, which collects
 * the exit status once. Text waits read the output files again and again until the text appears,
 * the child ends or time runs out.
 */
#include "process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// POSIX has the program declare this variable itself.
extern char** environ;

namespace pellith::test {

namespace {

// Pause between two checks in the wait loops, so a wait can overrun its timeout by about this
// much.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The error number is a parameter because the posix_spawn family returns it instead of setting
// errno.
std::string ErrnoText(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The test process's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  // Keyed by name, so a change replaces the inherited entry instead of adding a second one.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Only the first '=' separates: "A=b=c" is name "A" with value "b=c". Entries without '=' are
    // dropped.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // A change with a value sets the variable, even to empty text; one without a value removes it
  // from the child's environment.
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Ties the C object's destroy call to scope, so every early return in Spawn releases it. Destroy
// runs only after a successful init, and copying is barred because two owners would destroy it
// twice.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &fa_; }
  bool Ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

// Same ownership scheme as FileActions, for the spawn attributes.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* Get() { return &attr_; }
  bool Ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

}  // namespace

// Each failure returns while pid_ is still unset, so the destructor of `child` signals nothing and
// just removes the directory.
Result<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv, const EnvChanges& env,
                                         const std::string& stderrTo) {
  if (argv.empty()) return Fail("spawn: empty argv");
  ChildProcess child;
  child.dir_ = MakeTempDir("pellith-child-");
  if (child.dir_.empty()) return Fail(ErrnoText("mkdtemp", errno));
  child.stdoutPath_ = child.dir_ + "/stdout";
  child.stderrPath_ = child.dir_ + "/stderr";

  FileActions actions;
  SpawnAttr attr;
  if (!actions.Ok() || !attr.Ok()) return Fail("spawn: cannot initialise posix_spawn attributes");
  // The rc chain stops at the first failure and keeps its error number for the single check after
  // the setup.
  int rc = posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, child.stdoutPath_.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (rc == 0 && !stderrTo.empty()) {
    // Opened without O_CREAT, so the file must already exist. The child's own stderr file is not
    // created in this case, and StderrText() then reads as empty.
    rc = posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, stderrTo.c_str(), O_WRONLY, 0);
  } else if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, child.stderrPath_.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Sockets and files of the test process (bus connections, listeners) must not live on in the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);

  // The child starts with no blocked signals and default dispositions, whatever the test arranged.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so a test that ignores SIGPIPE would otherwise
  // pass that on to the child.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.Get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.Get(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return Fail(ErrnoText("posix_spawn setup", rc));

  std::vector<char*> args;
  // The pointers borrow from argv, as those below borrow from envTexts; both must outlive the
  // spawn call. Each array ends with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> envTexts = ChildEnvironment(env);
  std::vector<char*> envp;
  for (const auto& e : envTexts) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, args[0], actions.Get(), attr.Get(), args.data(), envp.data());
  if (rc != 0) return Fail(ErrnoText("posix_spawn " + argv[0], rc));
  child.pid_ = pid;
  return child;
}

// Leaves the source without pid or directory, so its destructor neither kills the child nor
// deletes files that now belong to this object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exitCode_(std::exchange(other.exitCode_, std::nullopt)),
      dir_(std::exchange(other.dir_, {})),
      stdoutPath_(std::move(other.stdoutPath_)),
      stderrPath_(std::move(other.stderrPath_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child and directory held so far must go first; overwriting the fields would leave a
    // running process and its files behind.
    Release();
    pid_ = std::exchange(other.pid_, -1);
    exitCode_ = std::exchange(other.exitCode_, std::nullopt);
    dir_ = std::exchange(other.dir_, {});
    stdoutPath_ = std::move(other.stdoutPath_);
    stderrPath_ = std::move(other.stderrPath_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
  // Once the status has been collected the kernel may give the pid to another process, so a
  // recorded exit code rules out the kill. SIGKILL cannot be caught or blocked, hence the blocking
  // reap ends and leaves no zombie.
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  pid_ = -1;
  if (!dir_.empty()) RemoveTempDir(dir_);
  dir_.clear();
}

// True means there is nothing left to wait for: no child, one already reaped, or one reaped now.
// With `block` false it returns at once, and false means the child is still there.
bool ChildProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  if (exitCode_) return true;
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    if (WIFEXITED(status)) {
      exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // Shell convention: death by SIGKILL (9) is recorded as 137. A program that itself exits
      // with 137 looks the same.
      exitCode_ = 128 + WTERMSIG(status);
    } else {
      return false;  // stopped or continued: still there
    }
    return true;
  }
  if (r < 0) {
    exitCode_ = -1;  // not our child any more; nothing left to wait for
    return true;
  }
  return false;
}

bool ChildProcess::Signal(int signo) {
  // An exited child that is not yet reaped still holds its pid, so the signal cannot reach a
  // stranger, but a true result does not prove that the child is still running.
  if (pid_ <= 0 || exitCode_) return false;
  return ::kill(pid_, signo) == 0;
}

// Checks before looking at the clock, so a zero timeout still polls once. On timeout the result is
// nullopt and the child is left running; an object without a child also gives nullopt, at once.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (Reap(false)) return exitCode_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Not a pure query: it reaps a child that has ended and stores its exit code.
bool ChildProcess::Running() { return !Reap(false); }

std::string ChildProcess::StdoutText() const { return ReadFileText(stdoutPath_); }
std::string ChildProcess::StderrText() const { return ReadFileText(stderrPath_); }

bool ChildProcess::WaitForText(const std::string& path, std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ReadFileText(path).find(needle) != std::string::npos) return true;
    // The child may have written the text and exited between the read above and this check, so the
    // file is read once more before giving up.
    if (!Running()) return ReadFileText(path).find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ChildProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForText(stdoutPath_, needle, timeout);
}

bool ChildProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForText(stderrPath_, needle, timeout);
}

// Binding to port 0 lets the kernel choose a free port. It is released again before returning, so
// another process can take it first and callers must be ready to retry. Returns 0 on failure.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  std::uint16_t port = 0;
  socklen_t len = sizeof(addr);
  // getsockname overwrites addr with the port the kernel assigned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// True shows only that something is listening: the kernel completes the connection before the
// server accepts it, so the server may not answer requests yet.
bool LoopbackPortAccepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int rc = -1;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

// A file that cannot be opened gives empty text, just like an empty file, so pollers may call this
// before the file exists.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// With TMPDIR unset or empty, the prefix "run-" gives the pattern "/tmp/run-XXXXXX". Returns empty
// text on failure; otherwise the caller owns the directory.
std::string MakeTempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/";
  pattern.append(prefix);
  pattern.append("XXXXXX");
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {};
  return std::string(buf.data());
}

// Handles a flat directory only: unlink does not remove subdirectories, and rmdir then leaves the
// directory in place. Errors are not reported.
void RemoveTempDir(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      ::unlink((dir + "/" + std::string(name)).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace pellith::test
