#include "tamberlo/beat_clock.h"

#include <cmath>
#include <cstdint>

namespace pellith {

namespace {

std::uint64_t ToUint64(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
  // Out-of-range values give the hardware's "indefinite" integer, as the conversion instruction does.
  if (std::isnan(x)) return kTopBit;
  if (x >= kTwo63) {
    const double rest = x - kTwo63;
    const std::int64_t low = rest < kTwo63 ? static_cast<std::int64_t>(rest) : INT64_MIN;
    return static_cast<std::uint64_t>(low) | kTopBit;
  }
  if (x >= -kTwo63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
  return kTopBit;
}

}  // namespace

std::uint64_t BeatAt(std::int64_t unixSeconds, std::int64_t tempo) {
  const double beatsPerSecond = static_cast<double>(tempo) / 60.0;
  return ToUint64(std::trunc(static_cast<double>(unixSeconds) * beatsPerSecond));
}

}  // namespace pellith
