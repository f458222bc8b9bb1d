// montavo._engine: the product's recap engine. Plain functions over plain values; the Python
// surface (montavo.engine) strings them together.
//
// GIL rules: every function here is entered with the GIL held. Only run_child() lets it go,
// while it waits on a child, and takes it back to deliver signals and progress.
#include "graph.hpp"
#include "plan.hpp"
#include "refs.hpp"
#include "run.hpp"
#include "tempo_text.hpp"

#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace montavo::engine {

namespace {

struct State {
    PyObject* input_error;  // montavo.errors.InputError
    PyObject* render_error; // montavo.errors.RenderError
    // The hardware encoder's one-frame probe, made once per process and ffmpeg program.
    PyObject* hardware; // (ffmpeg, usable, reason) or NULL
};

State* state_of(PyObject* module) {
    return static_cast<State*>(PyModule_GetState(module));
}

// One exception site per entry point: nothing C++ crosses into the interpreter.
template <class F> PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const PyErrSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "montavo engine: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "montavo engine: unexpected internal error");
    }
    return nullptr;
}

[[noreturn]] void refuse(PyObject* module, const std::string& message, int segment) {
    Ref msg = Ref::steal(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    Ref exc = segment ? Ref::steal(PyObject_CallFunction(state_of(module)->input_error, "Oi",
                                                         msg.get(), segment))
                      : Ref::steal(PyObject_CallOneArg(state_of(module)->input_error, msg.get()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    raise();
}

std::string utf8(PyObject* text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) raise();
    return std::string(s, static_cast<std::size_t>(n));
}

Ref str(const std::string& s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

double to_double(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) raise();
    return v;
}

const char* json_type(PyObject* v) {
    if (v == Py_None) return "null";
    if (PyBool_Check(v)) return "a boolean";
    if (PyLong_Check(v) || PyFloat_Check(v)) return "a number";
    if (PyUnicode_Check(v)) return "a string";
    if (PyList_Check(v)) return "an array";
    if (PyDict_Check(v)) return "an object";
    return Py_TYPE(v)->tp_name;
}

Ref list_of(const std::vector<std::string>& items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str(items[i]).release());
    return list;
}

// A member of a segment that must be a string; refuses with the segment's number otherwise.
std::string member(PyObject* module, PyObject* seg, const char* key, int n) {
    PyObject* v = nullptr;
    if (need(PyDict_GetItemStringRef(seg, key, &v)) == 0)
        refuse(module, std::string("has no '") + key + "'", n);
    Ref owned = Ref::steal(v);
    if (!PyUnicode_Check(v))
        refuse(module, std::string("'") + key + "' must be a string, not " + json_type(v), n);
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &size);
    if (!s) {
        // A lone surrogate: JSON escapes can make one, and nothing downstream can carry it.
        PyErr_Clear();
        refuse(module, std::string("'") + key + "' is not valid text (it holds a lone surrogate)",
               n);
    }
    std::string out(s, static_cast<std::size_t>(size));
    if (out.find('\0') != std::string::npos)
        refuse(module, std::string("'") + key + "' holds a NUL character", n);
    return out;
}

double time_member(PyObject* module, const std::string& text, const char* key, int n) {
    std::optional<double> t = parse_time(text);
    if (!t)
        refuse(module,
               std::string("'") + key + "' is not a time: '" + text +
                   "' (use seconds such as 12.5, or [HH:]MM:SS.mmm)",
               n);
    if (*t < 0) refuse(module, std::string("'") + key + "' is negative: '" + text + "'", n);
    return *t;
}

bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

