#pragma once

namespace pellith::metrics {

// When the process started, in seconds since the Unix epoch (read once from /proc; the time of the
// first call where /proc cannot tell).
double ProcessStartTimeSeconds();

}  // namespace pellith::metrics
