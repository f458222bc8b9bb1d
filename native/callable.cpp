/*
 * Turns FunctionSpec table entries into Python function objects and carries calls through them.
 * make_function builds a Function whose vectorcall slot binds the arguments, converts a real one
 * to a C double, checks the str ones and only then runs the body. Each object keeps a pointer to
 * its spec, not a copy, so the spec must live as long as the object. A body reports failure by
 * throwing, and vectorcall turns that into a Python error and a null return. The other slots
 * answer introspection, pickling and garbage collection from the same fields.
 */
#include "callable.hpp"

#include "host.hpp"
#include "traceback.hpp"

#include <cstddef>
#include <string>

namespace montavo {

namespace {

// PyObject_GC_New does not zero this memory, so make_function has to set each field. Only the
// first spec->nparams entries of param_names are set; loops over it must stop there. The offset of
// the vectorcall field is published through members.
struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;                // tuple or None
    PyObject* code;                    // made on first use, for signature introspection
    PyObject* param_names[kMaxParams]; // interned, owned
};

Function* as_function(PyObject* self) {
    return reinterpret_cast<Function*>(self);
}

// too_few matters only when there is a default. With 5 parameters, the last defaulted, 3 given
// reads "at least 4 positional arguments (3 given)" and 6 given reads "at most 5"; without a
// default the word stays "exactly" for both.
void count_error(const FunctionSpec& s, Py_ssize_t given, bool too_few) {
    Py_ssize_t all = s.nparams;
    Py_ssize_t required = s.last_default ? all - 1 : all;
    const char* word = "exactly";
    Py_ssize_t expected = all;
    if (required != all) {
        word = too_few ? "at least" : "at most";
        expected = too_few ? required : all;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 s.name, word, expected, expected == 1 ? "" : "s", given);
}

// Returns the parameter's index, or -1 for an unknown name; the caller raises the error. The
// identity pass covers all names before the slower comparison pass starts, so an interned keyword
// costs no string comparison.
int find_param(const Function* f, PyObject* key) {
    // Interned names match by identity; names built at run time need the comparison.
    int n = f->spec->nparams;
    for (int i = 0; i < n; ++i)
        if (key == f->param_names[i]) return i;
    for (int i = 0; i < n; ++i)
        if (PyUnicode_Compare(key, f->param_names[i]) == 0) return i;
    return -1;
}

// Fills out[] in parameter order. On failure the error is set; *entry tells whether it takes the
// function's first-line traceback entry.
bool bind(const Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out, bool* entry) {
    const FunctionSpec& s = *f->spec;
    *entry = true;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t all = s.nparams;
    Py_ssize_t required = s.last_default ? all - 1 : all;
    // Without keywords the count alone settles the matter. With keywords only an excess of
    // positionals can be told here; a missing argument shows up after the keywords are placed.
    if (nkw == 0) {
        if (nargs < required || nargs > all) {
            count_error(s, nargs, nargs < required);
            return false;
        }
    } else if (nargs > all) {
        count_error(s, nargs, false);
        return false;
    }
    // A null slot means "not given yet". The duplicate test, the default and the final check for
    // gaps all rely on it.
    for (Py_ssize_t i = 0; i < all; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            // The one binding error that goes out without the function's first-line traceback
            // entry.
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            *entry = false;
            return false;
        }
        int i = find_param(f, key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name,
                         key);
            return false;
        }
        // The slot may have been filled by a positional argument or by an earlier keyword.
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         s.name, key);
            return false;
        }
        // Keyword values follow the positional ones in args: with 2 positionals, the second
        // keyword's value (k = 1) is args[3].
        out[i] = args[nargs + k];
    }
    // make_function stores a one-item tuple whenever last_default is set, so item 0 exists here.
    // The slot gets a borrowed reference, as the other slots do.
    if (s.last_default && !out[all - 1]) out[all - 1] = PyTuple_GET_ITEM(f->defaults, 0);
    // The count reported is the index of the first empty slot, not the number of values passed:
    // with slots 0 and 2 filled and 1 empty, the message says 1 given.
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!out[i]) {
            count_error(s, i, true);
            return false;
        }
    }
    return true;
}