PyObject* check_segments(PyObject* module, PyObject* segments) {
    if (!PyList_Check(segments))
        refuse(module, std::string("the segments must be a JSON array, not ") + json_type(segments),
               0);
    const Py_ssize_t count = PyList_GET_SIZE(segments);
    if (count == 0) refuse(module, "there are no segments: the array is empty", 0);
    Ref out = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int n = static_cast<int>(i + 1);
        Ref seg = Ref::borrow(PyList_GET_ITEM(segments, i));
        if (!PyDict_Check(seg.get()))
            refuse(module, std::string("must be an object, not ") + json_type(seg.get()), n);
        const std::string start_text = member(module, seg.get(), "start", n);
        const std::string end_text = member(module, seg.get(), "end", n);
        const std::string narration = member(module, seg.get(), "voiceover", n);
        const double start = time_member(module, start_text, "start", n);
        const double end = time_member(module, end_text, "end", n);
        if (!(start < end))
            refuse(module, "'start' (" + start_text + ") must be before 'end' (" + end_text + ")",
                   n);
        if (blank(narration)) refuse(module, "the narration ('voiceover') is empty", n);
        Ref pair = Ref::steal(Py_BuildValue("(dd)", start, end));
        need(PyList_Append(out.get(), pair.get()));
    }
    return out.release();
}

std::vector<Stretch> stretches_from(PyObject* seq) {
    Ref fast = Ref::steal(PySequence_Fast(seq, "stretches must be a sequence of (start, end)"));
    std::vector<Stretch> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        double start = 0, end = 0;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast.get(), i), "dd", &start, &end)) raise();
        out.push_back({start, end});
    }
    return out;
}

// Methods

PyObject* py_parse_time(PyObject*, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        if (!PyUnicode_Check(arg)) {
            PyErr_SetString(PyExc_TypeError, "parse_time() takes a str");
            raise();
        }
        std::optional<double> t = parse_time(utf8(arg));
        if (!t) {
            PyErr_Format(PyExc_ValueError, "not a time in ffmpeg's syntax: %R", arg);
            raise();
        }
        return PyFloat_FromDouble(*t);
    });
}

PyObject* py_check_segments(PyObject* module, PyObject* arg) {
    return guarded([&] { return check_segments(module, arg); });
}

PyObject* py_check_within(PyObject* module, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* seq = nullptr;
        double duration = 0, slack = 0;
        if (!PyArg_ParseTuple(args, "Odd", &seq, &duration, &slack)) raise();
        if (std::optional<Refusal> r = check_within(stretches_from(seq), duration, slack))
            refuse(module, r->message, r->segment);
        Py_RETURN_NONE;
    });
}

PyObject* py_accepted_container(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        const char* name = nullptr;
        int audio = 0;
        if (!PyArg_ParseTuple(args, "sp", &name, &audio)) raise();
        return PyBool_FromLong(accepted_container(name, audio != 0));
    });
}

PyObject* py_atempo_chain(PyObject*, PyObject* arg) {
    return guarded([&] { return str(atempo_chain_any(to_double(arg))).release(); });
}

PyObject* py_plan_render(PyObject* module, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* names[] = {
            "source",  "stretches", "narrations", "speed",  "overflow",   "fps",  "source_duration",
            "quality", "hardware",  "output",     "ffmpeg", "source_fps", nullptr};
        PyObject *source = nullptr, *stretches = nullptr, *narrations = nullptr;
        double speed = 1.0, fps = 30.0, source_duration = 0.0, source_fps = 0.0;
        const char *overflow = "hold", *quality = "fast", *output = "FINAL_RECAP.mp4";
        const char* ffmpeg = "ffmpeg";
        int hardware = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UOO|$dsddspssd", const_cast<char**>(names),
                                         &source, &stretches, &narrations, &speed, &overflow, &fps,
                                         &source_duration, &quality, &hardware, &output, &ffmpeg,
                                         &source_fps))
            raise();
        std::optional<Overflow> mode = overflow_from(overflow);
        if (!mode) refuse(module, std::string("unknown overflow rule '") + overflow + "'", 0);
        Render r;
        r.ffmpeg = ffmpeg;
        r.source = utf8(source);
        r.speed = speed;
        r.fps = fps;
        r.source_fps = source_fps > 0 ? source_fps : fps;
        if (!(r.fps > 0 && r.source_fps > 0 && std::isfinite(r.source_fps))) {
            PyErr_SetString(PyExc_ValueError, "frame rates must be above 0");
            raise();
        }
        r.output = output;
        r.encoder = encoder_for(quality, hardware != 0);
        if (r.encoder.name.empty())
            refuse(module, std::string("unknown quality '") + quality + "'", 0);
        std::vector<Stretch> st = stretches_from(stretches);
        Ref fast = Ref::steal(PySequence_Fast(narrations, "narrations must be a sequence"));
        if (PySequence_Fast_GET_SIZE(fast.get()) != static_cast<Py_ssize_t>(st.size())) {
            PyErr_SetString(PyExc_ValueError, "one narration per stretch is needed");
            raise();
        }
        std::vector<double> lengths;
        std::vector<std::string> audio;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
            PyObject* path = nullptr;
            double length = 0;
            if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast.get(), i), "Ud", &path, &length))
                raise();
            audio.push_back(utf8(path));
            lengths.push_back(length);
        }
        r.segments = lay_out(st, lengths, audio, *mode, source_duration, r.source_fps);
        Ref segments = Ref::steal(PyList_New(0));
        for (const SegmentPlan& s : r.segments) {
            Ref d = Ref::steal(Py_BuildValue("{sdsdsdsdsdsdsl}", "start", s.start, "length",
                                             s.length, "narration", s.narration, "take", s.take,
                                             "hold", s.hold, "total", s.total, "frames", s.frames));
            need(PyList_Append(segments.get(), d.get()));
        }
        Ref argv = list_of(render_argv(r));
        Ref graph = str(filter_graph(r));
        return Py_BuildValue("{sOsOsdsOss}", "argv", argv.get(), "graph", graph.get(), "duration",
                             planned_duration(r), "segments", segments.get(), "encoder",
                             r.encoder.name.c_str());
    });
}

