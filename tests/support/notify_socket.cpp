/*
 * Binds a Unix datagram socket and hands out what arrives on it, one datagram per receive. The
 * descriptor and the temporary directory have one owner at a time: a move leaves -1 and an empty
 * dir_ behind, the values Release() skips. Open() relies on the same cleanup when it fails
 * halfway.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <utility>

#include "support/process.h"

namespace pellith::test {

Result<NotifySocket> NotifySocket::Open(bool abstract) {
  NotifySocket s;
  s.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (abstract) {
    s.address_ = "@pellith-test-notify-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
    std::memcpy(address.sun_path, s.address_.data(), s.address_.size());
    // The '@' stands for the NUL byte that marks an abstract name; address_ keeps the '@' for the
    // child.
    address.sun_path[0] = '\0';
    // Every byte within the length belongs to an abstract name, so no terminator is counted here,
    // unlike for the path below.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.address_.size());
  } else {
    s.dir_ = MakeTempDir("pellith-notify-");
    if (s.dir_.empty()) return Fail("cannot make a temporary directory");
    s.address_ = s.dir_ + "/notify";
    std::memcpy(address.sun_path, s.address_.c_str(), s.address_.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.address_.size() + 1);
  }
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return Fail(std::string("bind: ") + std::strerror(errno));
  }
  return s;
}

// dir_ is exchanged, not just moved, because a moved-from string need not be empty and the old
// object would then remove a directory still in use.
NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::exchange(other.dir_, {})), address_(std::move(other.address_)) {}

namespace {

// Closing a bound socket leaves its file behind, hence the unlink; an abstract name has no file.
void Release(int fd, const std::string& dir, const std::string& address) {
  if (fd >= 0) ::close(fd);
  if (!dir.empty()) {
    ::unlink(address.c_str());
    RemoveTempDir(dir);
  }
}

}  // namespace

NotifySocket& NotifySocket::operator=(NotifySocket&& other) noexcept {
  if (this != &other) {
    Release(fd_, dir_, address_);
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::exchange(other.dir_, {});
    address_ = std::move(other.address_);
  }
  return *this;
}

NotifySocket::~NotifySocket() { Release(fd_, dir_, address_); }

std::optional<std::string> NotifySocket::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool NotifySocket::WaitFor(const std::string& message, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Dropped messages use up the same deadline: of 1000 ms, one arriving after 300 leaves 700. A
    // negative rest must not reach poll(), which would wait forever.
    if (left.count() <= 0) return false;
    const auto next = Next(left);
    if (!next) return false;
    if (*next == message) return true;
  }
}

}  // namespace pellith::test
