#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer_counts.h"
#include "http/io_loops.h"
#include "http/memory_trim.h"
#include "http/message.h"
#include "http/request_parser.h"
#include "http/resolve.h"
#include "http/response_head.h"
#include "http/router.h"

namespace pellith::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The most one read asks the socket for.
inline constexpr std::size_t kReadChunk = 64u << 10;
// After the server decides to close, it keeps reading (and discarding) this much so that unread
// client bytes do not turn the close into a reset that destroys the final response in flight.
inline constexpr std::size_t kDrainLimit = 256u << 10;
inline constexpr std::size_t kDrainChunk = 16u << 10;
// What each per-request container of a connection may keep for the next request; more is given
// back after the request that needed it, so that an idle connection holds about 64 KiB at most
// (16 + 16 + 8 + 8 + 4 + 4 + 4 x 1 KiB) whatever came before. Typical requests stay well within
// these, so they allocate nothing again.
inline constexpr std::size_t kKeepReadBuffer = 16u << 10;
inline constexpr std::size_t kKeepRequestBody = 16u << 10;
inline constexpr std::size_t kKeepResponseBody = 8u << 10;
inline constexpr std::size_t kKeepRequestHeaders = 8u << 10;  // the list and its texts
inline constexpr std::size_t kKeepResponseHeaders = 4u << 10;
inline constexpr std::size_t kKeepResponseHead = 4u << 10;
inline constexpr std::size_t kKeepText = 1u << 10;  // method, target, path, query
// Freed at once, this much is worth giving back to the system (see memory_trim.h).
inline constexpr std::size_t kLargeRelease = 256u << 10;
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Heap bytes a container holds beyond its own object.
inline std::size_t HeapBytes(const std::string& text) {
  static const std::size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? text.capacity() + 1 : 0;
}

inline std::size_t HeapBytes(const std::vector<Header>& headers) {
  std::size_t bytes = headers.capacity() * sizeof(Header);
  for (const Header& h : headers) bytes += HeapBytes(h.name) + HeapBytes(h.value);
  return bytes;
}

// Frees what `container` holds when that is more than `keep`; returns the bytes freed.
template <typename Container>
std::size_t Release(Container& container, std::size_t keep) {
  const std::size_t held = HeapBytes(container);
  if (held <= keep) return 0;
  Container().swap(container);
  return held;
}

