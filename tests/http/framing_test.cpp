// How the server frames requests, over real loopback connections: one row per framing, each
// answered as HTTP/1.1 tells a server to, with the refusals in the plain-text error form on a
// connection that then closes, and the accepted framings served with the connection kept.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "framing_rows.h"
#include "http/server.h"
#include "support/http_client.h"
#include "test_server.h"

namespace pellith::test {
namespace {

class Framing : public ::testing::TestWithParam<FramingRow> {
 protected:
  std::atomic<int> calls_{0};
  TestServer server_{EchoRoutes(calls_)};
};

TEST_P(Framing, AnsweredAsHttp11Says) {
  auto connected = HttpClient::Connect("127.0.0.1", server_.Port(), std::chrono::seconds(5));
  ASSERT_TRUE(connected) << connected.error().message;
  ExpectAnsweredAsHttp11Says(GetParam(), *connected, calls_);
}

INSTANTIATE_TEST_SUITE_P(Rows, Framing, ::testing::ValuesIn(FramingRows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellith::test
