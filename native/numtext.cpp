#include "numtext.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace montavo {

namespace {

// The host writes non-finite values without a sign for NaN.
std::size_t non_finite(double x, char* out) noexcept {
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (x < 0) {
        std::memcpy(out, "-inf", 4);
        return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
}

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// Shortest digits of a short decimal such as 1.5 or 0.25, without the general algorithm: the
// first k for which round(x * 10^k) / 10^k reads back as x. Only tried where each precision has
// at most one candidate and the product is exact enough to find it, so the result is the one
// the general algorithm gives.
bool short_digits(double x, char* digits, int& nd, int& decpt) noexcept {
    if (!(x >= 1e-4 && x < 1e9)) return false;
    // The gap to the next double up; x is positive and normal here.
    const double ulp = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) + 1) - x;
    for (int k = 0; k < 9; ++k) {
        const double product = x * kPow10[k];
        if (product >= 0x1p51 || kPow10[k] * ulp > 0.5) return false;
        // Round to the nearest integer, ties to even; exact for 0 <= product < 2^52.
        const double n = (product + 0x1p52) - 0x1p52;
        if (n / kPow10[k] != x) continue;
        auto v = static_cast<std::uint64_t>(n);
        char tmp[24];
        int len = static_cast<int>(std::to_chars(tmp, tmp + sizeof tmp, v).ptr - tmp);
        decpt = len - k;
        while (len > 1 && tmp[len - 1] == '0')
            --len;
        std::memcpy(digits, tmp, static_cast<std::size_t>(len));
        nd = len;
        return true;
    }
    return false;
}

// Shortest round-trip digits and the decimal point's place, by the general algorithm.
void general_digits(double x, char* digits, int& nd, int& decpt) noexcept {
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    char* e = static_cast<char*>(std::memchr(sci, 'e', static_cast<std::size_t>(res.ptr - sci)));
    nd = 0;
    for (char* q = sci; q < e; ++q)
        if (*q != '.') digits[nd++] = *q;
    int exp10 = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp10);
    decpt = exp10 + 1;
}

} // namespace

std::size_t repr_double(double x, char* out) noexcept {
    if (!std::isfinite(x)) return non_finite(x, out);
    char* p = out;
    if (std::signbit(x)) {
        *p++ = '-';
        x = -x;
    }
    char digits[32];
    int nd = 0;
    int decpt = 0; // digits[0] sits just before this many places
    if (x == 0.0) {
        digits[0] = '0';
        nd = decpt = 1;
    } else if (!short_digits(x, digits, nd, decpt)) {
        general_digits(x, digits, nd, decpt);
    }
    const int exp10 = decpt - 1;
    if (decpt <= -4 || decpt > 16) {
        *p++ = digits[0];
        if (nd > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(nd - 1));
            p += nd - 1;
        }
        *p++ = 'e';
        *p++ = exp10 < 0 ? '-' : '+';
        int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) *p++ = '0';
        p = std::to_chars(p, p + 4, a).ptr;
        return static_cast<std::size_t>(p - out);
    }
    if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -decpt; ++i)
            *p++ = '0';
        std::memcpy(p, digits, static_cast<std::size_t>(nd));
        p += nd;
    } else if (decpt < nd) {
        std::memcpy(p, digits, static_cast<std::size_t>(decpt));
        p += decpt;
        *p++ = '.';
        std::memcpy(p, digits + decpt, static_cast<std::size_t>(nd - decpt));
        p += nd - decpt;
    } else {
        std::memcpy(p, digits, static_cast<std::size_t>(nd));
        p += nd;
        for (int i = nd; i < decpt; ++i)
            *p++ = '0';
        *p++ = '.';
        *p++ = '0';
    }
    return static_cast<std::size_t>(p - out);
}

std::size_t fixed_double(double x, int precision, char* out) noexcept {
    if (!std::isfinite(x)) return non_finite(x, out);
    // Exact rounding in integers for |x| < 2^53 and precisions up to 8: x = m * 2^e, so
    // x * 10^p = m * 10^p / 2^-e, rounded half to even.
    if (std::fabs(x) < 0x1p53 && precision >= 0 && precision <= 8) {
        int e2 = 0;
        const double frac = std::frexp(std::fabs(x), &e2); // x = frac * 2^e2, frac in [0.5, 1)
        const auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
        const int shift = 53 - e2; // x = m / 2^shift
        using u128 = unsigned __int128;
        u128 scaled = static_cast<u128>(m) * static_cast<std::uint64_t>(kPow10[precision]);
        u128 q = 0;
        if (shift <= 0) {
            q = scaled << -shift;
        } else if (shift < 128) {
            q = scaled >> shift;
            const u128 rest = scaled - (q << shift);
            const u128 half = static_cast<u128>(1) << (shift - 1);
            if (rest > half || (rest == half && (q & 1))) ++q;
        }
        const auto p10 = static_cast<std::uint64_t>(kPow10[precision]);
        const auto whole = static_cast<std::uint64_t>(q / p10);
        auto part = static_cast<std::uint64_t>(q % p10);
        char* p = out;
        if (std::signbit(x)) *p++ = '-';
        p = std::to_chars(p, p + 24, whole).ptr;
        if (precision > 0) {
            *p++ = '.';
            for (int i = precision - 1; i >= 0; --i) {
                p[i] = static_cast<char>('0' + part % 10);
                part /= 10;
            }
            p += precision;
        }
        return static_cast<std::size_t>(p - out);
    }
    auto res = std::to_chars(out, out + kNumTextMax, x, std::chars_format::fixed, precision);
    return static_cast<std::size_t>(res.ptr - out);
}

} // namespace montavo
