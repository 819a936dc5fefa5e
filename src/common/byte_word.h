#pragma once

#include <cstdint>
#include <cstring>

namespace pellith {

// Byte tests on eight bytes at once (one 64-bit word), for the scanners that skip plain text. Each
// result has the high bit set in the bytes that match; the classic "has a zero byte" form can also
// mark a byte just above a match, so the results are exact only about whether any byte matches.

constexpr std::uint64_t BroadcastByte(unsigned char b) { return 0x0101010101010101ull * b; }
inline constexpr std::uint64_t kByteHighBits = BroadcastByte(0x80);

// Eight bytes from `p`, in memory order (no alignment needed).
inline std::uint64_t LoadByteWord(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Some byte of `word` is zero.
constexpr std::uint64_t ZeroBytes(std::uint64_t word) { return (word - BroadcastByte(0x01)) & ~word & kByteHighBits; }
// Some byte of `word` equals `b`.
constexpr std::uint64_t BytesEqualTo(std::uint64_t word, unsigned char b) { return ZeroBytes(word ^ BroadcastByte(b)); }
// Some byte of `word` is a control byte (below 0x20).
constexpr std::uint64_t ControlBytes(std::uint64_t word) {
  return (word - BroadcastByte(0x20)) & ~word & kByteHighBits;
}
// Some byte of `word` is not ASCII.
constexpr std::uint64_t NonAsciiBytes(std::uint64_t word) { return word & kByteHighBits; }

}  // namespace pellith
