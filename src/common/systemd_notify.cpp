/*
 * Turns the service manager's environment variables into a notifier that owns one unconnected
 * datagram socket and the address to send to. FromEnvironment checks the name, builds the address,
 * then opens the socket; with no name it returns a notifier without a socket. Notify only reads
 * that state, passing the stored address with each message.
 */
#include "common/systemd_notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/whole_number.h"

namespace pellith {

// The datagram socket and the manager's address, kept for the process's life.
struct SystemdNotifier::Socket {
  Socket(int f, const sockaddr_un& a, socklen_t l) : fd(f), address(a), length(l) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd;
  sockaddr_un address;
  socklen_t length;
};

SystemdNotifier::SystemdNotifier(std::unique_ptr<Socket> socket, std::chrono::microseconds watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {}
// Defaulted here because unique_ptr can destroy a Socket only where that type is complete.
SystemdNotifier::SystemdNotifier(SystemdNotifier&&) noexcept = default;
SystemdNotifier& SystemdNotifier::operator=(SystemdNotifier&&) noexcept = default;
SystemdNotifier::~SystemdNotifier() = default;

Result<SystemdNotifier> SystemdNotifier::FromEnvironment(const Environment& env) {
  auto get = [&](const char* name) -> std::string_view {
    const char* value = env ? env(name) : std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
  };
  const std::string_view path = get("NOTIFY_SOCKET");
  if (path.empty()) return SystemdNotifier(nullptr, std::chrono::microseconds(0));

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name as long as sun_path is refused too, which leaves room for a path's terminating NUL.
  if ((path.front() != '/' && path.front() != '@') || path.size() >= sizeof(address.sun_path)) {
    return Fail(fmt::format("NOTIFY_SOCKET \"{}\" is neither an absolute path nor an abstract name that fits", path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path.front() == '@') address.sun_path[0] = '\0';  // the abstract namespace: no terminating NUL counted
  // Abstract names are matched by their exact length, so a counted NUL would name another socket:
  // "@ab" adds 3 to the offset, "/ab" adds 4.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("cannot make the NOTIFY_SOCKET socket: {}", std::strerror(errno)));
  auto socket = std::make_unique<Socket>(fd, address, length);

  std::chrono::microseconds watchdog{0};
  const std::optional<std::uint64_t> usec = ParseWholeNumber<std::uint64_t>(get("WATCHDOG_USEC"));
  const std::string_view pid = get("WATCHDOG_PID");
  // A pid that does not parse gives nullopt, which equals no number, so the watchdog stays off.
  const bool forThisProcess =
      pid.empty() || ParseWholeNumber<std::uint64_t>(pid) == static_cast<std::uint64_t>(getpid());
  if (usec && *usec > 0 && forThisProcess) watchdog = std::chrono::microseconds(*usec);
  return SystemdNotifier(std::move(socket), watchdog);
}

Status SystemdNotifier::Notify(std::string_view state) const {
  // A moved-from notifier has no socket either, so it also succeeds without sending.
  if (!socket_) return Ok();
  ssize_t sent = 0;
  do {
    sent = ::sendto(socket_->fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&socket_->address), socket_->length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(fmt::format("cannot notify the service manager: {}", std::strerror(errno)));
  return Ok();
}

}  // namespace pellith