std::vector<std::string> argv_from(PyObject* seq) {
    Ref fast = Ref::steal(PySequence_Fast(seq, "argv must be a sequence of str"));
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* a = PySequence_Fast_GET_ITEM(fast.get(), i);
        if (!PyUnicode_Check(a)) {
            PyErr_SetString(PyExc_TypeError, "argv must be a sequence of str");
            raise();
        }
        std::string s = utf8(a);
        if (s.find('\0') != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "an argument holds a NUL character");
            raise();
        }
        out.push_back(std::move(s));
    }
    return out;
}

Ref result_tuple(const ChildResult& r) {
    Ref out =
        Ref::steal(PyBytes_FromStringAndSize(r.out.data(), static_cast<Py_ssize_t>(r.out.size())));
    Ref err = Ref::steal(
        PyUnicode_DecodeUTF8(r.err.data(), static_cast<Py_ssize_t>(r.err.size()), "replace"));
    return Ref::steal(
        Py_BuildValue("(iOOO)", r.status, out.get(), err.get(), r.timed_out ? Py_True : Py_False));
}

// run(argv, timeout=0, on_line=None) -> (status, stdout bytes, stderr text, timed_out)
PyObject* py_run(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* names[] = {"argv", "timeout", "on_line", nullptr};
        PyObject* seq = nullptr;
        PyObject* on_line = Py_None;
        double timeout = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|dO", const_cast<char**>(names), &seq,
                                         &timeout, &on_line))
            raise();
        ChildOptions options;
        options.timeout = timeout;
        if (on_line != Py_None) {
            options.on_line = [on_line](const std::string& line) {
                Ref text = Ref::steal(PyUnicode_DecodeUTF8(
                    line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
                Ref done = Ref::steal(PyObject_CallOneArg(on_line, text.get()));
            };
        }
        return result_tuple(run_child(argv_from(seq), options)).release();
    });
}

