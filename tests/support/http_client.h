#pragma once

// A deliberately plain HTTP/1.x client over a blocking socket, for tests that need to see exactly
// what goes over the wire: raw bytes out, one parsed response in, keep-alive reuse.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

struct ssl_st;

namespace pellith::test {

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // de-chunked when sent chunked

  // First value of the header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // How many times the header occurs.
  int HeaderCount(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a client speaks TLS: the CA file its server's certificate must chain to (and name 127.0.0.1 or
// localhost), and the newest protocol version it offers (an OpenSSL constant such as
// TLS1_1_VERSION; 0: any). A client capped below TLS 1.2 allows the old ciphers too, so that only
// the server can refuse it.
struct TlsClientOptions {
  std::string caFile;
  int maxVersion = 0;
};

class HttpClient {
 public:
  HttpClient() = default;
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects to host (an IPv4/IPv6 literal or a name) and port. Every read and write gives up
  // after `timeout`, so a server that never answers fails the test instead of hanging it.
  static Result<HttpClient> Connect(std::string_view host, unsigned short port,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The same, then a TLS handshake over the connection: every byte after it goes through TLS.
  static Result<HttpClient> ConnectTls(std::string_view host, unsigned short port, const TlsClientOptions& tls,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sends bytes exactly as given.
  Status Send(std::string_view bytes);

  // Reads one complete response (an interim 1xx one included). The body is framed by
  // Content-Length, chunked encoding, or the connection's end; `headRequest` says it has none.
  Result<HttpResponse> ReadResponse(bool headRequest = false);

  // Sends one HTTP/1.1 request with a Host header, the given headers and, when `body` is not
  // empty, a Content-Length; then reads its response.
  Result<HttpResponse> Request(std::string_view method, std::string_view target, std::string_view body = {},
                               const HeaderList& headers = {});

  // The request text that Request() sends.
  std::string FormatRequest(std::string_view method, std::string_view target, std::string_view body = {},
                            const HeaderList& headers = {}) const;

  // True once bytes of a response (or the peer's close) can be read without waiting, within
  // `timeout`. Over TLS only application data counts, not the records that carry none (session
  // tickets).
  bool WaitReadable(std::chrono::milliseconds timeout);

  // True when the peer has closed (end of stream or reset) with no further bytes pending; false when
  // more bytes arrive or the timeout passes first.
  bool WaitForClose();

  // Closes the socket at once.
  void Close();
  // Ends the sending side only (close_notify over TLS, then FIN), as a client that has said all it will.
  void CloseWrite();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  // Reads more bytes into buffer_; 0 at end of stream.
  Result<std::size_t> Fill();
  Result<std::string> ReadLine();
  Status ReadExactly(std::size_t n, std::string& out);

  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };

  int fd_ = -1;
  std::unique_ptr<ssl_st, SslFree> ssl_;  // set over TLS
  std::string hostHeader_;
  std::string buffer_;  // received, not yet consumed
};

}  // namespace pellith::test
