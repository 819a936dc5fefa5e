/*
 * Shares a fixed number of bytes among requests, first come first served, and works out how many a
 * request may need. Give and Cancel can both lead to GrantLocked, which serves the head of the
 * line; free_ and waiting_ change only under mu_.
 */
#include "http/buffer_budget.h"

#include <algorithm>

namespace pellith::http {

bool BufferBudget::TakeOrWait(std::uint64_t bytes, Waiter& waiter) {
  std::lock_guard lock(mu_);
  // Newcomers queue behind any waiter even if their bytes are free, so small requests cannot
  // starve a large one.
  if (waiting_.empty() && free_ >= bytes) {
    free_ -= bytes;
    return true;
  }
  waiting_.push_back(Waiting{&waiter, bytes});
  return false;
}

void BufferBudget::Give(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  free_ = std::min(limit_, free_ + bytes);
  GrantLocked();
}

void BufferBudget::Cancel(Waiter& waiter) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.waiter == &waiter; });
  if (it == waiting_.end()) return;
  const bool first = it == waiting_.begin();
  waiting_.erase(it);
  // The next in line may fit where this one did not.
  if (first) GrantLocked();
}

std::uint64_t BufferBudget::Held() const {
  std::lock_guard lock(mu_);
  return limit_ - free_;
}

void BufferBudget::GrantLocked() {
  while (!waiting_.empty() && waiting_.front().bytes <= free_) {
    const Waiting next = waiting_.front();
    waiting_.pop_front();
    free_ -= next.bytes;
    // mu_ is held here, so a waiter that called back into the budget would deadlock.
    if (!next.waiter->BytesGranted(next.bytes)) free_ += next.bytes;
  }
}

std::size_t RequestBytesAfterRead(const RequestHeld& held, std::size_t readSize, std::uint64_t bodyReserve) {
  const std::size_t buffered = held.bufferSize + readSize;
  const std::size_t buffer =
      buffered <= held.bufferCapacity ? held.bufferCapacity : std::max(2 * held.bufferSize, buffered);
  if (!held.headerDone) return buffer + buffered + held.bodyCapacity;
  std::size_t body = 0;
  if (held.contentLength) {
    const std::uint64_t length = *held.contentLength;
    // With a bodyReserve of 64, a length of 64 counts as 64 but 100 counts as 200, leaving room
    // for doubling to overshoot.
    const std::uint64_t whole = length <= bodyReserve ? length : 2 * length;
    body = std::max<std::size_t>(held.bodyCapacity, static_cast<std::size_t>(whole));
  } else {
    const std::size_t grown = held.bodySize + readSize;
    body = grown <= held.bodyCapacity ? held.bodyCapacity : std::max(2 * held.bodyCapacity, grown);
  }
  return buffer + held.headerBytes + body;
}

}  // namespace pellith::http