// render(argv, duration, on_progress=None, timeout=0): the render child with its -progress
// lines turned into calls on_progress(seconds_done); RenderError on failure.
PyObject* py_render(PyObject* module, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* names[] = {"argv", "duration", "on_progress", "timeout", nullptr};
        PyObject* seq = nullptr;
        PyObject* on_progress = Py_None;
        double duration = 0, timeout = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|Od", const_cast<char**>(names), &seq,
                                         &duration, &on_progress, &timeout))
            raise();
        ChildOptions options;
        options.timeout = timeout;
        options.on_line = [on_progress](const std::string& line) {
            if (on_progress == Py_None || line.rfind("out_time_us=", 0) != 0) return;
            char* end = nullptr;
            const char* digits = line.c_str() + 12;
            long long us = std::strtoll(digits, &end, 10);
            if (end == digits || us < 0) return; // N/A before the first frame
            Ref seconds = Ref::steal(PyFloat_FromDouble(static_cast<double>(us) / 1e6));
            Ref done = Ref::steal(PyObject_CallOneArg(on_progress, seconds.get()));
        };
        ChildResult r = run_child(argv_from(seq), options);
        if (r.status == 0 && !r.timed_out) Py_RETURN_NONE;
        // The last lines say why; ffmpeg's earlier ones are mostly context.
        std::string why = r.err;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
            why.pop_back();
        std::size_t cut = why.size();
        for (int lines = 0; lines < 3 && cut != std::string::npos && cut > 0; ++lines)
            cut = why.rfind('\n', cut - 1);
        if (cut != std::string::npos && cut < why.size()) why.erase(0, cut + 1);
        std::string message = r.timed_out
                                  ? "the render took longer than its time limit and was stopped"
                                  : "ffmpeg failed with exit status " + std::to_string(r.status);
        if (!why.empty()) message += ": " + why;
        Ref msg = str(message);
        PyErr_SetObject(state_of(module)->render_error, msg.get());
        raise();
    });
}

int traverse(PyObject* module, visitproc visit, void* arg) {
    State* s = state_of(module);
    Py_VISIT(s->input_error);
    Py_VISIT(s->render_error);
    Py_VISIT(s->hardware);
    return 0;
}

int clear(PyObject* module) {
    State* s = state_of(module);
    Py_CLEAR(s->input_error);
    Py_CLEAR(s->render_error);
    Py_CLEAR(s->hardware);
    return 0;
}

void free_module(void* module) {
    clear(static_cast<PyObject*>(module));
}

// hardware_cache() -> the cached probe result or None; hardware_cache(value) stores it.
PyObject* py_hardware_cache(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    State* s = state_of(module);
    if (nargs == 0) return Py_NewRef(s->hardware ? s->hardware : Py_None);
    Py_XSETREF(s->hardware, Py_NewRef(args[0]));
    Py_RETURN_NONE;
}

int exec(PyObject* module) {
    State* s = state_of(module);
    PyObject* errors = PyImport_ImportModule("montavo.errors");
    if (!errors) return -1;
    s->input_error = PyObject_GetAttrString(errors, "InputError");
    s->render_error = PyObject_GetAttrString(errors, "RenderError");
    Py_DECREF(errors);
    if (!s->input_error || !s->render_error) return -1;
    s->hardware = nullptr;
    return 0;
}

PyMethodDef methods[] = {
    {"parse_time", py_parse_time, METH_O,
     "parse_time(text) -> seconds, from ffmpeg's time syntax; ValueError if it is not one."},
    {"check_segments", py_check_segments, METH_O,
     "check_segments(segments) -> [(start, end), ...]; InputError naming the segment."},
    {"check_within", py_check_within, METH_VARARGS,
     "check_within(stretches, duration, slack): InputError for a segment past the video's end."},
    {"accepted_container", py_accepted_container, METH_VARARGS,
     "accepted_container(format_name, audio_only) -> whether the engine reads that container."},
    {"atempo_chain", py_atempo_chain, METH_O,
     "atempo_chain(speed) -> the sound tempo filter for any finite positive speed."},
    {"plan_render", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_plan_render)),
     METH_VARARGS | METH_KEYWORDS,
     "plan_render(source, stretches, narrations, *, ...) -> dict: the render's argv and plan."},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_run)),
     METH_VARARGS | METH_KEYWORDS,
     "run(argv, timeout=0, on_line=None) -> (status, stdout, stderr, timed_out)."},
    {"render", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_render)),
     METH_VARARGS | METH_KEYWORDS,
     "render(argv, duration, on_progress=None, timeout=0): runs the render; RenderError."},
    {"hardware_cache",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_hardware_cache)), METH_FASTCALL,
     "The hardware encoder probe's result, kept for the process."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    // Module state only, no process-wide statics: the GIL guards it like any object.
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_engine",
    "The recap engine: checks, plans and the render child of montavo.recap().",
    sizeof(State),
    methods,
    slots,
    traverse,
    clear,
    free_module,
};

} // namespace

} // namespace montavo::engine

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__engine() {
    return PyModuleDef_Init(&montavo::engine::definition);
}
