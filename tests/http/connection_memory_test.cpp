// What a keep-alive connection keeps after one large request: its per-request containers go back
// to a small size, so an idle connection holds about 64 KiB whatever came before. Measured as the
// growth of the process's heap in use (glibc's count; builds whose allocator does not keep it, as
// under the sanitizers, skip the test).

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/server.h"
#include "support/loopback_listener.h"
#include "test_server.h"

namespace pellith::test {
namespace {

std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A plain socket, so that the test's own buffers stay small whatever the server answers.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) { return SendAll(fd_, bytes); }

  // Reads and drops everything up to and with `end`.
  bool SkipUntil(std::string_view end) {
    std::string tail;
    char chunk[16 << 10];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      tail.append(chunk, static_cast<std::size_t>(n));
      if (tail.find(end) != std::string::npos) return true;
      if (tail.size() > end.size()) tail.erase(0, tail.size() - end.size());
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

http::Router Routes() {
  http::Router router;
  router.Handle("/echo",
                [](const http::Request& r) { return http::Response{.status = 200, .headers = {}, .body = r.body}; });
  router.Handle(
      "/small",
      [](const http::Request&) { return http::Response{.status = 200, .headers = {}, .body = "small-answer"}; },
      http::Dispatch::kInline);
  return router;
}

struct LargeRequest {
  const char* name;
  std::string wire;
};

std::vector<LargeRequest> LargeRequests() {
  std::vector<LargeRequest> out;
  // A 301 whose Location is the 1 MB path.
  out.push_back({"long_target", "GET //" + std::string(1000000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n"});
  // Texts kept in place for the next request: a field value, the method (a 404).
  out.push_back({"long_host_value", "GET /echo HTTP/1.1\r\nHost: " + std::string(1000000, 'h') + "\r\n\r\n"});
  out.push_back({"long_method", std::string(1000000, 'M') + " /echo HTTP/1.1\r\nHost: t\r\n\r\n"});
  std::string fields = "GET /echo HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 990; ++i) fields += "F: " + std::string(1000, 'v') + "\r\n";
  out.push_back({"a_thousand_large_fields", fields + "\r\n"});
  const std::string body(1u << 20, 'b');
  out.push_back({"body_at_the_limit_echoed", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body});
  std::string trailers;
  for (int i = 0; i < 500; ++i) trailers += "T: " + std::string(1000, 't') + "\r\n";
  out.push_back(
      {"chunked_body_with_trailers", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" +
                                         std::string(0x80000, 'c') + "\r\n0\r\n" + trailers + "\r\n"});
  return out;
}

class ConnectionMemory : public ::testing::TestWithParam<LargeRequest> {};

TEST_P(ConnectionMemory, IdleConnectionKeepsLittleAfterALargeRequest) {
  if (HeapInUse() == 0) GTEST_SKIP() << "this build's allocator does not count the heap in use";
  TestServer server(Routes());
  const std::string small = "GET /small HTTP/1.1\r\nHost: t\r\n\r\n";
  RawConnection connection(server.Port());
  ASSERT_TRUE(connection.Connected());
  // The connection as it is between ordinary requests.
  ASSERT_TRUE(connection.Send(small));
  ASSERT_TRUE(connection.SkipUntil("small-answer"));
  const std::size_t before = HeapInUse();

  // The small request after the large one is answered only once the server has finished with the
  // large one.
  {
    const std::string wire = GetParam().wire + small;
    ASSERT_TRUE(connection.Send(wire));
  }
  ASSERT_TRUE(connection.SkipUntil("small-answer"));
  const std::size_t after = HeapInUse();
  EXPECT_LT(after > before ? after - before : 0, std::size_t{64} << 10)
      << "heap in use before " << before << ", after " << after;
}

INSTANTIATE_TEST_SUITE_P(Requests, ConnectionMemory, ::testing::ValuesIn(LargeRequests()),
                         [](const auto& info) { return std::string(info.param.name); });

void PrintTo(const LargeRequest& r, std::ostream* os) { *os << r.name; }

}  // namespace
}  // namespace pellith::test
