#pragma once

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/coarse_clock.h"
#include "http/answer_counts.h"
#include "http/buffer_budget.h"
#include "http/connection_registry.h"
#include "http/connection_shared.h"
#include "http/io_loops.h"
#include "http/memory_trim.h"
#include "http/message.h"
#include "http/refusal_log.h"
#include "http/request_parser.h"
#include "http/resolve.h"
#include "http/response_head.h"
#include "http/router.h"

namespace pellith::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A connection of a listener that speaks TLS.
using TlsStream = asio::ssl::stream<Socket>;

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
// What a 503 for want of room in the buffer budget tells the client to wait before it tries again.
inline constexpr unsigned kBufferRetryAfterSeconds = 2;
// How often the timer of a connection waiting for room without a time limit comes back to it.
inline constexpr std::int64_t kHoldWhileWaitingNs = 60'000'000'000;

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
// the answer, and close; and hold the client to the time limits. `Derived` decides what a parsed
// request leads to (OnRequest) and may add to the close (OnClose). One request is in progress at a
// time, so pipelined requests are answered in order.
//
// `Stream` is the socket itself, or a TLS stream over it (TlsStream): the same framing, time limits
// and close serve both. The differences are decided at compile time, so that the plain connection
// runs exactly the code it would without TLS: a TLS connection first shakes hands (within the head's
// time limit), writes its answers from the I/O thread alone (OpenSSL's state of a connection is not to
// be shared by two threads at once), and says close_notify before it closes.
//
// Requests are read and parsed on the connection's I/O thread. A request whose handler runs on a
// worker is a job (StartJob): while it is out, the worker alone uses the request and the answer,
// and the I/O thread only reads ahead into the buffer (the read that will bring the next request,
// started before the job, which also sees a client that goes away). The worker writes the answer
// itself, without waiting for the client, then hands the connection back (FinishJob); only what the
// socket cannot take at once is left to an asynchronous write. The I/O thread carries on from there
// (Continue) once the read ahead has come back, so that every other step, the time limits' timer
// and the close included, happens on the I/O thread.
//
// A request that grows past what its connection held when it began (by more than
// kUnchargedRequestBytes) takes the bytes it will need from the server's buffer budget before each
// read, and all that a known body length will need at once once its head is in; when the budget
// has none to give, nothing more is read (the client's sends back up) until it does. A request
// still waiting when its time limit comes is answered 503 with Retry-After. What it took goes back
// once its buffers are freed.
template <class Derived, class Stream = Socket>
class Connection : public std::enable_shared_from_this<Derived>,
                   public DrainableConnection,
                   public BufferBudget::Waiter {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, Socket>;

  Connection(Stream stream, const ConnectionShared& shared, ConnectionRegistry& registry, AnswerCounts& answers)
      : stream_(std::move(stream)),
        shared_(shared),
        limits_(shared.limits),
        times_(shared.times),
        registry_(registry),
        answers_(answers),
        buffers_(shared.buffers),
        timer_(stream_.get_executor()) {
    // Writes from the thread that has the answer must never wait for the client; asynchronous
    // operations work the same in this mode.
    beast::error_code ignored;
    Tcp().non_blocking(true, ignored);
  }
  ~Connection() {
    registry_.Leave(*this);
    if (buffers_ != nullptr) {
      buffers_->Cancel(*this);
      buffers_->Give(charged_);
    }
    if (const std::size_t held = HeldBytes(); held >= kLargeRelease) NoteLargeRelease(held);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = Self()] { self->Begin(); });
  }

  void CloseIfIdle() final {
    if (closed_ || job_.load(std::memory_order_acquire) != kHome || InFlight()) return;
    CloseNow();
  }

  // The bytes waited for are the connection's: it goes on from its own thread.
  bool BytesGranted(std::uint64_t bytes) final {
    auto self = this->weak_from_this().lock();
    if (!self) return false;
    asio::post(stream_.get_executor(), [self = std::move(self), bytes] { self->Granted(bytes); });
    return true;
  }

 protected:
  std::shared_ptr<Derived> Self() { return this->shared_from_this(); }

  // The TCP socket under the stream.
  Socket& Tcp() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void ReadRequest() {
    parser_.emplace(request_, target_, limits_);
    continueChecked_ = false;
    startBytes_ = buffer_.capacity() + request_.body.capacity();
    Parse();  // pipelined bytes may hold the whole request already
  }

  // Takes the request line's facts for the answer and finds the request's route: kRoute when the
  // caller is to answer, otherwise the answer (a redirect, a 404 or a 400) is on its way already.
  // The request is whole: its time limits end here.
  Resolution Route(const Router& router) {
    TakeRequestLine();
    const Resolution resolution = Resolve(router, target_, request_, response_);
    if (resolution.kind == Resolution::Kind::kBadRequest) {
      LogRefusal(400, "malformed request target");
      WriteErrorAndClose(400);
    }
    if (resolution.kind == Resolution::Kind::kReply) {
      if (response_.status == 404) LogRefusal(404, "no route for " + request_.method + " " + request_.path);
      WriteResponse();
    }
    return resolution;
  }

  // Answers the whole request with `reply` before it is routed (no route is looked up, no handler
  // runs): a refusal such as a missing credential.
  void AnswerUnrouted(Response reply) {
    TakeRequestLine();
    response_ = std::move(reply);
    WriteResponse();
  }

  // Hands the request to a worker, which calls the handler and then WriteResponse; the read ahead
  // starts first (unless pipelined bytes are waiting already, which show the client is there).
  // `now` is CoarseNowNs() of a moment ago.
  void StartJob(std::int64_t now) {
    jobOut_ = true;
    earlyEnded_ = false;
    writeFailed_ = false;
    // The timer must come for the idle time after the job, whenever it ends.
    if (times_.idleNs > 0 && now + times_.idleNs < armedAt_) Arm(now + times_.idleNs);
    if (buffer_.size() != 0) {
      job_.store(kOutRead, std::memory_order_relaxed);
      return;
    }
    job_.store(kOutReading, std::memory_order_relaxed);
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
                            [self = Self()](beast::error_code ec, std::size_t n) { self->ReadAhead(ec, n); });
  }

  // Writes response_ from the calling thread as far as the socket takes it without waiting (the
  // whole of a typical answer), then goes on to the next request. What the socket cannot take now
  // is left to an asynchronous write, which goes on from the I/O thread.
  void WriteResponse() {
    answers_.Count(response_.status);
    // A stop that began while the handler ran closes the connection too, and the answer says so.
    if (context_.keepAlive && shared_.stopping.load(std::memory_order_relaxed)) context_.keepAlive = false;
    const bool withBody = WriteResponseHead(head_, response_, context_);
    if constexpr (kTls) {
      // From a worker this goes to the I/O thread, which writes it as a write left over below.
      asio::dispatch(stream_.get_executor(), [self = Self(), withBody] { self->WriteResponseLater(withBody); });
    } else {
      WriteResponseNow(withBody);
    }
  }

  // Writes from the calling thread as far as the socket takes it; see WriteResponse.
  void WriteResponseNow(bool withBody) {
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_),
        withBody ? asio::const_buffer(response_.body.data(), response_.body.size()) : asio::const_buffer(),
    };
    beast::error_code ec;
    while (buffers[0].size() + buffers[1].size() != 0) {
      std::size_t sent = stream_.write_some(buffers, ec);
      if (ec) break;
      const std::size_t fromHead = std::min(sent, buffers[0].size());
      buffers[0] += fromHead;
      buffers[1] += sent - fromHead;
    }
    if (!ec) return AnswerSent();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return AnswerFailed();
    asio::async_write(stream_, buffers, [self = Self()](beast::error_code writeEc, std::size_t) {
      if (writeEc) return self->AnswerFailed();
      self->AnswerSent();
    });
  }

  // On the I/O thread: the whole answer, head_ and the body when it has one, by an asynchronous write.
  void WriteResponseLater(bool withBody) {
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_),
        withBody ? asio::const_buffer(response_.body.data(), response_.body.size()) : asio::const_buffer(),
    };
    asio::async_write(stream_, buffers, [self = Self()](beast::error_code writeEc, std::size_t) {
      if (writeEc) return self->AnswerFailed();
      self->AnswerSent();
    });
  }

  // A job whose answer is not to be written (its client has gone): the connection goes back to the
  // I/O thread, which closes it.
  void DropAnswer() {
    inFlight_.store(false, std::memory_order_relaxed);
    FinishJob(true);
  }

  void WriteErrorAndClose(int status, unsigned retryAfterSeconds = 0) {
    answers_.Count(status);
    WriteConnectionError(head_, status, 11, retryAfterSeconds);
    asio::async_write(stream_, asio::buffer(head_), [self = Self()](beast::error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->CloseGracefully();
    });
  }

  // On the I/O thread (or whoever holds the connection outside a job).
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    inFlight_.store(false, std::memory_order_relaxed);
    timer_.cancel();
    static_cast<Derived*>(this)->OnClose();
    if (waitingForBytes_) {
      waitingForBytes_ = false;
      buffers_->Cancel(*this);
    }
    beast::error_code ec;
    Tcp().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close(ec);
  }

  void OnClose() {}
  // The read ahead of a job met the end of the stream or a failure: the client has gone.
  void OnClientGone() {}

  Stream stream_;
  Request request_;
  Response response_;

 private:
  // What the connection waits for from its client, for the time limits.
  enum class Wait : std::uint8_t {
    kNothing,  // a handler has the request
    kIdle,     // the next request
    kHead,     // the rest of a request's head
    kBody,     // more of its body
    kLinger,   // the client's close, after the last answer
    kShake,    // the TLS handshake, before the first request
  };
  // Where a request waiting for room in the buffer budget goes on once it has it.
  enum class Resume : std::uint8_t {
    kRead,  // the next read (ReadMore)
    kBody,  // the body, its head just parsed (HeaderDone, then Parse)
  };
  // Where a job stands; see the class comment.
  static constexpr std::uint8_t kHome = 0;        // no job out
  static constexpr std::uint8_t kOutReading = 1;  // a job out, its read ahead pending
  static constexpr std::uint8_t kOutRead = 2;     // a job out, its read ahead back (or none made)

  // On the connection's loop, once.
  void Begin() {
    registry_.Join(*this, this->weak_from_this());
    if constexpr (kTls) {
      return Handshake();
    }
    StartIdle(CoarseNowNs());
    if (deadline_ != kNeverNs) Arm(deadline_);
    ReadRequest();
  }

  // The handshake has the head's time limit; a client that fails it (plain HTTP, an old protocol, no
  // common cipher) is closed without a word: nothing can be said to it.
  void Handshake() {
    SetDeadline(Wait::kShake, times_.headerNs > 0 ? CoarseNowNs() + times_.headerNs : kNeverNs);
    stream_.async_handshake(asio::ssl::stream_base::server, [self = Self()](beast::error_code ec) {
      if (self->closed_) return;
      if (ec) return self->CloseNow();
      self->StartIdle(CoarseNowNs());
      if (self->deadline_ < self->armedAt_) self->Arm(self->deadline_);
      self->ReadRequest();
    });
  }

  // The request line's facts for the answer. The request is whole: its time limits end here.
  void TakeRequestLine() {
    waiting_ = Wait::kNothing;
    deadline_ = kNeverNs;
    context_.version = parser_->Version();
    // Once the server stops, every answer closes its connection.
    context_.keepAlive = parser_->keep_alive() && !shared_.stopping.load(std::memory_order_relaxed);
    context_.headOnly = parser_->IsHead();
  }

  // Offers the buffered bytes to the parser, then acts on what it found or reads more.
  void Parse() {
    if (buffer_.size() != 0 && !inFlight_.load(std::memory_order_relaxed)) {
      inFlight_.store(true, std::memory_order_relaxed);
    }
    while (buffer_.size() != 0) {
      beast::error_code ec;
      const auto data = buffer_.data();
      const std::size_t used = parser_->Put(std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        const int status = parser_->RefusalStatus(ec);
        if (status == 400 || status == 413) LogRefusal(status, parser_->RefusalReason(ec));
        return WriteErrorAndClose(status);
      }
      if (parser_->is_done()) return static_cast<Derived*>(this)->OnRequest();
      if (!continueChecked_ && parser_->is_header_done()) {
        // A body of known length takes what it needs before its first byte is parsed.
        if (!HasRoomFor(beast::read_size(buffer_, kReadChunk))) return WaitForBytes(Resume::kBody);
        if (HeaderDone()) return;
      }
    }
    ReadMore();
  }

  // The head is in (and the budget has room for the body): "100 Continue" when the client waits for
  // it, which returns true; the body is then read once it is out.
  bool HeaderDone() {
    continueChecked_ = true;
    if (parser_->Version() >= 11 && parser_->ExpectsContinue()) {
      WriteContinue();
      return true;
    }
    return false;
  }

  // Whether the request has room in the buffer budget for its next read of `readSize`, taking
  // what more it needs when the budget has it. Typical requests stay within what is uncharged: a few
  // additions and one comparison.
  bool HasRoomFor(std::size_t readSize) {
    if (buffers_ == nullptr) return true;
    const RequestHeld held{.bufferSize = buffer_.size(),
                           .bufferCapacity = buffer_.capacity(),
                           .bodySize = request_.body.size(),
                           .bodyCapacity = request_.body.capacity(),
                           .headerBytes = parser_->HeaderBytes(),
                           .headerDone = parser_->is_header_done(),
                           .contentLength = parser_->is_header_done() ? parser_->ContentLength() : std::nullopt};
    const std::size_t needed = RequestBytesAfterRead(held, readSize, kMaxUpfrontBodyReserve);
    const std::size_t free = startBytes_ + kUnchargedRequestBytes;
    if (needed <= free || needed - free <= charged_) return true;
    wantedBytes_ = buffers_->Asked(charged_, needed - free - charged_);
    if (wantedBytes_ == 0) return true;
    if (!buffers_->TakeOrWait(wantedBytes_, *this)) return false;
    charged_ += wantedBytes_;
    return true;
  }

  // Stops reading until the budget gives the bytes asked for (Granted); the time limit of the
  // moment still runs, and its end answers 503 (TimeOut).
  void WaitForBytes(Resume resume) {
    waitingForBytes_ = true;
    resume_ = resume;
    // Once the head is in, the wait is the body's: its limit runs from now.
    if (resume == Resume::kBody && times_.bodyNs > 0) SetDeadline(Wait::kBody, CoarseNowNs() + times_.bodyNs);
    // Nothing else of the connection is pending now: the timer keeps it alive (and in the line)
    // even where no time limit applies.
    if (armedAt_ == kNeverNs) Arm(CoarseNowNs() + kHoldWhileWaitingNs);
  }

  void Granted(std::uint64_t bytes) {
    charged_ += bytes;
    if (!waitingForBytes_ || closed_) return;  // answered 503, or closed, meanwhile
    waitingForBytes_ = false;
    if (resume_ == Resume::kRead) return ReadMore();
    if (HeaderDone()) return;
    Parse();
  }

  // Gives back what the request took from the budget; its buffers have just been freed.
  void ReleaseBytes() {
    if (charged_ == 0) return;
    buffers_->Give(charged_);
    charged_ = 0;
  }

  // The answer is out. Outside a job the connection goes on at once; a job hands it back.
  void AnswerSent() {
    inFlight_.store(false, std::memory_order_relaxed);
    StartIdle(CoarseNowNs());
    if (jobOut_) {
      // The client of an answer that closes the connection waits for the FIN; the read ahead then
      // sees the client's own close, or its extra bytes, and the I/O thread ends the connection.
      if (!context_.keepAlive) {
        beast::error_code ignored;
        if constexpr (kTls) {
          // Here on the I/O thread: the read ahead is cut short, and the close goes on from there
          // with close_notify (see CloseGracefully).
          closingJob_ = true;
          Tcp().cancel(ignored);
        } else {
          stream_.shutdown(tcp::socket::shutdown_send, ignored);
        }
      }
      return FinishJob(false);
    }
    Continue();
  }

  void AnswerFailed() {
    inFlight_.store(false, std::memory_order_relaxed);
    if (jobOut_) return FinishJob(true);
    CloseNow();
  }

  // The job's last step on its thread: from here on the I/O thread has the connection. When the
  // read ahead is still pending, it carries on when that comes back; else it is asked to.
  void FinishJob(bool closing) {
    jobOut_ = false;
    writeFailed_ = closing;
    if (job_.exchange(kHome, std::memory_order_acq_rel) == kOutReading) return;
    asio::post(stream_.get_executor(), [self = Self()] { self->Continue(true); });
  }

  // The read ahead of a job: bytes of the next request, or the client's end.
  void ReadAhead(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (ec && !(kTls && closingJob_ && ec == asio::error::operation_aborted)) {
      earlyEnded_ = true;
      static_cast<Derived*>(this)->OnClientGone();
    }
    std::uint8_t reading = kOutReading;
    if (job_.compare_exchange_strong(reading, kOutRead, std::memory_order_acq_rel)) return;  // the job goes on
    Continue(true);
  }

  // On the I/O thread, once an answer is out (or dropped) and nothing of the connection is pending:
  // close, or go on to the next request. Pipelined bytes are parsed by a fresh call, so that a long
  // pipeline answered without waiting does not deepen the stack; a call that is fresh already
  // (the read ahead's, the job's hand-back) parses them at once.
  void Continue(bool fresh = false) {
    if (closed_) return;
    if (writeFailed_ || earlyEnded_) return CloseNow();
    if (!context_.keepAlive || shared_.stopping.load(std::memory_order_relaxed)) return CloseGracefully();
    ReleaseLargeBuffers();
    if (deadline_ < armedAt_) Arm(deadline_);
    if (fresh || buffer_.size() == 0) return ReadRequest();
    asio::post(stream_.get_executor(), [self = Self()] { self->ReadRequest(); });
  }

  void ReadMore() {
    if (parser_->is_header_done()) {
      // A body must make progress: each read that brings some of it moves the limit.
      if (times_.bodyNs > 0) SetDeadline(Wait::kBody, CoarseNowNs() + times_.bodyNs);
    } else if ((buffer_.size() != 0 || parser_->RequestLineRead()) && waiting_ != Wait::kHead) {
      // The head's first bytes are in: the whole head must follow within the limit.
      SetDeadline(Wait::kHead, times_.headerNs > 0 ? CoarseNowNs() + times_.headerNs : kNeverNs);
    }
    const std::size_t readSize = beast::read_size(buffer_, kReadChunk);
    // Between requests nothing is held for one yet; the read is small.
    if (waiting_ != Wait::kIdle && !HasRoomFor(readSize)) return WaitForBytes(Resume::kRead);
    stream_.async_read_some(buffer_.prepare(readSize), [self = Self()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      // The end of the stream, between requests or inside one, or a
      // transport failure: nobody to answer. A read cancelled for a time
      // limit leaves the close to the answer that says so.
      if (ec) {
        if (self->timedOut_) return;
        return self->CloseNow();
      }
      self->Parse();
    });
  }

  void WriteContinue() {
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = Self()](beast::error_code ec, std::size_t) {
                        if (ec) return self->CloseNow();
                        self->Parse();
                      });
  }

  // Sends FIN, then reads until the client closes too (or enough has been discarded, or the idle
  // limit has passed), so unread bytes do not turn the close into a reset that destroys the answer
  // in flight. Over TLS, close_notify goes first.
  void CloseGracefully() {
    if constexpr (!kTls) {
      beast::error_code ec;
      stream_.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return CloseNow();
    }
    // Nothing of the last request is needed any more while the client takes its time to close.
    buffer_.clear();
    ReleaseLargeBuffers();
    drained_ = 0;
    SetDeadline(Wait::kLinger, times_.idleNs > 0 ? CoarseNowNs() + times_.idleNs : kNeverNs);
    if constexpr (kTls) {
      // close_notify is sent without waiting for the client's (marked as received already), so that
      // the drain below reads, and discards, what the client still sends, as over plain TCP.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      stream_.async_shutdown([self = Self()](beast::error_code ec) {
        if (self->closed_) return;
        if (ec) return self->CloseNow();
        beast::error_code sent;
        self->Tcp().shutdown(tcp::socket::shutdown_send, sent);
        if (sent) return self->CloseNow();
        self->Drain();
      });
    } else {
      Drain();
    }
  }

  void Drain() {
    Tcp().async_read_some(buffer_.prepare(kDrainChunk), [self = Self()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainLimit) return self->CloseNow();
      self->Drain();
    });
  }

  // The wait for the next request begins: its limit, set by whoever has the connection (a worker
  // finishing a job included); the timer follows on the I/O thread.
  void StartIdle(std::int64_t now) {
    waiting_ = Wait::kIdle;
    deadline_ = times_.idleNs > 0 ? now + times_.idleNs : kNeverNs;
  }

  // On the I/O thread.
  void SetDeadline(Wait waiting, std::int64_t deadline) {
    waiting_ = waiting;
    deadline_ = deadline;
    if (deadline_ < armedAt_) Arm(deadline_);
  }

  // The one timer of the connection, on the I/O thread. It is moved only to come earlier; when it
  // fires, it looks at the limit of the moment, which mostly moves later without it (each answer,
  // each read of a body), so a connection costs a timer's work about once per limit, not per request.
  void Arm(std::int64_t at) {
    armedAt_ = at;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    timer_.async_wait([self = Self()](beast::error_code ec) {
      if (!ec) self->TimerFired();
    });
  }

  void TimerFired() {
    armedAt_ = kNeverNs;
    if (closed_) return;
    // The precise clock: the coarse one may lag the timer's by a tick.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (job_.load(std::memory_order_acquire) != kHome) {
      // A handler has the request: no limit applies, but the idle one follows it.
      if (times_.idleNs > 0) Arm(now + times_.idleNs);
      return;
    }
    if (deadline_ == kNeverNs) {
      if (waitingForBytes_) Arm(now + kHoldWhileWaitingNs);
      return;
    }
    if (now < deadline_) return Arm(deadline_);
    TimeOut();
  }

  // The client took too long. Inside a request it is told so (408) where the answer can still go;
  // waiting for a request, or for the close, the connection just ends. Counted, but for the close
  // after the last answer, which only bounds the courtesy of waiting for the client's.
  void TimeOut() {
    if (waitingForBytes_) return RefuseForWantOfBytes();
    switch (waiting_) {
      case Wait::kHead:
      case Wait::kBody: {
        (waiting_ == Wait::kHead ? shared_.timeouts.header : shared_.timeouts.body)
            .fetch_add(1, std::memory_order_relaxed);
        timedOut_ = true;
        inFlight_.store(false, std::memory_order_relaxed);
        beast::error_code ignored;
        Tcp().cancel(ignored);  // the pending read
        waiting_ = Wait::kNothing;
        deadline_ = kNeverNs;
        return WriteErrorAndClose(408);
      }
      case Wait::kIdle:
        shared_.timeouts.idle.fetch_add(1, std::memory_order_relaxed);
        return CloseNow();
      case Wait::kLinger:
        // The last answer is out; the lingering close has waited long enough for the client's.
        return CloseNow();
      case Wait::kShake:
        // Counted with the heads: the handshake comes where a plain connection's head would.
        shared_.timeouts.header.fetch_add(1, std::memory_order_relaxed);
        return CloseNow();
      case Wait::kNothing:
        return;
    }
  }

  // The request waited for room in the buffer budget until its time limit: not the client's fault,
  // so 503, with when to try again.
  void RefuseForWantOfBytes() {
    waitingForBytes_ = false;
    buffers_->Cancel(*this);
    inFlight_.store(false, std::memory_order_relaxed);
    waiting_ = Wait::kNothing;
    deadline_ = kNeverNs;
    LogRefusal(503, fmt::format("no room for the request's bytes in time within the {} bytes of "
                                "PELLITH_MAX_BUFFERED_BYTES",
                                buffers_->Limit()));
    WriteErrorAndClose(503, kBufferRetryAfterSeconds);
  }

  // Gives back what the request just answered made the connection's containers grow to (the
  // parser goes too: it is made anew for each request), and what it took from the buffer budget.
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
    ReleaseBytes();
  }

  // What the containers hold, for a connection that ends.
  std::size_t HeldBytes() const {
    return HeapBytes(request_.method) + HeapBytes(request_.path) + HeapBytes(request_.rawQuery) +
           HeapBytes(request_.headers) + HeapBytes(request_.body) + HeapBytes(target_) + HeapBytes(response_.headers) +
           HeapBytes(response_.body) + HeapBytes(head_) + buffer_.capacity();
  }

  const ConnectionShared& shared_;
  const RequestLimits limits_;
  const TimeLimits times_;
  ConnectionRegistry& registry_;
  AnswerCounts& answers_;
  BufferBudget* const buffers_;  // nullptr: requests are held to no budget
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;  // fills request_ and target_
  std::string target_;
  std::string head_;  // the serialized response head, reused across requests
  ReplyContext context_;
  std::size_t drained_ = 0;
  bool continueChecked_ = false;

  // The buffer budget, on the I/O thread.
  std::size_t startBytes_ = 0;  // what the containers held when the request began
  std::uint64_t charged_ = 0;   // taken from the budget for the request
  std::uint64_t wantedBytes_ = 0;
  bool waitingForBytes_ = false;
  Resume resume_ = Resume::kRead;

  // The job protocol (see the class comment). job_ hands the connection between the threads; the
  // plain fields are written before the store or exchange that hands it over.
  std::atomic<std::uint8_t> job_{kHome};
  bool jobOut_ = false;       // the answer being made belongs to a job
  bool earlyEnded_ = false;   // the read ahead met the client's end (or a failure)
  bool writeFailed_ = false;  // the job's answer could not be written, or was dropped
  bool closingJob_ = false;   // TLS: the read ahead was cut short for the close after a job's answer

  // The time limits.
  Wait waiting_ = Wait::kNothing;
  std::int64_t deadline_ = kNeverNs;  // CoarseNowNs() by which the client must have done it
  std::int64_t armedAt_ = kNeverNs;   // when the timer fires; I/O thread only
  asio::steady_timer timer_;
  bool timedOut_ = false;  // a 408 is on its way
  bool closed_ = false;
};

}  // namespace pellith::http::internal
