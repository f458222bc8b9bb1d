#include "traceback.hpp"

#include "refs.hpp"

#include <frameobject.h>

#include <map>
#include <utility>

namespace montavo {

namespace {

// Code objects are immutable, so one per (function, line) serves every later entry.
// Function names are string literals, compared by address.
// Process-wide and unlocked: the GIL guards it (see the module's slots).
std::map<std::pair<const char*, int>, PyObject*>& code_cache() {
    static std::map<std::pair<const char*, int>, PyObject*> cache;
    return cache;
}

// A new reference to the code object for (function, line).
PyObject* code_for(const char* function, int line) noexcept {
    auto key = std::make_pair(function, line);
    auto& cache = code_cache();
    auto it = cache.find(key);
    if (it != cache.end()) return Py_NewRef(it->second);
    // An empty code object reports its first line for every address, which is the line the
    // traceback shows.
    PyObject* code =
        reinterpret_cast<PyObject*>(PyCode_NewEmpty("montavo/montavo", function, line));
    if (!code) return nullptr;
    try {
        cache.emplace(key, Py_NewRef(code));
    } catch (...) {
        Py_DECREF(code); // out of memory: this entry goes uncached
    }
    return code;
}

PyObject* frame_globals() {
    static PyObject* globals = nullptr;
    if (!globals) globals = PyDict_New();
    return globals;
}

} // namespace

void add_traceback(const char* function, int line) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    PyObject* code = code_for(function, line);
    PyObject* globals = code ? frame_globals() : nullptr;
    PyFrameObject* frame =
        globals ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals,
                              nullptr)
                : nullptr;
    Py_XDECREF(code);
    // Whatever went wrong while building the entry must not replace the real error.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

} // namespace montavo