// What both kinds of connection do with their socket: read and parse one request at a time, write
// the answer, and close. `Derived` decides what a parsed request leads to (OnRequest) and may add to
// the close (OnClose). One request is in progress at a time, so pipelined requests are answered in
// order. Requests are read and parsed on the connection's I/O thread; an answer is written by
// whichever thread made it (a worker, for handlers of the pool), which also starts the next read.
// That thread is then the only one using the connection: the I/O thread has no operation of it
// pending until the thread starts one, after which the thread leaves the connection alone.
template <class Derived>
class Connection : public std::enable_shared_from_this<Derived> {
 public:
  Connection(Socket socket, RequestLimits limits, AnswerCounts& answers)
      : socket_(std::move(socket)), limits_(limits), answers_(answers) {
    // Writes from the thread that has the answer must never wait for the client; asynchronous
    // operations work the same in this mode.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~Connection() {
    if (const std::size_t held = HeldBytes(); held >= kLargeRelease) NoteLargeRelease(held);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = Self()] { self->ReadRequest(); });
  }

 protected:
  std::shared_ptr<Derived> Self() { return this->shared_from_this(); }

  void ReadRequest() {
    parser_.emplace(request_, target_, limits_);
    continueChecked_ = false;
    Parse();  // pipelined bytes may hold the whole request already
  }

  // Takes the request line's facts for the answer and finds the request's route: kRoute when the
  // caller is to answer, otherwise the answer (a redirect, a 404 or a 400) is on its way already.
  Resolution Route(const Router& router) {
    context_.version = parser_->Version();
    context_.keepAlive = parser_->keep_alive();
    context_.headOnly = parser_->IsHead();
    const Resolution resolution = Resolve(router, target_, request_, response_);
    if (resolution.kind == Resolution::Kind::kBadRequest) WriteErrorAndClose(400);
    if (resolution.kind == Resolution::Kind::kReply) WriteResponse();
    return resolution;
  }

  // Writes response_ from the calling thread as far as the socket takes it without waiting (the
  // whole of a typical answer), then goes on to the next request. What the socket cannot take now
  // is left to an asynchronous write, which goes on from the I/O thread.
  void WriteResponse() {
    answers_.Count(response_.status);
    const bool withBody = WriteResponseHead(head_, response_, context_);
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_),
        withBody ? asio::const_buffer(response_.body.data(), response_.body.size()) : asio::const_buffer(),
    };
    beast::error_code ec;
    while (buffers[0].size() + buffers[1].size() != 0) {
      std::size_t sent = socket_.write_some(buffers, ec);
      if (ec) break;
      const std::size_t fromHead = std::min(sent, buffers[0].size());
      buffers[0] += fromHead;
      buffers[1] += sent - fromHead;
    }
    if (!ec) return AnswerSent();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return CloseNow();
    asio::async_write(socket_, buffers, [self = Self()](beast::error_code writeEc, std::size_t) {
      if (writeEc) return self->CloseNow();
      self->AnswerSent();
    });
  }

  void WriteErrorAndClose(int status) {
    answers_.Count(status);
    WriteConnectionError(head_, status, 11);
    asio::async_write(socket_, asio::buffer(head_), [self = Self()](beast::error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->CloseGracefully();
    });
  }

  void CloseNow() {
    static_cast<Derived*>(this)->OnClose();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void OnClose() {}

  Socket socket_;
  Request request_;
  Response response_;

 private:
  // Offers the buffered bytes to the parser, then acts on what it found or reads more.
  void Parse() {
    while (buffer_.size() != 0) {
      beast::error_code ec;
      const auto data = buffer_.data();
      const std::size_t used = parser_->Put(std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return WriteErrorAndClose(parser_->RefusalStatus(ec));
      if (parser_->is_done()) return static_cast<Derived*>(this)->OnRequest();
      if (!continueChecked_ && parser_->is_header_done()) {
        continueChecked_ = true;
        if (parser_->Version() >= 11 && parser_->ExpectsContinue()) return WriteContinue();
      }
    }
    ReadMore();
  }

  // The answer is out: close, or wait for the next request. Pipelined bytes are parsed by a fresh
  // call on the I/O thread, so that inline routes run there whoever wrote the answer, and a
  // long pipeline answered without waiting does not deepen the stack.
  void AnswerSent() {
    if (!context_.keepAlive) return CloseGracefully();
    ReleaseLargeBuffers();
    if (buffer_.size() == 0) return ReadRequest();
    asio::post(socket_.get_executor(), [self = Self()] { self->ReadRequest(); });
  }

  void ReadMore() {
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
                            [self = Self()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              // The end of the stream, between requests or inside one, or a
                              // transport failure: nobody to answer.
                              if (ec) return self->CloseNow();
                              self->Parse();
                            });
  }

  void WriteContinue() {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = Self()](beast::error_code ec, std::size_t) {
                        if (ec) return self->CloseNow();
                        self->Parse();
                      });
  }

  // Sends FIN, then reads until the client closes too (or enough has been discarded), so unread
  // bytes do not turn the close into a reset that destroys the answer in flight.
  void CloseGracefully() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    // Nothing of the last request is needed any more while the client takes its time to close.
    buffer_.clear();
    ReleaseLargeBuffers();
    drained_ = 0;
    Drain();
  }

  void Drain() {
    socket_.async_read_some(buffer_.prepare(kDrainChunk), [self = Self()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainLimit) return self->CloseNow();
      self->Drain();
    });
  }

  // Gives back what the request just answered made the connection's containers grow to (the
  // parser goes too: it is made anew for each request).
  void ReleaseLargeBuffers() {
    parser_.reset();
    std::size_t freed = Release(request_.method, kKeepText) + Release(request_.body, kKeepRequestBody) +
                        Release(request_.headers, kKeepRequestHeaders) + Release(request_.path, kKeepText) +
                        Release(request_.rawQuery, kKeepText) + Release(target_, kKeepText) +
                        Release(response_.body, kKeepResponseBody) + Release(response_.headers, kKeepResponseHeaders) +
                        Release(head_, kKeepResponseHead);
    if (buffer_.capacity() > kKeepReadBuffer) {
      // Keeps bytes of a pipelined request that are already in.
      const std::size_t before = buffer_.capacity();
      buffer_.shrink_to_fit();
      freed += before - buffer_.capacity();
    }
    if (freed >= kLargeRelease) NoteLargeRelease(freed);
  }

  // What the containers hold, for a connection that ends.
  std::size_t HeldBytes() const {
    return HeapBytes(request_.method) + HeapBytes(request_.path) + HeapBytes(request_.rawQuery) +
           HeapBytes(request_.headers) + HeapBytes(request_.body) + HeapBytes(target_) + HeapBytes(response_.headers) +
           HeapBytes(response_.body) + HeapBytes(head_) + buffer_.capacity();
  }

  const RequestLimits limits_;
  AnswerCounts& answers_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;  // fills request_ and target_
  std::string target_;
  std::string head_;  // the serialized response head, reused across requests
  ReplyContext context_;
  std::size_t drained_ = 0;
  bool continueChecked_ = false;
};

}  // namespace pellith::http::internal
