#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace pellith::test {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

struct Pair {
  int client = -1;
  int upstream = -1;
};

}  // namespace

Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(std::uint16_t upstreamPort) {
  auto listener = LoopbackListener::Open("proxy");
  PELLITH_RETURN_IF_ERROR(listener);
  auto proxy = std::make_unique<TcpProxy>(Key{}, std::move(*listener), upstreamPort);
  proxy->thread_ = std::thread([p = proxy.get()] { p->Run(); });
  return proxy;
}

TcpProxy::~TcpProxy() {
  if (thread_.joinable()) {
    listener_.Wake();
    thread_.join();
  }
}

void TcpProxy::Run() {
  std::vector<Pair> pairs;
  std::vector<char> buffer(64 * 1024);
  auto closePair = [](Pair& p) {
    ::close(p.client);
    ::close(p.upstream);
    // The value -1 marks the pair as closed; it stops the side loop below and selects the pair for
    // erase_if.
    p.client = p.upstream = -1;
  };
  while (true) {
    std::vector<pollfd> fds;
    // Slots 0 and 1 are the wake and listening sockets; pair i has its client at 2 + 2i and its
    // upstream at 3 + 2i, so pair 3 uses 8 and 9.
    fds.push_back({listener_.WakeFd(), POLLIN, 0});
    fds.push_back({listener_.Fd(), POLLIN, 0});
    for (const auto& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.upstream, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int upstream = -1;
        if (open_.load()) {
          upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const sockaddr_in addr = Loopback(upstreamPort_);
          if (upstream >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(upstream);
            upstream = -1;
          }
        }
        if (upstream < 0) {
          ::close(client);
        } else {
          pairs.push_back({client, upstream});
        }
      }
    }
    // Relay what is readable; a side that ended (or failed) ends its pair.
    for (std::size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      // The loop bound skips a pair accepted in this pass, which has no poll entry yet: with one
      // older pair fds holds 4 entries, and i = 1 would need index 5.
      Pair& p = pairs[i];
      for (int side = 0; side < 2 && p.client >= 0; ++side) {
        const pollfd& pf = fds[2 + 2 * i + side];
        if (pf.revents == 0) continue;
        const int from = side == 0 ? p.client : p.upstream;
        const int to = side == 0 ? p.upstream : p.client;
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        // The test of n comes first, so a negative result never becomes a length.
        if (n <= 0 || !SendAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) closePair(p);
      }
    }
    // Closed pairs are removed only after the loop, because erasing earlier would shift the
    // indexes away from their poll slots.
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
  }
  for (auto& p : pairs) closePair(p);
}

}  // namespace pellith::test