void refuse_text(const Param& p, PyObject* value) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                 "str", Py_TYPE(value)->tp_name);
    // The caller tests for the exact type, so a str subclass arrives here too; only that case gets
    // the explanatory note.
    if (!PyUnicode_Check(value)) return;
    // The pending exception is taken out of the error indicator first, because add_note is a
    // Python call and must not run with an error set.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* note = PyUnicode_FromString(
        "montavo accepts only the built-in str here: subclasses of built-in types are refused, "
        "which is stricter than PEP 484 requires");
    PyObject* done = note ? PyObject_CallMethod(exc, "add_note", "O", note) : nullptr;
    Py_XDECREF(note);
    Py_XDECREF(done);
    // A failure to build or attach the note is dropped, so the caller still sees the TypeError.
    // Restoring it afterwards hands over the reference to exc.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

// The slots below are called from C and are noexcept: those that run C++ that can throw catch
// everything and set the Python error; the rest only call the C API, which does not throw.

PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                     PyObject* kwnames) noexcept {
    const Function* f = as_function(self);
    const FunctionSpec& s = *f->spec;
    // The line starts at the function's first line and moves as the body calls at(). The arguments
    // in c.arg are borrowed from the caller's array or from the defaults tuple.
    Call c{s.traceback_name, s.first_line, {}, 0.0};
    bool entry;
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, c.arg, &entry)) {
        if (entry) add_traceback(s.traceback_name, s.first_line);
        return nullptr;
    }
    // Conversion comes before the str checks, so when a real and a text argument are both wrong,
    // the real one's error is raised.
    for (int i = 0; i < s.nparams; ++i) {
        const Param& p = s.params[i];
        if (p.kind != Kind::Real) continue;
        PyObject* v = c.arg[i];
        if (PyFloat_CheckExact(v)) {
            c.real = PyFloat_AS_DOUBLE(v);
        } else {
            // Takes float subclasses and objects with __float__ or __index__, and so may run
            // Python code.
            c.real = PyFloat_AsDouble(v);
            // -1.0 is also a valid value; only a pending error makes it a failure.
            if (c.real == -1.0 && PyErr_Occurred()) {
                add_traceback(s.traceback_name, p.conversion_line);
                return nullptr;
            }
        }
    }
    for (int i = 0; i < s.nparams; ++i) {
        const Param& p = s.params[i];
        // The exact check refuses None and str subclasses alike. This path adds no traceback
        // entry.
        if (p.kind == Kind::Text && !PyUnicode_CheckExact(c.arg[i])) {
            refuse_text(p, c.arg[i]);
            return nullptr;
        }
    }
    try {
        return s.body(c).release();
    } catch (...) {
        set_error_from_exception();
    }
    // c.line holds the last step the body announced, so the entry points at the step that failed.
    add_traceback(s.traceback_name, c.line);
    return nullptr;
}

// Introspection: what inspect needs to treat the object like a Python function.

PyObject* get_name(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->name);
}
PyObject* get_doc(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->doc);
}
PyObject* get_annotations(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->annotations);
}
PyObject* get_defaults(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->defaults);
}
// The binder knows no keyword-only parameters, so there are no defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}
PyObject* get_module(PyObject*, void*) noexcept {
    return PyUnicode_FromString("montavo.montavo");
}

PyObject* make_code(Function* f);

