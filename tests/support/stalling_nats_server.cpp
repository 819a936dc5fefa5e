#include "stalling_nats_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace pellith::test {

namespace {

// How long a connecting client may take to send its CONNECT and PING.
constexpr int kHandshakeTimeoutMs = 5000;

// Reads until the client's first PING has arrived; false when it ends, fails or takes too long.
bool ReadUpToPing(int fd) {
  std::string received;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  // The search covers everything received so far, so a PING split over two reads, "PI" and then
  // "NG\r\n", is still found.
  while (received.find("PING\r\n") == std::string::npos) {
    // The time left is worked out again on each pass, so a client that trickles bytes cannot
    // stretch the 5 s total.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<StallingNatsServer>> StallingNatsServer::Start(Options options) {
  // Accepted sockets inherit the buffer size, and the window the client is offered follows from it.
  auto listener = LoopbackListener::Open("stalling server", options.receiveBufferBytes);
  PELLITH_RETURN_IF_ERROR(listener);
  auto server = std::make_unique<StallingNatsServer>(Key{}, std::move(*listener));
  server->thread_ = std::thread([s = server.get()] { s->Run(); });
  return server;
}

StallingNatsServer::~StallingNatsServer() {
  if (thread_.joinable()) {
    listener_.Wake();
    thread_.join();
  }
}

std::string StallingNatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(listener_.Port()); }

bool StallingNatsServer::WaitForHandshakes(int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is tested before the deadline, so a zero timeout still succeeds when enough
  // handshakes are done.
  while (handshakes_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void StallingNatsServer::Run() {
  const std::string info = R"(INFO {"server_id":"stalling","server_name":"stalling","version":"2.9.10",)"
                           R"("proto":1,"host":"127.0.0.1","port":)" +
                           std::to_string(listener_.Port()) + R"(,"headers":true,"max_payload":1048576})" + "\r\n";
  std::vector<int> held;
  while (true) {
    pollfd fds[2] = {{listener_.WakeFd(), POLLIN, 0}, {listener_.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake descriptor is looked at before the listener, so a stop request wins over a waiting
    // client.
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The order is the protocol's: the client answers INFO with CONNECT and PING, and only then is
    // PONG due. This runs on the accepting thread, so a silent client delays the next one by up to
    // 5 s.
    if (SendAll(client, info) && ReadUpToPing(client) && SendAll(client, "PONG\r\n")) {
      held.push_back(client);  // from here on nothing is read
      handshakes_.fetch_add(1);
    } else {
      ::close(client);
    }
  }
  for (int fd : held) ::close(fd);
}

}  // namespace pellith::test
