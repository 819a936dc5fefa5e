#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pellith {

// Lets one thread wait until no reader still uses an object it has taken out of reach, while the
// readers never write a cache line that another thread's readers write: each thread counts itself
// in a slot of its own (threads beyond kSlots share slots, which only costs speed). A shared
// reference count would be written by every reader on every use.
//
// The pattern: a reader holds an Entry while it loads the shared pointer and uses the object; the
// owner stores a new pointer (or null), calls WaitForEarlierReaders, and only then frees the old
// object. A reader that entered after the store cannot have loaded the old pointer.
class ReaderSlots {
 public:
  static constexpr std::size_t kSlots = 16;

  ReaderSlots() = default;
  ReaderSlots(const ReaderSlots&) = delete;
  ReaderSlots& operator=(const ReaderSlots&) = delete;

  // Counts the calling thread as a reader for as long as it exists. Loads of the shared pointer
  // made after the Entry was made are covered.
  class Entry {
   public:
    explicit Entry(const ReaderSlots& slots);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    std::atomic<std::uint64_t>& word_;
  };

  // Returns once every Entry made before the call has ended. A slot has to have been empty once
  // since the call began: seen empty, or its count of times it became empty moved on (a thread that
  // reads in a tight loop leaves its slot empty only for instants). Readers that come and go
  // meanwhile cannot hold it off, short of threads sharing a slot that overlap without a break.
  void WaitForEarlierReaders() const;

 private:
  // A slot's word: the readers inside in the low half, how often that count fell to zero in the
  // high half, changed together so the owner never sees one without the other.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> word{0};
  };
  static constexpr std::uint64_t kCountMask = 0xffff'ffff;
  static constexpr std::uint64_t kEmptied = std::uint64_t{1} << 32;
  static std::size_t SlotOfThisThread();

  mutable std::array<Slot, kSlots> slots_;
};

}  // namespace pellith
