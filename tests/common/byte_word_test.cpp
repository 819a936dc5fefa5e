/*
 * Checks functions that test eight bytes at once against one-byte predicates. For each pair, a
 * word is built from chosen bytes, and its result must be nonzero exactly when the predicate holds
 * for at least one of them. Which bits are set is not checked.
 */
#include "common/byte_word.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

namespace pellith {
namespace {

struct WordTest {
  const char* name;
  std::uint64_t (*word)(std::uint64_t);
  bool (*byte)(unsigned char);
};

// BytesEqualTo takes a second argument, so captureless lambdas fix it; they convert to the plain
// function pointers WordTest holds.
const WordTest kWordTests[] = {
    {"ZeroBytes", ZeroBytes, [](unsigned char b) { return b == 0; }},
    {"BytesEqualTo quote", [](std::uint64_t w) { return BytesEqualTo(w, '"'); },
     [](unsigned char b) { return b == '"'; }},
    {"BytesEqualTo 0xFF", [](std::uint64_t w) { return BytesEqualTo(w, 0xFF); },
     [](unsigned char b) { return b == 0xFF; }},
    {"ControlBytes", ControlBytes, [](unsigned char b) { return b < 0x20; }},
    {"NonAsciiBytes", NonAsciiBytes, [](unsigned char b) { return b >= 0x80; }},
};

std::uint64_t WordOf(const std::array<unsigned char, 8>& bytes) {
  return LoadByteWord(reinterpret_cast<const char*>(bytes.data()));
}

// The scanners rely on "no byte matches" being exact, including next to bytes that make the
// subtractions borrow (0x00, 0x1F, 0x20, 0x7F, 0x80, 0xFF).
TEST(ByteWord, SaysExactlyWhetherAnyByteMatches) {
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937_64 random(7);
  constexpr std::array<unsigned char, 10> kEdges{0x00, 0x01, 0x1F, 0x20, 0x21, '"', 0x7F, 0x80, 0xA0, 0xFF};
  for (const WordTest& test : kWordTests) {
    SCOPED_TRACE(test.name);
    // Tries each byte value at each position among filler 'a', which satisfies none of the
    // predicates, so the varied byte alone decides.
    for (int position = 0; position < 8; ++position) {
      for (int value = 0; value < 256; ++value) {
        std::array<unsigned char, 8> bytes;
        bytes.fill('a');
        bytes[position] = static_cast<unsigned char>(value);
        ASSERT_EQ(test.word(WordOf(bytes)) != 0, test.byte(static_cast<unsigned char>(value)))
            << "byte " << value << " at " << position;
      }
    }
    for (int round = 0; round < 200000; ++round) {
      std::array<unsigned char, 8> bytes;
      bool any = false;
      for (unsigned char& b : bytes) {
        const std::uint64_t r = random();
        // The low bit chooses between an edge byte and a random one, so about half the bytes are
        // edges and often end up side by side.
        b = (r & 1) != 0 ? kEdges[(r >> 1) % kEdges.size()] : static_cast<unsigned char>(r >> 8);
        any = any || test.byte(b);
      }
      ASSERT_EQ(test.word(WordOf(bytes)) != 0, any) << std::hex << WordOf(bytes);
    }
  }
}

}  // namespace
}  // namespace pellith
