#include "tamberlo/bus_holder.h"

#include <utility>

namespace pellith {

BusHolder::BusHolder()
    : readers_(std::make_shared<ReaderSlots>()),
      counters_(std::make_shared<BusCounterCells>()),
      firstTry_(std::make_shared<std::atomic<bool>>(false)) {}

BusHolder::~BusHolder() = default;

BusHolder::Lease::Lease(const BusHolder& holder) {
  // Without a connection no slot is written at all.
  if (!holder.Present()) return;
  entry_.emplace(*holder.readers_);
  bus_ = holder.bus_.load(std::memory_order_seq_cst);
  // One still trying to come up for the first time is left alone: nothing is held for it.
  if (bus_ != nullptr && !bus_->EverUp()) bus_ = nullptr;
}

std::shared_ptr<BusConnection> BusHolder::Replace(std::shared_ptr<BusConnection> fresh) {
  std::lock_guard lock(mu_);
  bus_.store(fresh.get(), std::memory_order_seq_cst);
  return std::exchange(owner_, std::move(fresh));
}

Status BusHolder::Connect(std::string_view natsURL, BusOptions options) {
  auto connection = BusConnection::Open(natsURL, options, counters_);
  if (!connection && options.retryInBackground && options.maxReconnect != 0) {
    // The first connect's error is the caller's to report; the tries go on meanwhile.
    options.onLateConnect = [firstTry = firstTry_, then = std::move(options.onLateConnect)] {
      firstTry->store(false, std::memory_order_release);
      if (then) then();
    };
    firstTry_->store(true, std::memory_order_release);
    auto retrying = BusConnection::OpenRetrying(natsURL, options, counters_);
    if (retrying && (*retrying)->EverUp()) firstTry_->store(false, std::memory_order_release);
    if (retrying) {
      if (Replace(std::move(*retrying))) readers_->WaitForEarlierReaders();
    } else {
      firstTry_->store(false, std::memory_order_release);
    }
  }
  PELLITH_RETURN_IF_ERROR(connection);
  firstTry_->store(false, std::memory_order_release);
  if (const auto replaced = Replace(std::move(*connection))) {
    // A connection made by an earlier Connect, freed once no publisher still uses it.
    readers_->WaitForEarlierReaders();
  }
  return Ok();
}

void BusHolder::Close() {
  std::shared_ptr<BusConnection> closing = Replace(nullptr);
  firstTry_->store(false, std::memory_order_release);
  if (!closing) return;
  BusConnection::Close(std::move(closing), readers_);
}

bool BusHolder::Connected() const {
  const Lease bus(*this);
  return bus && bus->Up();
}

}  // namespace pellith
