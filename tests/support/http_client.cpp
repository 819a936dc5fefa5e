/*
 * Speaks HTTP/1.1 over one blocking connection, plain or TLS, for tests that need control of the
 * bytes sent and of when the connection ends. Connect or ConnectTls yields a client; Send writes
 * raw bytes, and Request pairs one Send with one ReadResponse. Fill appends what arrives to
 * buffer_, and ReadLine and ReadExactly take from its front, so bytes past one response stay there
 * for the next. WaitReadable and WaitForClose look at that buffer before they touch the socket.
 * Errors come back as results with a text, and a receive that runs into the socket's timeout is
 * one of them.
 */
#include "support/http_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/ascii.h"

namespace pellith::test {

namespace {

// 16 MiB, checked by ReadLine against what is buffered without a line end; it limits one line, not
// the header block as a whole.
constexpr std::size_t kMaxHeaderBytes = 16u << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whole-text unsigned number in the given base; nullopt on anything else.
std::optional<std::uint64_t> ParseNumber(std::string_view text, int base) {
  // Blanks around the number are accepted, but from_chars must then consume the whole rest: "1a"
  // is 26 in base 16 and nullopt in base 10, where parsing stops at the "a". A value beyond 64
  // bits sets ec and is nullopt too.
  text = Trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads errno when called, so it must run before any other call that can change errno.
std::string ErrnoText(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::string TlsText(std::string_view what) {
  // Takes the oldest entry of the thread's OpenSSL error queue and drops the others, since
  // SSL_get_error looks at that queue and leftovers would distort the next result.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  // An empty queue means the failure came from the socket, so errno supplies the text.
  return fmt::format("{}: {}", what, reason != nullptr ? reason : code != 0 ? "TLS error" : std::strerror(errno));
}

}  // namespace

// The first match wins, ignoring case. An absent header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

// Counts repeated headers, so a test can check that one was sent exactly once.
int HttpResponse::HeaderCount(std::string_view name) const {
  int n = 0;
  for (const auto& entry : headers) n += EqualsIgnoreCase(entry.first, name) ? 1 : 0;
  return n;
}

// Frees the session but not the socket: SSL_set_fd leaves the descriptor open, and Close() closes
// it.
void HttpClient::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

HttpClient::~HttpClient() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here. Unread bytes move along with the connection.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ssl_(std::move(other.ssl_)),
      hostHeader_(std::move(other.hostHeader_)),
      buffer_(std::move(other.buffer_)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    // The connection held so far must be closed before its descriptor is overwritten, or it would
    // leak.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    ssl_ = std::move(other.ssl_);
    hostHeader_ = std::move(other.hostHeader_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

// Tries the resolved addresses in order and keeps the first that connects; if none does, the last
// error is reported. The timeout is set on the connected socket, so it limits each later receive
// and send.
Result<HttpClient> HttpClient::Connect(std::string_view host, unsigned short port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string hostText(host);
  const std::string portText = std::to_string(port);
  if (int rc = ::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &found); rc != 0) {
    return Fail(fmt::format("lookup {}: {}", hostText, ::gai_strerror(rc)));
  }
  std::string lastError = "no address";
  HttpClient client;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = ErrnoText("socket");
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // The text is taken before close(), which may change errno.
      lastError = ErrnoText("connect");
      ::close(fd);
      continue;
    }
    client.fd_ = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (client.fd_ < 0) return Fail(fmt::format("connect {}:{}: {}", hostText, port, lastError));

  timeval tv{};
  // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(client.fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(client.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(client.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" and 8080 give
  // "[::1]:8080".
  client.hostHeader_ =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  return client;
}

Result<HttpClient> HttpClient::ConnectTls(std::string_view host, unsigned short port, const TlsClientOptions& tls,
                                          std::chrono::milliseconds timeout) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a server that has closed must fail the write,
  // not end the test program.
  static const bool kNoSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)kNoSigpipe;
  auto client = Connect(host, port, timeout);
  if (!client) return client;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return Fail(TlsText("tls context"));
  // The handshake fails unless the server's certificate chains to the CA file loaded below.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // A server's close without close_notify reads as the end of the stream, as over plain TCP.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_load_verify_locations(context.get(), tls.caFile.c_str(), nullptr) != 1) return Fail(TlsText("CA file"));
  if (tls.maxVersion != 0) {
    // Zero stands for the lowest version the library supports, so maxVersion alone decides what is
    // negotiated.
    SSL_CTX_set_min_proto_version(context.get(), 0);
    SSL_CTX_set_max_proto_version(context.get(), tls.maxVersion);
    // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0.
    if (tls.maxVersion < TLS1_2_VERSION) SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0");
  }
  // The session holds its own reference to the context, so the local one may be released on
  // return.
  client->ssl_.reset(SSL_new(context.get()));
  SSL* ssl = client->ssl_.get();
  if (ssl == nullptr) return Fail(TlsText("tls session"));
  const std::string hostText(host);
  SSL_set1_host(ssl, hostText.c_str());
  if (hostText.find_first_not_of("0123456789.") != std::string::npos) SSL_set_tlsext_host_name(ssl, hostText.c_str());
  SSL_set_fd(ssl, client->fd_);
  if (SSL_connect(ssl) != 1) return Fail(TlsText("tls handshake"));
  return client;
}

// Returns Ok only once every byte has been handed over; after a failure part of the text may
// already have gone out.
Status HttpClient::Send(std::string_view bytes) {
  if (fd_ < 0) return Fail("send: not connected");
  if (ssl_) {
    while (!bytes.empty()) {
      // SSL_write takes an int length, so one call is given at most 1 GiB and the loop sends the
      // rest.
      const int n =
          SSL_write(ssl_.get(), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30)));
      if (n <= 0) return Fail(TlsText("send"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer makes the call fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Does one successful read of up to 64 KiB and returns its size; 0 means the end of the stream,
// which callers must tell from an error.
Result<std::size_t> HttpClient::Fill() {
  if (fd_ < 0) return Fail("read: not connected");
  char chunk[64 * 1024];
  if (ssl_) {
    const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    const int error = SSL_get_error(ssl_.get(), n);
    // The server's close_notify, or its plain close, is the end of the stream.
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) return 0;
    if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fail("read: timed out");
    // On this blocking socket an expired receive timeout can also surface as a read to be retried.
    if (error == SSL_ERROR_WANT_READ) return Fail("read: timed out");
    return Fail(TlsText("read"));
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("read: timed out");
      return Fail(ErrnoText("read"));
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

// Returns the line without its CRLF. On failure the partial line stays in buffer_.
Result<std::string> HttpClient::ReadLine() {
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = buffer_.find("\r\n", searched);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (buffer_.size() > kMaxHeaderBytes) return Fail("read: line too long");
    // Steps back one byte because a CR may have arrived without its LF: with "HTTP/1.1 200 OK\r"
    // (16 bytes) buffered, the next search starts at 15, on the CR.
    searched = buffer_.empty() ? 0 : buffer_.size() - 1;
    auto got = Fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return Fail("read: connection closed mid-line");
  }
}

// Appends to out rather than replacing it, which lets chunks accumulate in one body. Nothing is
// taken from buffer_ until all n bytes are there.
Status HttpClient::ReadExactly(std::size_t n, std::string& out) {
  while (buffer_.size() < n) {
    auto got = Fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return Fail(fmt::format("read: connection closed with {} of {} bytes", buffer_.size(), n));
  }
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return Ok();
}

// Parses one response. The body's framing is chosen in a fixed order: none, chunked,
// Content-Length, then the end of the connection.
Result<HttpResponse> HttpClient::ReadResponse(bool headRequest) {
  HttpResponse response;
  auto statusLine = ReadLine();
  if (!statusLine) return std::unexpected(statusLine.error());
  {
    std::string_view line = *statusLine;
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return Fail(fmt::format("bad status line: {}", line));
    response.version = std::string(line.substr(0, sp1));
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the code is the 3 characters
    // from 9. Without a second space the code runs to the end and the reason stays empty.
    const std::string_view code = line.substr(sp1 + 1, sp2 == std::string_view::npos ? line.npos : sp2 - sp1 - 1);
    const auto status = ParseNumber(code, 10);
    if (code.size() != 3 || !status) return Fail(fmt::format("bad status line: {}", line));
    response.status = static_cast<int>(*status);
    if (sp2 != std::string_view::npos) response.reason = std::string(line.substr(sp2 + 1));
  }
  for (;;) {
    auto line = ReadLine();
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return Fail(fmt::format("bad header line: {}", *line));
    response.headers.emplace_back(std::string(Trim(std::string_view(*line).substr(0, colon))),
                                  std::string(Trim(std::string_view(*line).substr(colon + 1))));
  }

  // These carry no body even if they have a Content-Length, as a reply to HEAD may; reading on
  // would wait for bytes that never come. An interim 1xx is returned by itself, and the final
  // response takes another call.
  if (headRequest || response.status < 200 || response.status == 204 || response.status == 304) return response;

  if (EqualsIgnoreCase(response.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto sizeLine = ReadLine();
      if (!sizeLine) return std::unexpected(sizeLine.error());
      // Anything from a ";" on is a chunk extension and is cut off: "1a;x=1" announces 26 bytes.
      const auto size = ParseNumber(std::string_view(*sizeLine).substr(0, sizeLine->find(';')), 16);
      if (!size) return Fail(fmt::format("bad chunk size line: {}", *sizeLine));
      if (*size == 0) {
        for (;;) {  // trailers
          auto trailer = ReadLine();
          if (!trailer) return std::unexpected(trailer.error());
          // The empty line after the trailers must be consumed too, or the next response would
          // begin with it.
          if (trailer->empty()) return response;
        }
      }
      if (auto read = ReadExactly(*size, response.body); !read) return std::unexpected(read.error());
      // Takes the line end behind the chunk's data, so that the next ReadLine starts at a size
      // line.
      std::string crlf;
      if (auto read = ReadExactly(2, crlf); !read) return std::unexpected(read.error());
    }
  }
  if (response.HasHeader("Content-Length")) {
    const auto length = ParseNumber(response.Header("Content-Length"), 10);
    if (!length) return Fail(fmt::format("bad Content-Length: {}", response.Header("Content-Length")));
    if (auto read = ReadExactly(*length, response.body); !read) return std::unexpected(read.error());
    return response;
  }
  for (;;) {  // framed by the end of the connection
    auto got = Fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
  }
  response.body = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  return response;
}

// Content-Length is added only for a body that is not empty, and also when the caller's headers
// already hold one. Names and values are written as given, so a test can send unusual ones.
std::string HttpClient::FormatRequest(std::string_view method, std::string_view target, std::string_view body,
                                      const HeaderList& headers) const {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, hostHeader_);
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  if (!body.empty()) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text.append(body);
  return text;
}

// Earlier responses must have been read first, since ReadResponse takes whatever comes next on the
// connection.
Result<HttpResponse> HttpClient::Request(std::string_view method, std::string_view target, std::string_view body,
                                         const HeaderList& headers) {
  if (auto sent = Send(FormatRequest(method, target, body, headers)); !sent) return std::unexpected(sent.error());
  return ReadResponse(method == "HEAD");
}

// True means a read has something to report, be it data, the end or an error; false means the
// timeout passed or poll failed.
bool HttpClient::WaitReadable(std::chrono::milliseconds timeout) {
  if (!buffer_.empty() || fd_ < 0) return true;
  // Bytes OpenSSL has already decrypted no longer show up in poll().
  if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed each round, so interruptions and records without data do not extend the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
    // Clamped at zero, because a negative timeout would make poll() wait without limit.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (!ssl_) return true;
    // Whether the records that arrived hold application data: a peek that does not wait.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char byte = 0;
    // Peeking leaves the byte for the next read. Records such as TLS 1.3 session tickets make the
    // socket readable without holding any data; the peek then wants more input and the loop polls
    // again.
    const int n = SSL_peek(ssl_.get(), &byte, 1);
    const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
    ::fcntl(fd_, F_SETFL, flags);
    if (error != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      return true;  // data, or the end: either is for the reader
    }
  }
}

// Waits for the server to end the connection, up to the receive timeout, which gives false.
// Buffered or newly arrived data gives false as well.
bool HttpClient::WaitForClose() {
  if (!buffer_.empty() || fd_ < 0) return false;
  char byte = 0;
  if (ssl_) {
    // Cleared so that a zero after the read means a plain end of stream rather than a value from
    // an earlier call.
    errno = 0;
    const int n = SSL_read(ssl_.get(), &byte, 1);
    if (n > 0) {
      // The byte is put back for the next reader, so the check loses nothing of a response.
      buffer_.push_back(byte);
      return false;
    }
    const int error = SSL_get_error(ssl_.get(), n);
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) ||
           error == SSL_ERROR_SSL;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n == 0) return true;
    if (n > 0) {
      buffer_.push_back(byte);
      return false;
    }
    if (errno == EINTR) continue;
    // A reset counts as closed; a timeout or another error does not.
    return errno == ECONNRESET;
  }
}

// Ends only the sending side, so a response can still be read. Over TLS the close_notify has to go
// out before the socket's write side is shut.
void HttpClient::CloseWrite() {
  if (fd_ < 0) return;
  if (ssl_) SSL_shutdown(ssl_.get());
  ::shutdown(fd_, SHUT_WR);
}

void HttpClient::Close() {
  // The session goes first, while the descriptor it refers to is still open.
  ssl_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the client unconnected, which makes a second Close() harmless and lets Send and Fill
    // fail with a clear text.
    fd_ = -1;
  }
  buffer_.clear();
}

}  // namespace pellith::test
