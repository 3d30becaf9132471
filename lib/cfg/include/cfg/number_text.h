#pragma once
#include <string>

namespace cfg {

// The shortest decimal digits that read back as `d` (the nearest such
// sequence when several qualify), written positionally, never with an
// exponent: 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001",
// -0.0 -> "-0". `d` must be finite.
std::string numberText(double d);

}  // namespace cfg
