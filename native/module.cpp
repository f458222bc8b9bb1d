// The module's only entry point: a create step and an execute step that build the namespace.
#include "callable.hpp"
#include "download.hpp"
#include "driver.hpp"
#include "host.hpp"
#include "speech.hpp"
#include "tempo.hpp"
#include "traceback.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace montavo {

namespace {

constexpr const char* kInitName = "init montavo.montavo";

constexpr Param download_params[] = {{"url", Kind::Text, 0}, {"output_file", Kind::Text, 0}};
constexpr Param tts_params[] = {
    {"text", Kind::Text, 0}, {"output_file", Kind::Text, 0}, {"voice", Kind::Text, 0}};
constexpr Param tempo_params[] = {{"speed", Kind::Real, 97}};
constexpr Param recap_params[] = {{"youtube_url", Kind::Text, 0},
                                  {"segments_file", Kind::Text, 0},
                                  {"speed_factor", Kind::Real, 117},
                                  {"tts_voice", Kind::Text, 0},
                                  {"output_dir", Kind::Text, 0}};

template <std::size_t N> constexpr int count(const Param (&)[N]) {
    return static_cast<int>(N);
}

constexpr FunctionSpec functions[] = {
    {"_download_video", "montavo.montavo._download_video", download_params, count(download_params),
     nullptr, "Download YouTube video via download.example API.", "None", 23, download_video},
    {"_generate_tts", "montavo.montavo._generate_tts", tts_params, count(tts_params), nullptr,
     "Generate TTS audio using speech.example API.", "None", 76, generate_tts},
    {"_build_atempo_chain", "montavo.montavo._build_atempo_chain", tempo_params,
     count(tempo_params), nullptr,
     "\n    Build ffmpeg atempo filter chain.\n    atempo is limited to 0.5-2.0 range per filter, "
     "so we chain for higher speeds.\n    ",
     "str", 97, build_atempo_chain},
    {"run_recap", "montavo.montavo.run_recap", recap_params, count(recap_params), ".",
     "\n    Main recap processing engine.\n    \n    1. Download YouTube video\n    2. Load "
     "segments.json\n    3. Generate TTS for each segment\n    4. Cut video clips\n    5. Merge "
     "clips with audio\n    6. Concatenate all clips\n    7. Convert to 9:16 vertical + apply "
     "speed\n    8. Cleanup temp files\n    \n    Returns path to FINAL_RECAP.mp4\n    ",
     "str", 114, run_recap},
};
static_assert(std::ranges::all_of(functions, fits),
              "a function in the table does not fit the callable's slots (see fits)");

struct Setting {
    const char* name;
    const char* value;
};
// Neutral defaults; a host points the module at real services by assigning these names.
const Setting settings[] = {
    {"DOWNLOAD_API_ORIGIN", "https://api.download.example"},
    {"DOWNLOAD_SITE_ORIGIN", "https://download.example"},
    {"SPEECH_ORIGIN", "https://speech.example"},
};

// Interpreters with a GIL of their own may run create steps at the same time; the first to record
// itself wins, and only its thread ever reaches the module's shared state.
std::atomic<PyInterpreterState*> first_interpreter{nullptr};

// Reads spec.<name> into module.<target>; a spec without the attribute leaves it out.
void copy_spec_attr(PyObject* spec, const char* name, PyObject* module, const char* target,
                    bool skip_none) {
    PyObject* value = nullptr;
    if (need(PyObject_GetOptionalAttrString(spec, name, &value)) == 0) return;
    Ref owned = Ref::steal(value);
    if (skip_none && value == Py_None) return;
    need(PyObject_SetAttrString(module, target, value));
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    PyInterpreterState* here = PyInterpreterState_Get();
    PyInterpreterState* expected = nullptr;
    if (!first_interpreter.compare_exchange_strong(expected, here) && expected != here) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be "
                                           "loaded into one interpreter per process.");
        return nullptr;
    }
    if (imported().module) return Py_NewRef(imported().module);
    try {
        Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        copy_spec_attr(spec, "loader", module.get(), "__loader__", false);
        copy_spec_attr(spec, "origin", module.get(), "__file__", false);
        copy_spec_attr(spec, "parent", module.get(), "__package__", false);
        copy_spec_attr(spec, "submodule_search_locations", module.get(), "__path__", true);
        return module.release();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

void bind(PyObject* ns, const char* name, PyObject* value) {
    need(PyDict_SetItemString(ns, name, value));
}

// The namespace, in its fixed order. `line` follows the step so a failure can name it.
void fill_namespace(PyObject* module, int& line, bool& registered) {
    Imported& im = imported();
    PyObject* ns = PyModule_GetDict(module);

    line = 1;
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    if (need(PyDict_Contains(modules.get(), MV_TEXT("montavo.montavo"))) == 0) {
        need(PyDict_SetItem(modules.get(), MV_TEXT("montavo.montavo"), module));
        registered = true;
    }

    for (PyObject** slot : {&im.print, &im.open, &im.enumerate})
        Py_CLEAR(*slot);
    const char* taken[] = {"print", "open", "enumerate"};
    PyObject** slots[] = {&im.print, &im.open, &im.enumerate};
    for (int i = 0; i < 3; ++i) {
        PyObject* found = nullptr;
        if (need(PyDict_GetItemStringRef(im.builtins_dict, taken[i], &found)) == 0) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", taken[i]);
            raise();
        }
        *slots[i] = found;
    }

    const char* modules_in_order[] = {"json", "subprocess", "requests", "base64",
                                      "re",   "time",       "os"};
    line = 13;
    for (const char* name : modules_in_order) {
        Ref mod = Ref::steal(PyImport_ImportModule(name));
        bind(ns, name, mod.get());
        ++line;
    }
    Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
    Ref quote = import_from(parse.get(), MV_NAME("quote"));
    bind(ns, "quote", quote.get());

    line = 21;
    for (const Setting& s : settings)
        bind(ns, s.name, text(s.value).get());

    for (const FunctionSpec& spec : functions) {
        line = spec.first_line;
        bind(ns, spec.name, make_function(spec).get());
    }

    line = 1;
    bind(ns, "__test__", Ref::steal(PyDict_New()).get());
}

