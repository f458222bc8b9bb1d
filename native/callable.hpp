// The one callable type behind the module's four functions. A table entry describes each
// function; binding, conversion, the strict str rule and every argument message live here, so a
// body receives its arguments bound, converted and checked.
#pragma once

#include "refs.hpp"

namespace montavo {

enum class Kind { Text, Real };

// The slots a call binds its arguments into; a table entry with more parameters cannot be built.
inline constexpr int kMaxParams = 5;

struct Param {
    const char* name;
    Kind kind;
    int conversion_line; // traceback line of a failed float conversion (real parameters)
};

// One call in progress: the bound arguments and the step the body has reached.
struct Call {
    const char* function; // traceback function name, "montavo.montavo.<name>"
    int line;
    PyObject* arg[kMaxParams]; // borrowed, in parameter order
    double real;               // the real-number parameter, converted

    void at(int l) noexcept { line = l; }
};

using Body = Ref (*)(Call&);

struct FunctionSpec {
    const char* name;
    const char* traceback_name;
    const Param* params;
    int nparams;
    const char* last_default; // default of the last parameter, or nullptr
    const char* doc;
    const char* return_annotation;
    int first_line;
    Body body;
};

// Whether a table entry fits the callable: no more parameters than the slots, one real at most
// (a call converts into a single double), and a default only with a parameter to take it.
// Tables are constexpr and checked with it, so an entry that does not fit fails the build.
constexpr bool fits(const FunctionSpec& s) {
    if (s.nparams < 0 || s.nparams > kMaxParams) return false;
    if (s.last_default && s.nparams == 0) return false;
    int reals = 0;
    for (int i = 0; i < s.nparams; ++i)
        if (s.params[i].kind == Kind::Real) ++reals;
    return reals <= 1;
}

// A new function object for the table entry, which must outlive it.
Ref make_function(const FunctionSpec& spec);

} // namespace montavo