PyObject* get_code(PyObject* self, void*) noexcept {
    Function* f = as_function(self);
    // The code object is compiled once; later reads share it.
    if (f->code) return Py_NewRef(f->code);
    try {
        return make_code(f);
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject* make_code(Function* f) {
    // A code object whose parameters are the function's own: compiled from a stub placed on
    // the function's first line.
    const FunctionSpec& s = *f->spec;
    std::string source(static_cast<size_t>(s.first_line - 1), '\n');
    source += "def ";
    source += s.name;
    source += "(";
    for (int i = 0; i < s.nparams; ++i) {
        if (i) source += ", ";
        source += s.params[i].name;
    }
    // The stub carries no default value; inspect takes that from __defaults__.
    source += "): pass\n";
    PyObject* module_code = Py_CompileString(source.c_str(), "montavo/montavo", Py_file_input);
    if (!module_code) return nullptr;
    // Compiling gives the module's code; the function's own code object sits among its constants.
    // The constants tuple is owned here, so the module code can be released at once.
    PyObject* consts = PyObject_GetAttrString(module_code, "co_consts");
    Py_DECREF(module_code);
    if (!consts) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        // The stub has a single def, so f->code is assigned once at most.
        if (PyCode_Check(c)) f->code = Py_NewRef(c);
    }
    Py_DECREF(consts);
    if (!f->code) {
        PyErr_SetString(PyExc_SystemError, "montavo: no code object for the signature");
        return nullptr;
    }
    // One reference stays in f->code as the cache, a second goes to the caller.
    return Py_NewRef(f->code);
}

// No entry has a setter, so assigning to these attributes from Python fails.
PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A type made from a spec learns where its vectorcall pointer lies from this member.
PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// As for builtin functions, the qualified name: pickle stores a reference to the module's
// attribute, copy and deepcopy give back the object itself.
PyObject* reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->name);
}

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A type with __get__ and no __set__ is a routine to inspect and pydoc. Giving back the function
// itself, unbound, leaves it as it was when stored on a class.
PyObject* descr_get(PyObject* self, PyObject*, PyObject*) noexcept {
    return Py_NewRef(self);
}

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U>", as_function(self)->name);
}

// Instances of a heap type own a reference to it, so the type is visited as well. The name, doc
// and parameter names are strings, which cannot be part of a cycle.
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->code);
    return 0;
}

int clear(PyObject* self) noexcept {
    Function* f = as_function(self);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->code);
    return 0;
}

void dealloc(PyObject* self) noexcept {
    Function* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first, so the collector cannot traverse the object while its fields are
    // being dropped.
    PyObject_GC_UnTrack(self);
    clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->doc);
    // Reads the spec, which must therefore still exist when the last reference goes.
    for (int i = 0; i < f->spec->nparams; ++i)
        Py_CLEAR(f->param_names[i]);
    PyObject_GC_Del(self);
    // The type may go away with its last instance, so its reference is dropped after the memory is
    // freed.
    Py_DECREF(type);
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_methods, methods},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {0, nullptr},
};

// Python code cannot instantiate the type, which would give an object with unset fields;
// make_function is the way in.
PyType_Spec type_spec = {
    "montavo.montavo.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Made on first use and kept from then on. A failed attempt leaves the pointer null, so the next
// call tries again.
PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (!type) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!type) raise();
    return type;
}

Ref annotation_text(Kind k) {
    return Ref::borrow(k == Kind::Real ? MV_TEXT("float") : MV_TEXT("str"));
}

} // namespace

Ref make_function(const FunctionSpec& spec) {
    // These Refs own what has been built so far, so a throw half-way releases it.
    Ref param_names[kMaxParams];
    Ref annotations = Ref::steal(PyDict_New());
    for (int i = 0; i < spec.nparams; ++i) {
        param_names[i] = intern(spec.params[i].name);
        need(PyDict_SetItem(annotations.get(), param_names[i].get(),
                            annotation_text(spec.params[i].kind).get()));
    }
    // Added after the parameters, the order a Python function's __annotations__ has.
    Ref ret = text(spec.return_annotation);
    need(PyDict_SetItem(annotations.get(), MV_NAME("return"), ret.get()));
    Ref defaults = Ref::borrow(Py_None);
    if (spec.last_default) {
        Ref value = text(spec.last_default);
        defaults = Ref::steal(PyTuple_Pack(1, value.get()));
    }
    Ref name = intern(spec.name);
    Ref doc = text(spec.doc);
    PyTypeObject* type = function_type();

    // The object comes last: nothing after it can fail, so a failure leaves nothing behind.
    Function* f = PyObject_GC_New(Function, type);
    if (!f) raise();
    f->vectorcall = vectorcall;
    f->spec = &spec;
    f->name = name.release();
    f->doc = doc.release();
    f->annotations = annotations.release();
    f->defaults = defaults.release();
    f->code = nullptr;
    for (int i = 0; i < spec.nparams; ++i)
        f->param_names[i] = param_names[i].release();
    // Tracking waits until all fields are set, since the collector may traverse the object from
    // then on.
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

} // namespace montavo
