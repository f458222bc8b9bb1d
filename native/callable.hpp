// The one callable type behind the module's four functions. A table entry describes each
// function; binding, conversion, the strict str rule and every argument message live here, so a
// body receives its arguments bound, converted and checked.
#pragma once

#include "refs.hpp"

namespace montavo {

enum class Kind { Text, Real };

struct Param {
    const char* name;
    Kind kind;
    int conversion_line; // traceback line of a failed float conversion (real parameters)
};

// One call in progress: the bound arguments and the step the body has reached.
struct Call {
    const char* function; // traceback function name, "montavo.montavo.<name>"
    int line;
    PyObject* arg[5]; // borrowed, in parameter order
    double real;      // the real-number parameter, converted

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

// A new function object for the table entry, which must outlive it.
Ref make_function(const FunctionSpec& spec);

} // namespace montavo
