// Texts of doubles, byte for byte as the host's repr() and format(x, ".Nf") give them.
#pragma once

#include <cstddef>

namespace montavo {

// Room enough for any double in either form (the fixed form of 1.8e308 has 309 digits).
constexpr std::size_t kNumTextMax = 400;

// repr(x): shortest round-trip digits; positional for 1e-4 <= |x| < 1e16 with at least one
// digit after the point, otherwise exponent notation with a sign and two or more digits.
std::size_t repr_double(double x, char* out) noexcept;

// format(x, f".{precision}f"): exact value, correctly rounded, ties to even.
std::size_t fixed_double(double x, int precision, char* out) noexcept;

} // namespace montavo
