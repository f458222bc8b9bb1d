#include "host.hpp"

#include "traceback.hpp"

#include <new>

namespace montavo {

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (const PyErrSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "montavo: unexpected internal error");
    }
}

Imported& imported() noexcept {
    static Imported state;
    return state;
}

// A new reference: the interned name need not be immortal, so every holder owns one.
Ref intern(const char* s) {
    return Ref::steal(PyUnicode_InternFromString(s));
}

PyObject* kwnames(std::initializer_list<const char*> names) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names)
        PyTuple_SET_ITEM(tuple.get(), i++, intern(name).release());
    return tuple.release();
}

PyObject* constant_text(const char* utf8) {
    PyObject* t = PyUnicode_FromString(utf8);
    if (!t) raise();
    return t;
}

Ref global(PyObject* name) {
    PyObject* found = nullptr;
    PyObject* ns = PyModule_GetDict(imported().module);
    if (need(PyDict_GetItemRef(ns, name, &found)) == 0 &&
        need(PyDict_GetItemRef(imported().builtins_dict, name, &found)) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        raise();
    }
    return Ref::steal(found);
}

Ref text(std::string_view utf8) {
    return Ref::steal(
        PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Ref import_from(PyObject* module, PyObject* name) {
    PyObject* found = nullptr;
    if (need(PyObject_GetOptionalAttr(module, name, &found))) return Ref::steal(found);
    // Like the interpreter, a submodule already in sys.modules stands in for a missing attribute
    // (circular imports), and a module without a usable __name__ or __file__ still gets its
    // ImportError.
    Ref modname = Ref::steal_or_null(PyObject_GetAttr(module, MV_NAME("__name__")));
    if (modname && !PyUnicode_Check(modname.get())) modname = Ref();
    PyErr_Clear();
    if (modname) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", modname.get(), name));
        PyObject* sub = PyImport_GetModule(full.get());
        if (sub || PyErr_Occurred()) return Ref::steal(sub);
    }
    Ref shown = modname ? modname : text("<unknown module name>");
    Ref path = Ref::steal_or_null(PyModule_GetFilenameObject(module));
    Ref message;
    if (!path) {
        PyErr_Clear();
        message = Ref::steal(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", name, shown.get()));
    } else {
        PyObject* spec = nullptr;
        int initializing = need(PyObject_GetOptionalAttr(module, MV_NAME("__spec__"), &spec));
        Ref owned = Ref::steal_or_null(spec);
        if (initializing) {
            PyObject* flag = nullptr;
            initializing = need(PyObject_GetOptionalAttr(spec, MV_NAME("_initializing"), &flag));
            Ref owned_flag = Ref::steal_or_null(flag);
            if (initializing) initializing = truth(flag);
        }
        message = Ref::steal(PyUnicode_FromFormat(
            initializing ? "cannot import name %R from partially initialized module %R (most "
                           "likely due to a circular import) (%S)"
                         : "cannot import name %R from %R (%S)",
            name, shown.get(), path.get()));
    }
    PyErr_SetImportError(message.get(), modname.get(), path.get());
    PyObject* exc = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(exc, "name_from", name) < 0) {
        Py_DECREF(exc);
        raise();
    }
    PyErr_SetRaisedException(exc);
    raise();
}

Ref attr(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

Ref call(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    auto nargs = static_cast<Py_ssize_t>(args.size()) - nkw;
    return Ref::steal(PyObject_Vectorcall(fn, const_cast<PyObject**>(args.begin()),
                                          static_cast<size_t>(nargs), kwnames));
}

Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args,
                PyObject* kwnames) {
    // The vectorcall form wants self in front of the arguments.
    PyObject* stack[8];
    if (args.size() >= 8) {
        PyErr_SetString(PyExc_SystemError, "montavo: too many arguments for a method call");
        raise();
    }
    Py_ssize_t n = 1;
    stack[0] = self;
    for (PyObject* a : args)
        stack[n++] = a;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack, static_cast<size_t>(n - nkw), kwnames));
}

