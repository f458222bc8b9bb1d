/*
 * Gives a speed as a Python string with ffmpeg's atempo filter, formatting speeds up to 2.0 in
 * place and leaving larger finite ones to atempo_chain.
 */
#include "tempo.hpp"

#include "numtext.hpp"
#include "tempo_text.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace montavo {

namespace {

// The limit of 127 makes a one-byte string, so the bytes can be copied directly; they must all be
// ASCII.
Ref ascii(const char* s, std::size_t n) {
    PyObject* u = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!u) raise();
    std::memcpy(PyUnicode_1BYTE_DATA(u), s, n);
    return Ref::steal(u);
}

} // namespace

Ref build_atempo_chain(Call& c) {
    const double speed = c.real;

    c.at(103);
    // NaN fails this test and reaches atempo_chain.
    if (speed <= 2.0) {
        char buf[16 + kNumTextMax];
        std::memcpy(buf, "atempo=", 7);
        return ascii(buf, 7 + repr_double(speed, buf + 7));
    }

    c.at(107);
    // Halving never brings infinity down to 2.0: the chain would never end.
    if (std::isinf(speed)) {
        PyErr_SetString(PyExc_ValueError,
                        "_build_atempo_chain() needs a finite speed: inf cannot be split into "
                        "atempo stages");
        raise();
    }
    const std::string chain = atempo_chain(speed);
    c.at(111);
    return ascii(chain.data(), chain.size());
}

} // namespace montavo
