#include "common/reader_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace pellith {
namespace {

using namespace std::chrono_literals;

TEST(ReaderSlots, WaitReturnsAtOnceWithoutReaders) {
  ReaderSlots slots;
  slots.WaitForEarlierReaders();
  { const ReaderSlots::Entry entry(slots); }
  slots.WaitForEarlierReaders();
}

TEST(ReaderSlots, WaitLastsUntilAnEarlierReaderLeaves) {
  ReaderSlots slots;
  std::promise<void> entered;
  std::promise<void> leave;
  std::thread reader([&] {
    const ReaderSlots::Entry entry(slots);
    entered.set_value();
    leave.get_future().wait();
  });
  entered.get_future().wait();

  auto waited = std::async(std::launch::async, [&] { slots.WaitForEarlierReaders(); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "returned while a reader was inside";
  leave.set_value();
  reader.join();
  waited.get();
}

TEST(ReaderSlots, ReadersOfEverySlotAreWaitedFor) {
  // More threads than slots, each inside at the call: none may be missed, shared slots included.
  ReaderSlots slots;
  constexpr std::size_t kReaders = ReaderSlots::kSlots + 5;
  std::atomic<std::size_t> inside{0};
  std::atomic<bool> leave{false};
  std::atomic<std::size_t> left{0};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      {
        const ReaderSlots::Entry entry(slots);
        inside.fetch_add(1);
        while (!leave.load()) std::this_thread::sleep_for(1ms);
        left.fetch_add(1);
      }
    });
  }
  while (inside.load() < kReaders) std::this_thread::sleep_for(1ms);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    leave.store(true);
  });
  slots.WaitForEarlierReaders();
  EXPECT_EQ(left.load(), kReaders);
  release.join();
  for (auto& t : readers) t.join();
}

// Readers load a shared pointer under an Entry and check that what it points to is still live;
// the owner keeps replacing it and marks each old object dead only after waiting for the readers.
TEST(ReaderSlotsConcurrency, NoReaderSeesAnObjectItsOwnerRetired) {
  struct Object {
    std::atomic<bool> live{true};
  };
  ReaderSlots slots;
  std::vector<std::unique_ptr<Object>> objects;
  objects.push_back(std::make_unique<Object>());
  std::atomic<Object*> shared{objects.back().get()};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> deadSeen{0};
  std::atomic<std::uint64_t> reads{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const ReaderSlots::Entry entry(slots);
        Object* object = shared.load(std::memory_order_seq_cst);
        for (int spin = 0; spin < 50; ++spin) {
          if (!object->live.load(std::memory_order_relaxed)) deadSeen.fetch_add(1);
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // 2000 replacements, and more while no reader has had a turn yet (a loaded machine may not have
  // run them at all by then), for 10 s at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0; round < 2000 || (reads.load() == 0 && std::chrono::steady_clock::now() < until); ++round) {
    objects.push_back(std::make_unique<Object>());
    Object* old = shared.exchange(objects.back().get(), std::memory_order_seq_cst);
    slots.WaitForEarlierReaders();
    old->live.store(false, std::memory_order_relaxed);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(deadSeen.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace pellith
