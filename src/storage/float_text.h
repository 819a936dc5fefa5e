#pragma once

#include <string>

namespace pellith {

// Shortest text that reads back as `value`: plain when the decimal exponent lies in [-4, 5]
// (0.0001, 123456), otherwise mantissa and exponent with a sign and at least two digits (1e+06,
// 1.5e-05). Infinities are "+Inf" and "-Inf", NaN is "NaN".
std::string FloatText(double value);

}  // namespace pellith
