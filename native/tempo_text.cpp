/*
 * Builds atempo filter text by splitting a speed into factors whose product is the speed, up to
 * the rounding of the last one.
 */
#include "tempo_text.hpp"

#include "numtext.hpp"

#include <cmath>
#include <stdexcept>

namespace montavo {

namespace {

void append_repr(std::string& out, double x) {
    char num[kNumTextMax];
    out.append(num, repr_double(x, num));
}

void append_fixed4(std::string& out, double x) {
    char num[kNumTextMax];
    out.append(num, fixed_double(x, 4, num));
}

} // namespace

std::string atempo_chain(double speed) {
    std::string out = "atempo=";
    if (speed <= 2.0) {
        append_repr(out, speed);
        return out;
    }
    if (std::isinf(speed)) throw std::domain_error("an infinite speed has no atempo chain");
    out.clear();
    double remaining = speed;
    // 5.0 halves to 2.5 and 1.25, giving "atempo=2.0,atempo=2.0,atempo=1.2500". NaN skips the loop
    // and ends as "atempo=nan".
    while (remaining > 2.0) {
        out += "atempo=2.0,";
        remaining /= 2.0;
    }
    out += "atempo=";
    append_fixed4(out, remaining);
    return out;
}

std::string atempo_chain_any(double speed) {
    // Zero must be refused here, since doubling it would never reach 0.5.
    if (!std::isfinite(speed) || speed <= 0.0)
        throw std::domain_error("the speed must be a finite number above 0");
    if (speed >= 0.5) return atempo_chain(speed);
    // Halving up to 0.5 mirrors the doubling above 2.0; the rest lies in [0.5, 1).
    std::string out;
    double remaining = speed;
    // 0.2 doubles to 0.4 and 0.8, giving "atempo=0.5,atempo=0.5,atempo=0.8000".
    while (remaining < 0.5) {
        out += "atempo=0.5,";
        remaining /= 0.5;
    }
    out += "atempo=";
    append_fixed4(out, remaining);
    return out;
}

} // namespace montavo
