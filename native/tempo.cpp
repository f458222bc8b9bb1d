#include "tempo.hpp"

#include "numtext.hpp"

#include <cmath>
#include <cstring>

namespace montavo {

namespace {

Ref ascii(const char* s, std::size_t n) {
    PyObject* u = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!u) raise();
    std::memcpy(PyUnicode_1BYTE_DATA(u), s, n);
    return Ref::steal(u);
}

} // namespace

Ref build_atempo_chain(Call& c) {
    const double speed = c.real;
    char buf[16 + kNumTextMax];
    std::memcpy(buf, "atempo=", 7);

    c.at(103);
    if (speed <= 2.0) return ascii(buf, 7 + repr_double(speed, buf + 7));

    c.at(107);
    // Halving never brings infinity down to 2.0: the chain would never end.
    if (std::isinf(speed)) {
        PyErr_SetString(PyExc_ValueError,
                        "_build_atempo_chain() needs a finite speed: inf cannot be split into "
                        "atempo stages");
        raise();
    }
    // At most 1023 stages for a finite double, so the whole text fits on the stack.
    static constexpr char kStage[] = "atempo=2.0,";
    static constexpr std::size_t kStageLen = sizeof kStage - 1;
    char chain[1024 * kStageLen + sizeof buf];
    std::size_t len = 0;
    double remaining = speed;
    while (remaining > 2.0) {
        std::memcpy(chain + len, kStage, kStageLen);
        len += kStageLen;
        remaining /= 2.0;
    }
    c.at(110);
    std::memcpy(chain + len, "atempo=", 7);
    len += 7;
    len += fixed_double(remaining, 4, chain + len);
    c.at(111);
    return ascii(chain, len);
}

} // namespace montavo