Ref add(PyObject* a, PyObject* b) {
    return Ref::steal(PyNumber_Add(a, b));
}
Ref item(PyObject* obj, PyObject* key) {
    return Ref::steal(PyObject_GetItem(obj, key));
}
Ref to_str(PyObject* obj) {
    return Ref::steal(PyObject_Str(obj));
}
bool truth(PyObject* obj) {
    return need(PyObject_IsTrue(obj)) != 0;
}

void print(PyObject* message) {
    call(imported().print, {message});
}

Ref path_join(PyObject* dir, PyObject* name) {
    Ref os = global(MV_NAME("os"));
    Ref path = attr(os.get(), MV_NAME("path"));
    return call_method(path.get(), MV_NAME("join"), {dir, name});
}

bool path_exists(PyObject* p) {
    Ref os = global(MV_NAME("os"));
    Ref path = attr(os.get(), MV_NAME("path"));
    return truth(call_method(path.get(), MV_NAME("exists"), {p}).get());
}

void remove_path(PyObject* p) {
    Ref os = global(MV_NAME("os"));
    call_method(os.get(), MV_NAME("remove"), {p});
}

Ref list_of(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items)
        PyList_SET_ITEM(list.get(), i++, Py_NewRef(o));
    return list;
}

Ref subprocess_run() {
    Ref subprocess = global(MV_NAME("subprocess"));
    return attr(subprocess.get(), MV_NAME("run"));
}

void run_checked(PyObject* run, PyObject* argv) {
    call(run, {argv, Py_True}, MV_KW("check"));
}

Ref format(PyObject* value, PyObject* spec) {
    return Ref::steal(PyObject_Format(value, spec));
}

namespace detail {

// The with statement looks its two methods up on the type, not on the instance.
Ref enter(PyObject* mgr, Ref& exit) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(mgr));
    Ref enter_fn = attr(type, MV_NAME("__enter__"));
    exit = attr(type, MV_NAME("__exit__"));
    return call(enter_fn.get(), {mgr});
}

void exit_clean(PyObject* mgr, PyObject* exit) {
    call(exit, {mgr, Py_None, Py_None, Py_None});
}

namespace {

// What the interpreter does to an exception raised while another is handled: the handled one
// becomes its context, unless they are one object, and a link in the handled one's chain that
// leads back to the new one is cut, so no cycle is made. A cycle already there is walked once
// (two steps against one) and left alone. Takes over `handled`.
void chain_context(PyObject* raised, PyObject* handled) noexcept {
    if (raised == handled) {
        Py_DECREF(handled);
        return;
    }
    PyObject* o = handled;
    PyObject* slow = handled;
    bool step_slow = false;
    // The chain keeps every link alive while it is walked, so borrowed pointers suffice.
    while (PyObject* context = PyException_GetContext(o)) {
        Py_DECREF(context);
        if (context == raised) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = context;
        if (o == slow) break;
        if (step_slow) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);
        }
        step_slow = !step_slow;
    }
    PyException_SetContext(raised, handled);
}

// An error inside __exit__, or in the truth of what it gave back, replaces the body's.
[[noreturn]] void replace_error(PyObject* body_error) {
    PyObject* raised = PyErr_GetRaisedException();
    chain_context(raised, body_error);
    PyErr_SetRaisedException(raised);
    raise();
}

} // namespace

bool exit_with_error(PyObject* mgr, PyObject* exit) {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    PyObject* tb = PyException_GetTraceback(exc);
    PyObject* args[] = {mgr, type, exc, tb ? tb : Py_None};
    PyObject* swallowed = PyObject_Vectorcall(exit, args, 4, nullptr);
    Py_XDECREF(tb);
    if (!swallowed) replace_error(exc);
    int t = PyObject_IsTrue(swallowed);
    Py_DECREF(swallowed);
    if (t < 0) replace_error(exc);
    if (t) {
        Py_DECREF(exc);
        return true;
    }
    PyErr_SetRaisedException(exc);
    return false;
}

} // namespace detail

} // namespace montavo
