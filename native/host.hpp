// The host's facilities as the bodies use them: names looked up in the module's namespace at the
// moment of use, the builtins taken at import, calls with keywords, and constant texts.
#pragma once

#include "refs.hpp"
#include "traceback.hpp"

#include <initializer_list>
#include <string_view>

namespace montavo {

// For the catch (...) of a C entry point: turns the C++ exception being handled into the Python
// error. PyErrSet keeps the error already set; bad_alloc is a MemoryError, the rest SystemError.
void set_error_from_exception() noexcept;

// What the module took from the interpreter when it was imported. Kept for the process; like
// every process-wide cache here, used only with the GIL held (see the module's slots).
struct Imported {
    PyObject* module = nullptr;        // the one module object
    PyObject* builtins_dict = nullptr; // the builtins module's namespace
    PyObject* print = nullptr;
    PyObject* open = nullptr;
    PyObject* enumerate = nullptr;
};
Imported& imported() noexcept;

Ref intern(const char* text); // the interned name, never null (raises instead)
PyObject* kwnames(std::initializer_list<const char*> names);
PyObject* constant_text(const char* utf8);

// Each macro below makes its object once per call site and keeps the reference in a static for
// the process, so the pointer it gives out stays valid without a reference of the caller's own.

// An interned name, made once per call site.
#define MV_NAME(s)                                                                                 \
    ([]() -> PyObject* {                                                                           \
        static PyObject* const n = ::montavo::intern(s).release();                                 \
        return n;                                                                                  \
    }())
// A tuple of keyword names, made once per call site.
#define MV_KW(...)                                                                                 \
    ([]() -> PyObject* {                                                                           \
        static PyObject* const k = ::montavo::kwnames({__VA_ARGS__});                              \
        return k;                                                                                  \
    }())
// A constant text, made once per call site.
#define MV_TEXT(s)                                                                                 \
    ([]() -> PyObject* {                                                                           \
        static PyObject* const t = ::montavo::constant_text(s);                                    \
        return t;                                                                                  \
    }())

// A module-level name: the module's namespace first, then the builtins; NameError otherwise.
Ref global(PyObject* name);

Ref text(std::string_view utf8);
// The host's `from module import name`, with its fallback to sys.modules and its ImportError.
Ref import_from(PyObject* module, PyObject* name);
Ref attr(PyObject* obj, PyObject* name);
// Calls with positional arguments and, optionally, keywords whose values follow them.
Ref call(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr);
Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr);
Ref add(PyObject* a, PyObject* b);      // the host's a + b
Ref item(PyObject* obj, PyObject* key); // the host's obj[key]
Ref to_str(PyObject* obj);              // the host's str(obj)
bool truth(PyObject* obj);              // the host's bool(obj)

// The builtin print taken at import, with one text.
void print(PyObject* message);

// os and subprocess from the module's namespace, as the pipeline steps use them.
Ref path_join(PyObject* dir, PyObject* name);
bool path_exists(PyObject* path);
void remove_path(PyObject* path);
Ref list_of(std::initializer_list<PyObject*> items);
Ref subprocess_run();                            // the run function itself, looked up now
void run_checked(PyObject* run, PyObject* argv); // run(argv, check=True)
Ref format(PyObject* value, PyObject* spec);     // the host's format(value, spec)

// A with-block: enters mgr, runs body, and leaves the block the way the host's with statement
// does. When the body fails, the entry for the line it reached is added (under function), the
// manager's __exit__ sees the exception, and the exception goes on from the block's own line.
template <class Body>
void with_block(PyObject* mgr, const char* function, int& line, int block_line, Body&& body);

namespace detail {
Ref enter(PyObject* mgr, Ref& exit);
void exit_clean(PyObject* mgr, PyObject* exit);
bool exit_with_error(PyObject* mgr, PyObject* exit); // true: the manager swallowed it
} // namespace detail

template <class Body>
void with_block(PyObject* mgr, const char* function, int& line, int block_line, Body&& body) {
    Ref exit;
    Ref value = detail::enter(mgr, exit);
    try {
        body(value.get());
    } catch (const PyErrSet&) {
        add_traceback(function, line);
        line = block_line;
        if (detail::exit_with_error(mgr, exit.get())) return;
        throw;
    }
    line = block_line;
    detail::exit_clean(mgr, exit.get());
}

} // namespace montavo
