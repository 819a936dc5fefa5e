#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace pellith::http {

// What one request may add to what its connection held when it began without a charge to the
// budget below: a typical request, head and body, fits in it whole, so it never touches the budget.
inline constexpr std::size_t kUnchargedRequestBytes = 4u << 10;

// The bytes that the requests being read may hold, all connections together. Before a read that
// may make its request's buffers grow past what it has been given, a connection takes the
// difference; a request whose body length is known takes what the whole body will need at once,
// before its first byte is read, so that it never waits half-read. When the budget cannot give it,
// the connection reads nothing more (backpressure) and waits in line: bytes given back go to the
// waiters in the order they came. A request may take at most the whole budget (more is not asked,
// and the request then holds it alone). The connection gives everything back once the request's
// buffers are freed.
class BufferBudget {
 public:
  // A connection waiting for bytes.
  class Waiter {
   public:
    // The bytes asked for were taken for the waiter: under the budget's lock, from whichever thread
    // gave bytes back, so it may only hand them on (post to its own thread). False when the waiter
    // is going away: the bytes then stay with the budget.
    virtual bool BytesGranted(std::uint64_t bytes) = 0;

   protected:
    ~Waiter() = default;
  };

  explicit BufferBudget(std::uint64_t limit) : limit_(std::max<std::uint64_t>(limit, 1)), free_(limit_) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  std::uint64_t Limit() const { return limit_; }

  // For a request that holds `held` of the budget already and wants `more`: what it is to ask for,
  // so that it never holds more than the whole budget.
  std::uint64_t Asked(std::uint64_t held, std::uint64_t more) const {
    return held >= limit_ ? 0 : std::min(more, limit_ - held);
  }

  // Takes `bytes` and returns true when the budget has them and nobody waits before; else puts
  // `waiter` in line for them and returns false.
  bool TakeOrWait(std::uint64_t bytes, Waiter& waiter);
  // Gives bytes back; waiters whose turn has come are granted theirs.
  void Give(std::uint64_t bytes);
  // Takes `waiter` out of the line, if it is in it.
  void Cancel(Waiter& waiter);

  // Bytes taken now.
  std::uint64_t Held() const;

 private:
  struct Waiting {
    Waiter* waiter;
    std::uint64_t bytes;
  };
  // Grants the waiters at the head of the line that fit; under mu_.
  void GrantLocked();

  const std::uint64_t limit_;
  mutable std::mutex mu_;
  std::uint64_t free_;           // guarded by mu_
  std::deque<Waiting> waiting_;  // guarded by mu_
};

// What a request's containers hold between two reads, for RequestBytesAfterRead.
struct RequestHeld {
  std::size_t bufferSize = 0;  // read and not yet parsed
  std::size_t bufferCapacity = 0;
  std::size_t bodySize = 0;
  std::size_t bodyCapacity = 0;
  std::size_t headerBytes = 0;  // of the head, parsed (and copied into the request's fields)
  bool headerDone = false;
  std::optional<std::uint64_t> contentLength;  // of a body whose length is known
};

// The bytes a request's containers may hold once `readSize` more bytes have been read into the
// buffer and parsed: the buffer as it grows for the read (a flat buffer doubles), the head's
// bytes twice while it is in the buffer (the fields are copies of it), and the body as it grows:
// for a known length, the whole of it (reserved at once up to `bodyReserve`, grown by doubling
// past it), else by doubling.
std::size_t RequestBytesAfterRead(const RequestHeld& held, std::size_t readSize, std::uint64_t bodyReserve);

}  // namespace pellith::http
