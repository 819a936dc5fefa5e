/*
 * Opens a listening socket on the IPv4 loopback address together with a wake pipe, and hands both
 * out as one move-only owner. Open fills the object step by step, so when a later step fails the
 * destructor closes what the earlier ones opened. A thread serving the socket can wait on the
 * pipe's read end as well, which Wake makes readable. SendAll stands apart from the class and
 * writes a whole buffer to a connected socket.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace pellith::test {

Result<LoopbackListener> LoopbackListener::Open(std::string_view what, int receiveBufferBytes) {
  LoopbackListener listener;
  // Reads errno when called, so it has to run straight after the step that failed.
  const auto failed = [&](const char* step) {
    return Fail(std::string(what) + " " + step + ": " + std::strerror(errno));
  };
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd_ < 0) return failed("socket");
  // The size has to be set before listen() for accepted connections to get it; a refusal is
  // ignored and leaves the system's default.
  if (receiveBufferBytes > 0) {
    (void)::setsockopt(listener.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The zeroed address asks for port 0, so the kernel chooses one; getsockname then overwrites
  // addr with the port it chose.
  if (::bind(listener.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener.fd_, 16) != 0 ||
      ::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return failed("listen");
  }
  listener.port_ = ntohs(addr.sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return failed("pipe");
  listener.wakeRead_ = wake[0];
  listener.wakeWrite_ = wake[1];
  return listener;
}

// The source is left with -1 in each descriptor, which its destructor skips, so nothing is closed
// twice.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wakeRead_(std::exchange(other.wakeRead_, -1)),
      wakeWrite_(std::exchange(other.wakeWrite_, -1)),
      port_(other.port_) {}

LoopbackListener::~LoopbackListener() {
  for (int fd : {fd_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

void LoopbackListener::Wake() const {
  // The byte's value carries nothing. While it stays unread the read end stays readable, so a wake
  // sent before the other thread starts to poll is not lost.
  const char stop = 's';
  (void)!::write(wakeWrite_, &stop, 1);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short send is normal: with 10 bytes left and n = 4, the next round sends the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace pellith::test
