// Owning references and the "a Python error is set" exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <utility>

namespace montavo {

// Thrown when a call into the interpreter failed and left its error set. It carries nothing:
// the error itself stays in the thread state until the callable's entry point hands it over.
struct PyErrSet {};

[[noreturn]] inline void raise() {
    // Without an error the entry point would hand the interpreter NULL and nothing to explain it.
    assert(PyErr_Occurred());
    throw PyErrSet{};
}

// One strong reference. It never converts to PyObject* on its own, so every hand-over of
// ownership is spelled out as get(), release() or steal().
class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference; a null one means the interpreter has set an error.
    static Ref steal(PyObject* p) {
        if (!p) raise();
        return Ref(p);
    }
    // Like steal, but null stays null without an error (lookups that may miss).
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// For C API calls that report failure with a negative int.
inline int need(int rc) {
    if (rc < 0) raise();
    return rc;
}

} // namespace montavo
