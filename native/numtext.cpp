#include "numtext.hpp"

#include <charconv>
#include <cmath>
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

} // namespace

std::size_t repr_double(double x, char* out) noexcept {
    if (!std::isfinite(x)) return non_finite(x, out);
    char* p = out;
    if (std::signbit(x)) {
        *p++ = '-';
        x = -x;
    }
    // Shortest digits in scientific form: d[.ddd]e[+-]XX.
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    char* e = static_cast<char*>(std::memchr(sci, 'e', static_cast<std::size_t>(res.ptr - sci)));
    char digits[32];
    int nd = 0;
    for (char* q = sci; q < e; ++q)
        if (*q != '.') digits[nd++] = *q;
    int exp10 = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp10);
    int decpt = exp10 + 1; // digits[0] sits just before this many places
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
        for (int i = 0; i < -decpt; ++i) *p++ = '0';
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
        for (int i = nd; i < decpt; ++i) *p++ = '0';
        *p++ = '.';
        *p++ = '0';
    }
    return static_cast<std::size_t>(p - out);
}

std::size_t fixed_double(double x, int precision, char* out) noexcept {
    if (!std::isfinite(x)) return non_finite(x, out);
    auto res = std::to_chars(out, out + kNumTextMax, x, std::chars_format::fixed, precision);
    return static_cast<std::size_t>(res.ptr - out);
}

} // namespace montavo
