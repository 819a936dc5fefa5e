// The response head and the HTTP layer's own error answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response_head.h"

namespace pellith::http {
namespace {

// The head is compared as one whole string, so the order of headers and any extra or missing line
// counts.
TEST(ResponseHead, HeadersInOrderWithServerFraming) {
  Response r;
  r.status = 200;
  // The handler's own Content-Length and Transfer-Encoding must not reach the wire, since framing
  // follows from the body: "{}\n" is 3 bytes, so 3 is announced and not 999.
  r.headers = {{"Content-Type", "application/json"},
               {"Content-Length", "999"},
               {"X-A", "1"},
               {"Transfer-Encoding", "chunked"},
               {"X-B", "2"}};
  r.body = "{}\n";
  std::string head;
  // The result says whether a body is to follow the head. HTTP/1.1 connections persist by default,
  // so keep-alive adds no Connection header here.
  EXPECT_TRUE(WriteResponseHead(head, r, {.version = 11, .keepAlive = true, .headOnly = false}));
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 3\r\n\r\n");

  // HEAD: same length announced, no body.
  EXPECT_FALSE(WriteResponseHead(head, r, {.version = 11, .keepAlive = false, .headOnly = true}));
  EXPECT_NE(head.find("Content-Length: 3\r\nConnection: close\r\n\r\n"), std::string::npos);

  // HTTP/1.0 closes by default, so here keep-alive has to be announced. The match at position 0
  // also shows that the reused string is overwritten, not appended to.
  EXPECT_TRUE(WriteResponseHead(head, r, {.version = 10, .keepAlive = true, .headOnly = false}));
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos);
}

TEST(ResponseHead, ReasonPhrasesAndBodylessStatuses) {
  Response r;
  std::string head;
  for (const auto& [status, line] : std::vector<std::pair<int, std::string>>{
           {301, "HTTP/1.1 301 Moved Permanently\r\n"},
           {404, "HTTP/1.1 404 Not Found\r\n"},
           {405, "HTTP/1.1 405 Method Not Allowed\r\n"},
           {500, "HTTP/1.1 500 Internal Server Error\r\n"},
           {503, "HTTP/1.1 503 Service Unavailable\r\n"},
       }) {
    r.status = status;
    WriteResponseHead(head, r, {});
    EXPECT_EQ(head.rfind(line, 0), 0u) << head;
    // An empty body still gets an explicit length, so a keep-alive client knows that the answer
    // ends with the head.
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
  }
  // A 204 carries no content: even with a body set, the call returns false and announces no
  // length.
  r.status = 204;
  r.body = "ignored";
  EXPECT_FALSE(WriteResponseHead(head, r, {}));
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
}

TEST(ConnectionError, PlainTextAndClose) {
  std::string out;
  // Unlike WriteResponseHead, this writes the body too. "400 Bad Request" without a newline is 15
  // bytes, the announced length.
  WriteConnectionError(out, 400, 11);
  EXPECT_EQ(out,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 15\r\n\r\n400 Bad Request");
}

}  // namespace
}  // namespace pellith::http