int exec(PyObject* module) noexcept {
    Imported& im = imported();
    if (im.module) {
        if (im.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, "Module 'montavo' has already been imported. "
                                            "Re-initialisation is not supported.");
        return -1;
    }
    im.module = Py_NewRef(module);
    int line = 0;
    bool registered = false; // whether this step added the sys.modules entry
    try {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        need(PyObject_SetAttrString(module, "__builtins__", builtins.get()));
        Py_XSETREF(im.builtins_dict, Py_NewRef(PyModule_GetDict(builtins.get())));

        unsigned long runtime = Py_Version;
        int major = static_cast<int>((runtime >> 24) & 0xff);
        int minor = static_cast<int>((runtime >> 16) & 0xff);
        if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
            need(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                  "compile time Python version %d.%d of module '%.100s' %s "
                                  "runtime version %d.%d",
                                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "montavo.montavo",
                                  "does not match", major, minor));
        }

        fill_namespace(module, line, registered);
        return 0;
    } catch (...) {
        set_error_from_exception();
    }
    if (line) add_traceback(kInitName, line);
    // A failed import leaves nothing behind, so a later one starts afresh.
    if (registered) {
        PyObject* exc = PyErr_GetRaisedException();
        if (PyDict_DelItemString(PyImport_GetModuleDict(), "montavo.montavo") < 0) PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    Py_CLEAR(im.module);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    // The one-interpreter rule is the create step's own, so the import system must let every
    // interpreter reach it.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    // The process-wide state (Imported, the code objects and frame globals of the traceback
    // entries, the MV_NAME, MV_KW and MV_TEXT statics, the function type) has no lock of its
    // own: the GIL is its lock. The module never lets the GIL go, and only the first interpreter
    // gets past the create step, so no second GIL ever reaches that state.
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "montavo",
    "Native core of montavo, built from C++ by the montavo developers.",
    0,
    no_methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace montavo

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_montavo() noexcept {
    return PyModuleDef_Init(&montavo::definition);
}
