// montavo._engine: the product's recap engine. Plain functions over plain values; the Python
// surface (montavo.engine) strings them together.
//
// GIL rules: every function here is entered with the GIL held. run_child() lets it go while it
// waits on a child, and takes it back to deliver signals and progress; speak() and align() let
// it go for their whole computation, which touches no Python object (espeak-ng's callback runs
// in the calling thread, so it must not either); subject_shots() lets it go for its analysis.
#include "align.hpp"
#include "captions.hpp"
#include "graph.hpp"
#include "measure.hpp"
#include "plan.hpp"
#include "refs.hpp"
#include "run.hpp"
#include "subject.hpp"
#include "tempo_text.hpp"
#include "voice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace montavo::engine {

namespace {

// Kept per module object instead of in statics, so two interpreters that import the engine do not
// share exception classes, a probe result or finders. exec() fills it, and the methods reach it
// through state_of(). A new Python member here must also be visited in traverse() and dropped in
// clear(), or the collector cannot see the reference and it outlives the module.
struct State {
    PyObject* input_error;  // montavo.errors.InputError
    PyObject* render_error; // montavo.errors.RenderError
    // The hardware encoder's one-frame probe, made once per process and ffmpeg program.
    PyObject* hardware; // (ffmpeg, usable, reason) or NULL
    // --framing auto's finders not in use, each with its face cascade loaded; one for each
    // analysis running at once, since a cascade keeps the state of the picture it scans.
    std::vector<std::unique_ptr<SubjectFinder>>* subjects;
};

// The block is the one CPython allocates for the sizeof(State) given in `definition`. It belongs
// to the module: callers borrow the pointer, and clear() empties the members without freeing the
// block itself.
State* state_of(PyObject* module) {
    return static_cast<State*>(PyModule_GetState(module));
}

// The GIL let go of for a computation on plain C++ values; taken back however it ends.
class WithoutGil {
  public:
    // PyEval_SaveThread() needs the GIL held on entry and hands back this thread's state, the only
    // key to taking it again. Two of these must not be nested in one thread, since the inner one
    // would let go of a GIL that is no longer held.
    WithoutGil() : state_(PyEval_SaveThread()) {}
    // Runs during unwinding too, so when a computation throws, the GIL is back before the
    // exception reaches the handlers of guarded(), which call the C API.
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    // A copy would restore the same thread state twice.
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

  private:
    // Belongs to the thread that made the object, so the object has to be destroyed in that thread
    // as well.
    PyThreadState* state_;
};

// One exception site per entry point: nothing C++ crosses into the interpreter.
template <class F> PyObject* guarded(F&& body) noexcept {
    // The handlers go from the particular to the general: bad_alloc, system_error and domain_error
    // all derive from std::exception, so moving that handler up would turn their MemoryError,
    // OSError and ValueError into a RuntimeError.
    try {
        return body();
    } catch (const PyErrSet&) {
        // Whoever threw this had already set the Python error. Returning null hands that error on;
        // setting another here would replace it.
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::system_error& e) {
        // The C API reads the error number from errno and picks the OSError subclass by it, so the
        // code goes there first: a system_error carrying ENOENT reaches Python as
        // FileNotFoundError. Its what() text fills the file name's place in the message.
        errno = e.code().value();
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.what());
    } catch (const std::domain_error& e) {
        // The way for plain C++ code, with no Python error to set, to refuse a value:
        // py_render_all() below throws domain_error("no program to run") and the caller sees a
        // ValueError with that text.
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "montavo engine: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "montavo engine: unexpected internal error");
    }
    // Reached by the handlers that set an error without returning; null with an error set is what
    // the interpreter expects of a failed call.
    return nullptr;
}

// `what` is the subject of the sentence as the caller wants it named: "'framing'" with quotes for
// a segment's JSON member, plain "framing" for an argument, so both read alike apart from the
// name.
std::string framing_refusal(const std::string& what, const std::string& text) {
    return what + " must be centre, blur, auto or x=FRACTION with a fraction from 0 to 1, not '" +
           text + "'";
}

// Raises InputError for everything that is the user's to correct. `segment` counts from 1 and goes
// to the exception as a second argument; 0 means no segment is to blame, and the exception is then
// made from the message alone. It never returns, so callers can use the checked value on the next
// line.
[[noreturn]] void refuse(PyObject* module, const std::string& message, int segment) {
    Ref msg = Ref::steal(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    Ref exc = segment ? Ref::steal(PyObject_CallFunction(state_of(module)->input_error, "Oi",
                                                         msg.get(), segment))
                      : Ref::steal(PyObject_CallOneArg(state_of(module)->input_error, msg.get()));
    // The instance exists already, made above so that it could carry the segment number. The class
    // is read from the instance, so the two given to PyErr_SetObject() agree.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    raise();
}

// Copies the text out of the str, so the result stays good after the object is gone and while the
// GIL is let go. Text with a lone surrogate has no UTF-8 form, and the error Python sets for it is
// passed on; Checker::text_of() handles that case itself to give a refusal instead.
std::string utf8(PyObject* text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) raise();
    // Built from the length and not from the terminator, so a NUL inside the text is kept for the
    // caller to find.
    return std::string(s, static_cast<std::size_t>(n));
}

// The reverse of utf8(): the bytes must be valid UTF-8, since decoding here is strict. Output of
// child programs, which promises no such thing, goes through a decoding with "replace" instead.
Ref str(const std::string& s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

double to_double(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is both a legal value and the error mark of PyFloat_AsDouble(), so only the pending
    // error tells them apart. Without the second test a plain -1.0 would count as a failure.
    if (v == -1.0 && PyErr_Occurred()) raise();
    return v;
}

// Names a value's kind in JSON's words, because the messages are read by people who wrote JSON. A
// type JSON does not have falls through to its Python type name.
const char* json_type(PyObject* v) {
    if (v == Py_None) return "null";
    // Must come before the number test: Python's bool is a subclass of int, so True would
    // otherwise be called "a number".
    if (PyBool_Check(v)) return "a boolean";
    if (PyLong_Check(v) || PyFloat_Check(v)) return "a number";
    if (PyUnicode_Check(v)) return "a string";
    if (PyList_Check(v)) return "an array";
    if (PyDict_Check(v)) return "an object";
    return Py_TYPE(v)->tp_name;
}

Ref list_of(const std::vector<std::string>& items) {
    // The list starts with its slots empty and PyList_SET_ITEM takes over one reference for each
    // slot, hence the release() on each string. If making a string throws halfway, dropping the
    // list copes with the slots still empty.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str(items[i]).release());
    return list;
}

// A fault of the segments: where (a segment's number or 0, a member's name or empty), what
// kind (a short code a program can act on) and the sentence a person reads.
struct Fault {
    // Counted from 1, as in the messages. 0 stands for the list as a whole, and segment_faults()
    // shows it to Python as None.
    int segment = 0;
    std::string field;
    std::string code;
    std::string message;
};

// Ends the check of one member once its fault is recorded: the next member is checked anyway.
struct MemberRefused {};

// The segments' checks. Strict, the first fault is raised as InputError at once (the order of
// the checks is the order of the messages a creator meets); otherwise every member's first
// fault is kept, so one fault does not hide the next.
class Checker {
  public:
    // One object serves one call: `strict` is fixed for its life, and the faults it gathers are
    // those of a single list.
    Checker(PyObject* module, bool strict) : module_(module), strict_(strict) {}

    // The one way out for a fault in both modes. Strict, the namespace's refuse() raises
    // InputError and nothing is recorded; otherwise the fault is stored and MemberRefused unwinds
    // to the nearest member_ok(). Since neither path returns, checks can be written as a plain
    // sequence that ends at its first fault.
    [[noreturn]] void refuse(int n, const char* field, const char* code,
                             const std::string& message) {
        if (strict_) montavo::engine::refuse(module_, message, n);
        faults.push_back({n, field, code, message});
        // Has to be caught by a member_ok(). One that escaped would reach guarded() as an unknown
        // exception and hide the recorded faults behind a RuntimeError.
        throw MemberRefused{};
    }

    // Runs one member's check; false when it found a fault (kept, not raised).
    template <class F> bool member_ok(F&& check) {
        // Only MemberRefused is caught. A Python error, which includes the InputError of strict
        // mode, passes through and ends the whole call.
        try {
            check();
            return true;
        } catch (const MemberRefused&) {
            return false;
        }
    }

    // A member that must be there.
    Ref present(PyObject* seg, const char* key, int n) {
        // The lookup answers 1 for found, 0 for missing and -1 for an error, which need() deals
        // with, so the comparison sees only 0 or 1. When found, `v` is a new reference, handed to
        // the returned Ref. A member that is there but null counts as present, and is refused by
        // the kind check that follows.
        PyObject* v = nullptr;
        if (need(PyDict_GetItemStringRef(seg, key, &v)) == 0)
            refuse(n, key, "missing", std::string("has no '") + key + "'");
        return Ref::steal(v);
    }

    // A member's value that must be a string, as UTF-8 text.
    std::string text_of(PyObject* v, const char* key, int n) {
        // Also where a null member ends up: "'voiceover' must be a string, not null".
        if (!PyUnicode_Check(v))
            refuse(n, key, "type",
                   std::string("'") + key + "' must be a string, not " + json_type(v));
        Py_ssize_t size = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &size);
        if (!s) {
            // A lone surrogate: JSON escapes can make one, and nothing downstream can carry it.
            PyErr_Clear();
            // The encoding error was cleared first because this is now an ordinary fault: a Python
            // error left pending while later members are checked would spoil the C API calls that
            // follow.
            refuse(n, key, "text",
                   std::string("'") + key + "' is not valid text (it holds a lone surrogate)");
        }
        std::string out(s, static_cast<std::size_t>(size));
        if (out.find('\0') != std::string::npos)
            refuse(n, key, "text", std::string("'") + key + "' holds a NUL character");
        // Other control characters have no place in a time, a voice or a caption; tabs and line
        // breaks in a text read as spaces.
        for (std::size_t k = 0; k < out.size(); ++k) {
            // Works on bytes, which is enough here: the bytes of a multi-byte UTF-8 character are
            // all 0x80 or above, so a byte below 0x20 or equal to 0x7F is a character of its own.
            auto c = static_cast<unsigned char>(out[k]);
            // The controls U+0080 to U+009F take two bytes in UTF-8, 0xC2 and then the code point
            // itself. 0xC2 alone proves nothing, as U+00A9 is 0xC2 0xA9, so the second byte must
            // also lie in 0x80 to 0x9F.
            bool c1 = c == 0xC2 && k + 1 < out.size() &&
                      static_cast<unsigned char>(out[k + 1]) >= 0x80 &&
                      static_cast<unsigned char>(out[k + 1]) <= 0x9F;
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || c1) {
                char code[16];
                // For the two-byte controls the second byte equals the code point, so 0xC2 0x85 is
                // shown as U+0085; for the others the byte itself is the number, so a bell is
                // shown as U+0007.
                std::snprintf(code, sizeof code, "U+%04X",
                              c1 ? static_cast<unsigned>(static_cast<unsigned char>(out[k + 1]))
                                 : static_cast<unsigned>(c));
                refuse(n, key, "text",
                       std::string("'") + key + "' holds a control character (" + code + ")");
            }
        }
        return out;
    }

    // The whole check of a text member: there, a string, and free of control characters. The first
    // of these to fail ends it.
    std::string member(PyObject* seg, const char* key, int n) {
        return text_of(present(seg, key, n).get(), key, n);
    }

    // 'start' or 'end' as written: a time text, or a JSON number of seconds. Only the kind is
    // checked here, so a segment's faults are found in the same order whichever it holds.
    Ref time_written(PyObject* seg, const char* key, int n) {
        // Text gets its full check here, and the value is then returned as it came. time_value()
        // reads it later and can take for granted that it is a clean string or a number other than
        // a boolean.
        Ref v = present(seg, key, n);
        if (PyUnicode_Check(v.get()))
            text_of(v.get(), key, n);
        else if (!is_number(v.get()))
            refuse(n, key, "type",
                   std::string("'") + key + "' must be a time text or a number of seconds, not " +
                       json_type(v.get()));
        return v;
    }

    // The seconds of a time as written; `shown` is set to its text, for messages.
    double time_value(PyObject* v, const char* key, int n, std::string& shown) {
        const std::string what = std::string("'") + key + "'";
        if (PyUnicode_Check(v)) {
            // Cannot fail on a surrogate, since time_written() has already had this text through
            // text_of(). `shown` is set before the refusals below because they quote it, and the
            // start-before-end message quotes it again.
            shown = utf8(v);
            std::optional<double> t = parse_time(shown);
            if (!t)
                refuse(n, key, "time",
                       what + " is not a time: '" + shown +
                           "' (use seconds such as 12.5, or [HH:]MM:SS.mmm)");
            // Parsing accepts a sign, so a negative time is well formed and gets a message of its
            // own instead of "is not a time".
            if (*t < 0) refuse(n, key, "negative", what + " is negative: '" + shown + "'");
            return *t;
        }
        // A number is brought to whole microseconds at the end of this path: 12.3456789 becomes
        // 12345678.9, rounds to 12345679 and returns as 12.345679. Adding 0.0 turns a negative
        // zero, which passes the test for values below 0, into a plain 0.
        double x = PyFloat_AsDouble(v);
        if (x == -1.0 && PyErr_Occurred()) {
            // An integer too large for a double raises OverflowError, which here is the user's
            // fault and not the engine's. Other errors are passed on as they are.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise();
            // An integer past any float, whose text may be past what str() will write.
            PyErr_Clear();
            // With no double to test, the sign is found by comparing the Python integer with 0, so
            // that a huge negative number is called negative and not too large.
            Ref zero = Ref::steal(PyLong_FromLong(0));
            if (need(PyObject_RichCompareBool(v, zero.get(), Py_LT)))
                refuse(n, key, "negative", what + " is negative");
            refuse(n, key, "too_large", what + " is too large to be a time");
        }
        shown = utf8(Ref::steal(PyObject_Str(v)).get());
        // Comes before the comparisons because NaN is neither below 0 nor above the limit and
        // would slip past both.
        if (!std::isfinite(x))
            refuse(n, key, "not_finite",
                   what + " must be a finite number of seconds, not " + shown);
        if (x < 0) refuse(n, key, "negative", what + " is negative: " + shown);
        // The limit times a million is 9223372036854000000, just under the largest signed 64-bit
        // integer, 9223372036854775807, so a time that passes still fits once counted in
        // microseconds.
        if (x > kMostSeconds)
            refuse(n, key, "too_large", what + " is too large to be a time: " + shown);
        // On the microsecond grid a text is read to, and never -0.
        return std::round(x * 1e6) / 1e6 + 0.0;
    }

    // One segment checked: what the engine reads of it, or nothing where a member is at fault.
    Ref segment(PyObject* seg, int n);

    // In the order found: by segment, and within a segment in the order segment() makes its
    // checks. Stays empty in strict mode.
    std::vector<Fault> faults;

  private:
    // Excludes booleans, which Python counts as integers: without that, a "start" of true would be
    // taken for 1 second.
    static bool is_number(PyObject* v) {
        return (PyLong_Check(v) || PyFloat_Check(v)) && !PyBool_Check(v);
    }
    // ffmpeg counts time in microseconds in 64 bits.
    static constexpr double kMostSeconds = 9223372036854.0;

    // Borrowed: the checker lives within one call, during which the interpreter keeps the module
    // alive.
    PyObject* module_;
    bool strict_;
};

// An optional member: nothing when it is missing or null.
PyObject* optional_member(PyObject* seg, const char* key, Ref& keep) {
    // The result is a borrowed pointer that is good only as long as `keep` holds the value. Using
    // the same `keep` for the next member drops the previous one, so a result must not be used
    // past that.
    PyObject* v = nullptr;
    if (need(PyDict_GetItemStringRef(seg, key, &v)) == 0) return nullptr;
    keep = Ref::steal(v);
    // A null counts as not given, unlike in present(), so a segment may write "speed": null to
    // mean no speed of its own.
    return v == Py_None ? nullptr : v;
}

// True for an empty string as well as for one of ASCII white space only, because the search finds
// nothing in either case.
bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Checks one segment in two passes, kinds and then values, and gathers what is right into a new
// dict. Members it does not know are left out of that dict. The result is the dict only if both
// times hold and are in order; a fault in another member is recorded but does not cost the segment
// its times.
Ref Checker::segment(PyObject* seg, int n) {
    if (!PyDict_Check(seg))
        refuse(n, "", "type", std::string("must be an object, not ") + json_type(seg));
    // The members' kinds first, then their values, as a creator reads the messages.
    Ref start_written, end_written;
    std::string narration, start_text, end_text;
    double start = 0, end = 0;
    // These three run whatever the others gave, so a segment with a bad "start", a missing "end"
    // and a numeric "voiceover" yields three faults in one go.
    bool ok = member_ok([&] { start_written = time_written(seg, "start", n); });
    bool end_ok = member_ok([&] { end_written = time_written(seg, "end", n); });
    bool said = member_ok([&] { narration = member(seg, "voiceover", n); });
    // The && skips the value of a member whose kind was already refused: there is no written value
    // to read, and a second fault for the same member would only repeat the first.
    ok = ok && member_ok([&] { start = time_value(start_written.get(), "start", n, start_text); });
    end_ok = end_ok && member_ok([&] { end = time_value(end_written.get(), "end", n, end_text); });
    // The order of the two is compared only when both were read, since the 0 a failed time leaves
    // behind would give a false message.
    if (ok && end_ok)
        ok = member_ok([&] {
            // Equal times are refused too: a start and an end of 5 leave nothing to show.
            if (!(start < end))
                refuse(n, "end", "order",
                       "'start' (" + start_text + ") must be before 'end' (" + end_text + ")");
        });
    ok = ok && end_ok;
    if (said)
        member_ok([&] {
            if (blank(narration))
                refuse(n, "voiceover", "empty", "the narration ('voiceover') is empty");
        });
    // Made even when a time was at fault, so the extras below have somewhere to go and still get
    // checked. Their place is then given up, as the dict is not returned.
    Ref checked = Ref::steal(Py_BuildValue("{sdsd}", "start", start, "end", end));

    // The extras a segment may carry for itself.
    Ref keep;
    member_ok([&] {
        if (PyObject* v = optional_member(seg, "speed", keep)) {
            // A value that is not a number becomes NaN, which fails both comparisons below, so one
            // message covers a wrong kind and a wrong amount.
            double own = is_number(v) ? PyFloat_AsDouble(v) : NAN;
            // An integer too large for a double leaves an OverflowError and gives -1.0. The error
            // is dropped because -1.0 is out of range and gets the ordinary refusal.
            if (PyErr_Occurred()) PyErr_Clear();
            if (!(own >= kSpeedMin && own <= kSpeedMax))
                refuse(n, "speed", "range",
                       "'speed' must be a number from " + seconds_text(kSpeedMin) + " to " +
                           seconds_text(kSpeedMax));
            // Stores the caller's own object, not the double, so a speed written as 2 stays an
            // integer in the result.
            need(PyDict_SetItemString(checked.get(), "speed", v));
        }
    });
    member_ok([&] {
        // The optional lookup only answers whether to look further. member() then fetches the
        // value again for the full check of a text.
        if (optional_member(seg, "framing", keep)) {
            std::string text = member(seg, "framing", n);
            if (!framing_from(text))
                refuse(n, "framing", "framing", framing_refusal("'framing'", text));
            // Stores the text and not the parsed framing: the parse here is only a test, and the
            // graph functions parse the text again through framing_of().
            need(PyDict_SetItemString(checked.get(), "framing", str(text).get()));
        }
    });
    member_ok([&] {
        if (optional_member(seg, "voice", keep)) {
            std::string voice = member(seg, "voice", n);
            // A blank voice is refused, while a blank caption further down is let through: only
            // the voice has this test.
            if (blank(voice)) refuse(n, "voice", "empty", "'voice' is empty");
            need(PyDict_SetItemString(checked.get(), "voice", str(voice).get()));
        }
    });
    member_ok([&] {
        if (optional_member(seg, "caption", keep)) {
            std::string caption = member(seg, "caption", n);
            need(PyDict_SetItemString(checked.get(), "caption", str(caption).get()));
        }
    });
    // Its times, where they are right, even when another member is at fault.
    return ok ? checked : Ref::borrow(Py_None);
}

// The segments checked; strict, the first fault raised, else each segment's faults kept and
// its place None.
Ref check_list(Checker& c, PyObject* segments) {
    // The refusal is wrapped in member_ok() so that, when faults are being gathered, the call
    // still ends normally with an empty list and one fault for segment 0.
    if (!PyList_Check(segments)) {
        c.member_ok([&] {
            c.refuse(0, "", "type",
                     std::string("the segments must be a JSON array, not ") + json_type(segments));
        });
        return Ref::steal(PyList_New(0));
    }
    const Py_ssize_t count = PyList_GET_SIZE(segments);
    // No return is needed after the fault: the loop below has nothing to run over and the result
    // is an empty list.
    if (count == 0)
        c.member_ok([&] { c.refuse(0, "", "empty", "there are no segments: the array is empty"); });
    Ref out = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref seg = Ref::borrow(PyList_GET_ITEM(segments, i));
        // Put in place beforehand: if segment() throws, as it does for a segment that is not an
        // object, the assignment does not happen and None remains.
        Ref checked = Ref::borrow(Py_None);
        c.member_ok([&] { checked = c.segment(seg.get(), static_cast<int>(i + 1)); });
        // Adds one entry for each segment, faulty or not, so the result's positions match the
        // input's and entry k belongs to segment k + 1.
        need(PyList_Append(out.get(), checked.get()));
    }
    return out;
}

// In strict mode a fault leaves by an exception, so a returned list holds no None.
PyObject* check_segments(PyObject* module, PyObject* segments) {
    Checker c(module, true);
    return check_list(c, segments).release();
}

// segment_faults(segments) -> ([checked or None, ...], [(segment, field, code, message), ...]);
// None where a segment's times are at fault.
PyObject* segment_faults(PyObject* module, PyObject* segments) {
    // Faults in the data are part of the result here, not errors: the call raises only when
    // something goes wrong in Python itself.
    Checker c(module, false);
    Ref checked = check_list(c, segments);
    Ref faults = Ref::steal(PyList_New(0));
    for (const Fault& f : c.faults) {
        // An empty field and a segment of 0 become None, so a program can tell "the whole list" or
        // "the whole segment" from a named member.
        Ref field = f.field.empty() ? Ref::borrow(Py_None) : str(f.field);
        Ref segment = f.segment ? Ref::steal(PyLong_FromLong(f.segment)) : Ref::borrow(Py_None);
        Ref item =
            Ref::steal(Py_BuildValue("(OOss#)", segment.get(), field.get(), f.code.c_str(),
                                     f.message.data(), static_cast<Py_ssize_t>(f.message.size())));
        need(PyList_Append(faults.get(), item.get()));
    }
    // "O" makes the tuple take references of its own, and the two Refs then drop theirs. This is
    // the pattern for the results built below as well.
    return Py_BuildValue("(OO)", checked.get(), faults.get());
}

std::vector<Stretch> stretches_from(PyObject* seq) {
    // PySequence_Fast() gives back a list or tuple as it is and copies other iterables into a
    // list. The items read from it are borrowed, so `fast` must live as long as they are in use.
    Ref fast = Ref::steal(PySequence_Fast(seq, "stretches must be a sequence of (start, end)"));
    std::vector<Stretch> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        // PyArg_ParseTuple takes anything but a tuple for an internal error (SystemError).
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, "stretches must be a sequence of (start, end)");
            raise();
        }
        double start = 0, end = 0;
        // Takes anything that converts to a float, integers included. Order and sign of the pair
        // are not looked at here; that is left to the function the stretches are for.
        if (!PyArg_ParseTuple(item, "dd", &start, &end)) raise();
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
            // A ValueError and not an InputError, since no segment is known here. %R quotes the
            // text with its escapes, so control characters in it stay visible.
            PyErr_Format(PyExc_ValueError, "not a time in ffmpeg's syntax: %R", arg);
            raise();
        }
        return PyFloat_FromDouble(*t);
    });
}

PyObject* py_check_segments(PyObject* module, PyObject* arg) {
    return guarded([&] { return check_segments(module, arg); });
}

PyObject* py_segment_faults(PyObject* module, PyObject* arg) {
    return guarded([&] { return segment_faults(module, arg); });
}

PyObject* py_check_within(PyObject* module, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* seq = nullptr;
        double duration = 0, slack = 0;
        if (!PyArg_ParseTuple(args, "Odd", &seq, &duration, &slack)) raise();
        // refuse() does not return, so the first refusal ends the loop as an exception. None is
        // returned only when the list of refusals is empty.
        for (const Refusal& r : check_within(stretches_from(seq), duration, slack))
            refuse(module, r.message, r.segment);
        Py_RETURN_NONE;
    });
}

// within_faults(stretches, duration, slack) -> [(segment, field, code, message), ...]
PyObject* py_within_faults(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* seq = nullptr;
        double duration = 0, slack = 0;
        if (!PyArg_ParseTuple(args, "Odd", &seq, &duration, &slack)) raise();
        Ref out = Ref::steal(PyList_New(0));
        // The last argument asks for all the stretches past the end instead of stopping at the
        // first.
        for (const Refusal& r : check_within(stretches_from(seq), duration, slack, true)) {
            // The code is the fixed "past_end", and the tuple has the same four places as those of
            // segment_faults(), so a caller can join the two lists.
            Ref item = Ref::steal(Py_BuildValue("(isss#)", r.segment, r.field.c_str(), "past_end",
                                                r.message.data(),
                                                static_cast<Py_ssize_t>(r.message.size())));
            need(PyList_Append(out.get(), item.get()));
        }
        return out.release();
    });
}

PyObject* py_accepted_container(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        const char* name = nullptr;
        int audio = 0;
        // "p" takes any Python value for its truth and fills an int, which is why `audio` is not a
        // bool.
        if (!PyArg_ParseTuple(args, "sp", &name, &audio)) raise();
        return PyBool_FromLong(accepted_container(name, audio != 0));
    });
}

PyObject* py_atempo_chain(PyObject*, PyObject* arg) {
    return guarded([&] { return str(atempo_chain_any(to_double(arg))).release(); });
}

// Parses a framing that reached the engine as an argument and refuses it in the same words as the
// segments' check. Pass segment 0 where there is a single framing, as for a cover.
Framing framing_of(PyObject* module, PyObject* text, int segment) {
    std::string t = utf8(text);
    std::optional<Framing> f = framing_from(t);
    if (!f) refuse(module, framing_refusal("framing", t), segment);
    return *f;
}

// A subject's place as the analysis gave it: a fraction across the picture, or None for none.
double centre_of(PyObject* v) {
    // With no subject the window goes to the middle of the picture, so the code after this need
    // not know that none was found.
    if (v == Py_None) return 0.5;
    const double c = to_double(v);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(c >= 0 && c <= 1)) {
        PyErr_SetString(PyExc_ValueError, "a subject's centre must be from 0 to 1");
        raise();
    }
    return c;
}

// [(from_frame, centre or None), ...], the shots of subject_shots() in order.
std::vector<Framing::Subject> subjects_of(PyObject* seq) {
    Ref fast = Ref::steal(PySequence_Fast(seq, "subjects must be a sequence of (frame, centre)"));
    std::vector<Framing::Subject> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        // The frame is read as a C long to match "l" in the format below; the two must change
        // together, since the parser writes through a bare pointer.
        long from = 0;
        PyObject* centre = nullptr;
        if (!PyTuple_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "a subject is a tuple (frame, centre)");
            raise();
        }
        if (!PyArg_ParseTuple(item, "lO", &from, &centre)) raise();
        // The first subject must start at 0 and each later one above the one before. Frames 0, 48,
        // 120 pass; 0, 48, 48 and a list starting at 12 do not. Without this a stretch of frames
        // could have no subject, or two.
        if (from < 0 || (out.empty() ? from != 0 : from <= out.back().from)) {
            PyErr_SetString(PyExc_ValueError, "subjects must start at frame 0 and go forward");
            raise();
        }
        out.push_back({from, centre_of(centre)});
    }
    return out;
}

// An attribute of a plan's value (a dataclass of the Python surface), as a number.
double number_attr(PyObject* o, const char* name) {
    // Reads by attribute, so any object with the right names will do. The reference is held only
    // while the number is taken from it.
    Ref v = Ref::steal(PyObject_GetAttrString(o, name));
    if (!v) raise();
    return to_double(v.get());
}

long long_attr(PyObject* o, const char* name) {
    Ref v = Ref::steal(PyObject_GetAttrString(o, name));
    if (!v) raise();
    long n = PyLong_AsLong(v.get());
    // As with to_double(), -1 alone does not mean failure; a pending error does. A float is
    // refused here, since PyLong_AsLong() does not round.
    if (n == -1 && PyErr_Occurred()) raise();
    return n;
}

// lay_out(stretches, overflow, source_duration, source_fps, fps) -> [(start, length, narration,
// take, hold, total, frames, speed, out_start, out_frames), ...]; each stretch is (start, end,
// narration, speed).
PyObject* py_lay_out(PyObject* module, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* seq = nullptr;
        const char* overflow = nullptr;
        double source_duration = 0, source_fps = 0, fps = 0;
        if (!PyArg_ParseTuple(args, "Osddd", &seq, &overflow, &source_duration, &source_fps, &fps))
            raise();
        std::optional<Overflow> mode = overflow_from(overflow);
        if (!mode) refuse(module, std::string("unknown overflow rule '") + overflow + "'", 0);
        // Infinite rates need the explicit test, as they are above 0; NaN already fails the
        // comparison.
        if (!(fps > 0 && source_fps > 0 && std::isfinite(fps) && std::isfinite(source_fps))) {
            PyErr_SetString(PyExc_ValueError, "frame rates must be above 0");
            raise();
        }
        Ref fast = Ref::steal(
            PySequence_Fast(seq, "stretches must be a sequence of (start, end, narration, speed)"));
        std::vector<SegmentInput> inputs;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
            SegmentInput in;
            // The tuple test stands before the parse because the parser would report another type
            // as an internal error. The error of a failed parse is then cleared and replaced, so
            // callers get one TypeError that names the expected shape.
            if (!PyTuple_Check(item) ||
                !PyArg_ParseTuple(item, "dddd", &in.stretch.start, &in.stretch.end, &in.narration,
                                  &in.speed)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError,
                                "stretches must be a sequence of (start, end, narration, speed)");
                raise();
            }
            // Checked again although the segments' check has the same range, as this function can
            // be called with stretches that never went through it. The negated form also refuses
            // NaN.
            if (!(in.speed >= kSpeedMin && in.speed <= kSpeedMax)) {
                PyErr_SetString(PyExc_ValueError, "a speed must be from 0.1 to 10");
                raise();
            }
            inputs.push_back(std::move(in));
        }
        // Tested before the layout, so lay_out() is never called with nothing to lay out.
        if (inputs.empty()) {
            PyErr_SetString(PyExc_ValueError, "lay_out needs at least one stretch");
            raise();
        }
        Ref out = Ref::steal(PyList_New(0));
        for (const SegmentPlan& p : lay_out(inputs, *mode, source_duration, source_fps, fps)) {
            // The format has to follow both the order documented above and the C types: "l" for
            // the two frame counts, "d" for the rest. Variable arguments are not converted, so a
            // long given where a "d" stands would be read as garbage.
            Ref t = Ref::steal(Py_BuildValue("(ddddddlddl)", p.start, p.length, p.narration, p.take,
                                             p.hold, p.total, p.frames, p.speed, p.out_start,
                                             p.out_frames));
            need(PyList_Append(out.get(), t.get()));
        }
        return out.release();
    });
}

// Turns a graph into ([(options, file), ...], text). The order of the inputs is kept because a
// filter graph refers to its inputs by their position.
Ref graph_value(const Graph& g) {
    Ref inputs = Ref::steal(PyList_New(0));
    for (const Input& in : g.inputs) {
        Ref options = list_of(in.options);
        Ref item = Ref::steal(Py_BuildValue("(Os#)", options.get(), in.file.data(),
                                            static_cast<Py_ssize_t>(in.file.size())));
        need(PyList_Append(inputs.get(), item.get()));
    }
    return Ref::steal(Py_BuildValue("(OO)", inputs.get(), str(g.text).get()));
}

// The segments of a plan, as the surface's dataclasses hold them: their layout's numbers, the
// narration's file, the framing and, with auto, the shots' subjects.
std::vector<SegmentPlan> planned_segments(PyObject* module, PyObject* seq, double fps) {
    // Reads back the numbers that lay_out() gave and the surface stored. Only what the graphs need
    // is taken: the layout's start, take, hold, total, frames, speed and output place. `length`
    // and `narration` are left as SegmentPlan sets them.
    Ref fast = Ref::steal(PySequence_Fast(seq, "segments must be a sequence"));
    std::vector<SegmentPlan> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* seg = PySequence_Fast_GET_ITEM(fast.get(), i);
        Ref layout = Ref::steal(PyObject_GetAttrString(seg, "layout"));
        if (!layout) raise();
        SegmentPlan p;
        p.start = number_attr(layout.get(), "start");
        p.take = number_attr(layout.get(), "take");
        p.hold = number_attr(layout.get(), "hold");
        p.total = number_attr(layout.get(), "total");
        p.frames = long_attr(layout.get(), "frames");
        p.speed = number_attr(layout.get(), "speed");
        p.out_start = number_attr(layout.get(), "out_start");
        p.out_frames = long_attr(layout.get(), "out_frames");
        // These come from Python attributes, so nothing yet guarantees them. The test rules out a
        // division by a zero speed and a segment without frames in the graphs; its negated form
        // stops NaN too.
        if (!(p.speed > 0) || p.frames < 1 || p.out_frames < 1) {
            PyErr_SetString(PyExc_ValueError, "a layout needs a speed and at least one frame");
            raise();
        }
        p.fps = fps;
        Ref audio = Ref::steal(PyObject_GetAttrString(seg, "audio"));
        if (!audio) raise();
        if (!PyUnicode_Check(audio.get())) {
            PyErr_SetString(PyExc_TypeError, "each segment needs its audio file");
            raise();
        }
        p.audio = utf8(audio.get());
        Ref framing = Ref::steal(PyObject_GetAttrString(seg, "framing"));
        if (!framing) raise();
        if (!PyUnicode_Check(framing.get())) {
            PyErr_SetString(PyExc_TypeError, "a framing is a str");
            raise();
        }
        // The position plus 1, so a refusal names the segment by the number a person would count.
        p.framing = framing_of(module, framing.get(), static_cast<int>(i + 1));
        // Subjects are read for auto alone, so with the other framings the object need not have
        // that attribute.
        if (p.framing.kind == Framing::Kind::Auto) {
            Ref subjects = Ref::steal(PyObject_GetAttrString(seg, "subjects"));
            if (!subjects) raise();
            p.framing.subjects = subjects_of(subjects.get());
        }
        out.push_back(std::move(p));
    }
    if (out.empty()) {
        PyErr_SetString(PyExc_ValueError, "a plan needs at least one segment");
        raise();
    }
    return out;
}

// An output size 4:2:0 pictures can have: even sides, within what H.264 encoders take.
void check_size(const Size& size) {
    // Covers the width and then the height with the same rule: 1080 by 1920 passes, 1081 fails for
    // being odd and 8 for being too small.
    for (int side : {size.width, size.height})
        if (side < 16 || side > 8192 || side % 2 != 0) {
            PyErr_SetString(PyExc_ValueError, "an output size's sides must be even, 16 to 8192");
            raise();
        }
}

// render_graphs(source, segments, *, fps, source_fps, captions, music, music_db, source_audio,
// sound, part_threads, width, height, picture, pieces) -> {"main": graph, "mix": graph, "parts":
// [graph, ...] or None}; a graph is ([(input options, file), ...], text). The parts are each
// segment's whole picture, or with `pieces` ((segment index, first frame, end frame), ...)
// those frames of each.
PyObject* py_render_graphs(PyObject* module, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Must keep the order of the format string and of the pointers in the call below: the
        // parser matches the three by position and cannot notice a swap. The null at the end marks
        // where the names stop.
        static const char* names[] = {"source",   "segments",     "fps",      "source_fps",
                                      "captions", "music",        "music_db", "source_audio",
                                      "sound",    "part_threads", "width",    "height",
                                      "picture",  "pieces",       nullptr};
        PyObject *source = nullptr, *segments = nullptr, *source_audio = Py_None, *pieces = Py_None;
        double fps = 30.0, source_fps = 0.0, music_db = -18.0;
        const char *captions = "", *music = "", *picture = "";
        int sound = 1, part_threads = 0;
        Size size;
        // The "$" makes everything after `segments` keyword-only. Variables behind optional
        // arguments keep their initial values when not given, so the defaults are those set above.
        if (!PyArg_ParseTupleAndKeywords(
                args, kwargs, "UO|$ddssdOpiiisO", const_cast<char**>(names), &source, &segments,
                &fps, &source_fps, &captions, &music, &music_db, &source_audio, &sound,
                &part_threads, &size.width, &size.height, &picture, &pieces))
            raise();
        check_size(size);
        if (part_threads < 0) {
            PyErr_SetString(PyExc_ValueError, "part_threads must be 0 (no parts) or more");
            raise();
        }
        Render r;
        r.source = utf8(source);
        r.size = size;
        r.picture = picture;
        r.fps = fps;
        // 0, the default, means the source runs at the output's rate: with fps 30 and no
        // source_fps, both are 30.
        r.source_fps = source_fps > 0 ? source_fps : fps;
        if (!(r.fps > 0 && r.source_fps > 0 && std::isfinite(r.source_fps))) {
            PyErr_SetString(PyExc_ValueError, "frame rates must be above 0");
            raise();
        }
        r.captions = captions;
        r.mix.music = music;
        r.mix.music_db = music_db;
        // None and 0 differ here: None leaves the source's own sound out of the mix, while 0
        // brings it in with a level of 0.
        if (source_audio != Py_None) {
            r.mix.source_audio = true;
            r.mix.source_db = to_double(source_audio);
        }
        // The segments need the output rate, so this comes after the rates were settled and
        // checked. The graphs below are all made from the same `r`.
        r.segments = planned_segments(module, segments, r.fps);
        Ref main = graph_value(recap_graph(r, sound != 0));
        Ref mix = graph_value(mix_graph(r));
        Ref parts = Ref::borrow(Py_None);
        // 0 threads means that no parts are wanted. The result then has None there, not an empty
        // list.
        if (part_threads > 0) {
            parts = Ref::steal(PyList_New(0));
            if (pieces == Py_None) {
                for (std::size_t k = 0; k < r.segments.size(); ++k)
                    need(PyList_Append(parts.get(),
                                       graph_value(part_graph(r, k, part_threads)).get()));
            } else {
                Ref fast = Ref::steal(PySequence_Fast(pieces, "pieces must be a sequence"));
                if (!fast) raise();
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
                    Py_ssize_t k = 0;
                    long long first = 0, end = 0;
                    // The text after the semicolon replaces the parser's own message when the
                    // numbers do not fit. "n" and "L" call for Py_ssize_t and long long, as the
                    // three variables are declared.
                    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast.get(), i),
                                          "nLL;a piece is "
                                          "(segment, first frame, end frame)",
                                          &k, &first, &end))
                        raise();
                    // The sign is tested before the cast: -1 as a size_t is the largest value
                    // there is. The index counts from 0, unlike the segment numbers in messages.
                    if (k < 0 || static_cast<std::size_t>(k) >= r.segments.size()) {
                        PyErr_SetString(PyExc_ValueError, "a piece's segment is not in the plan");
                        raise();
                    }
                    need(PyList_Append(parts.get(),
                                       graph_value(part_graph(r, static_cast<std::size_t>(k),
                                                              part_threads, first, end))
                                           .get()));
                }
            }
        }
        // Besides the three graphs the dict carries "duration", the planned length for the same
        // segments, so a caller need not add it up.
        return Py_BuildValue("{sOsOsOsd}", "main", main.get(), "mix", mix.get(), "parts",
                             parts.get(), "duration", planned_duration(r));
    });
}

// level_chain(level, meter) -> the filters that bring one sound to `level` (an object with
// gain, limit, true_peak and peak, or None) and, with `meter`, measure it.
PyObject* py_level_chain(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* level = nullptr;
        int meter = 0;
        if (!PyArg_ParseTuple(args, "Op", &level, &meter)) raise();
        // Left empty for None, which is not the same as a Loudness with default values:
        // level_chain() is told that there is no level to reach.
        std::optional<Loudness> l;
        if (level != Py_None) {
            Loudness v;
            v.true_peak = number_attr(level, "true_peak");
            Ref gain = Ref::steal(PyObject_GetAttrString(level, "gain"));
            if (!gain) raise();
            // A gain of None leaves the field as Loudness sets it, so "no gain known" and a gain
            // of 0 stay apart.
            if (gain.get() != Py_None) v.gain = to_double(gain.get());
            // Reads the two flags in one loop by pairing each attribute's name with the field it
            // fills. The truth test can itself raise in Python, and need() stops on that before
            // the flag is set.
            for (auto [name, flag] : {std::pair{"limit", &v.limit}, std::pair{"peak", &v.peak}}) {
                Ref b = Ref::steal(PyObject_GetAttrString(level, name));
                if (!b) raise();
                *flag = need(PyObject_IsTrue(b.get())) != 0;
            }
            l = v;
        }
        return str(level_chain(l, meter != 0)).release();
    });
}

// encoder(quality, hardware) -> (name, [options, ...]); InputError for an unknown quality.
PyObject* py_encoder(PyObject* module, PyObject* args) {
    return guarded([&]() -> PyObject* {
        const char* quality = nullptr;
        int hardware = 0;
        if (!PyArg_ParseTuple(args, "sp", &quality, &hardware)) raise();
        // An encoder without a name is how encoder_for() says that it does not know the quality,
        // so the name is tested before anything is built from it.
        const Encoder e = encoder_for(quality, hardware != 0);
        if (e.name.empty()) refuse(module, std::string("unknown quality '") + quality + "'", 0);
        // The temporary list lives until the end of this statement and "O" takes a reference of
        // its own, so the tuple keeps the list after the temporary is gone.
        return Py_BuildValue("(sO)", e.name.c_str(), list_of(e.options).get());
    });
}

// seconds_text(seconds) -> the short fixed text the graphs write times in.
PyObject* py_seconds_text(PyObject*, PyObject* arg) {
    return guarded([&] { return str(seconds_text(to_double(arg))).release(); });
}

// frame_graph(framing, captions="", centre=None, width=1080, height=1920, picture="") -> the
// cover's filter
// graph; InputError for a bad framing. `centre`: with auto, the subject's place at that moment.
PyObject* py_frame_graph(PyObject* module, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* framing = nullptr;
        PyObject* centre = Py_None;
        const char *captions = "", *picture = "";
        Size size;
        if (!PyArg_ParseTuple(args, "U|sOiis", &framing, &captions, &centre, &size.width,
                              &size.height, &picture))
            raise();
        check_size(size);
        // There is one framing and no plan here, so a refusal names no segment.
        Framing f = framing_of(module, framing, 0);
        // A single frame is treated as a video with one subject from frame 0 on. With the other
        // framings `centre` is not read at all, not even to check it.
        if (f.kind == Framing::Kind::Auto) f.subjects = {{0, centre_of(centre)}};
        return str(frame_graph(f, captions, size, picture)).release();
    });
}

// crop_windows(framing, width, height, out_width=1080, out_height=1920, picture='', subjects=())
//   -> ((x, y, width, height) of the picture, [(x, y, width, height), ...] of the windows)
PyObject* py_crop_windows(PyObject* module, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* framing = nullptr;
        PyObject* subjects = nullptr;
        const char* picture = "";
        int width = 0, height = 0;
        Size size;
        if (!PyArg_ParseTuple(args, "Uii|iisO", &framing, &width, &height, &size.width,
                              &size.height, &picture, &subjects))
            raise();
        check_size(size);
        if (width < 2 || height < 2) {
            PyErr_SetString(PyExc_ValueError, "a frame's sides must be 2 pixels at least");
            raise();
        }
        Framing f = framing_of(module, framing, 0);
        // Without the argument, auto keeps the subjects that parsing the text gave it. An empty
        // sequence is accepted too, and gives an empty list.
        if (f.kind == Framing::Kind::Auto && subjects != nullptr)
            f.subjects = subjects_of(subjects);
        // `pic` is the part of the frame that holds the picture and `windows` the crops, all
        // computed from the same framing, size and `picture` that the graphs are made from.
        auto [pic, windows] = crop_windows(f, width, height, size, picture);
        Ref list = Ref::steal(PyList_New(0));
        if (!list) raise();
        for (const Rect& w : windows) {
            Ref t = Ref::steal(Py_BuildValue("(iiii)", w.x, w.y, w.width, w.height));
            if (!t || PyList_Append(list.get(), t.get()) < 0) raise();
        }
        return Py_BuildValue("((iiii)O)", pic.x, pic.y, pic.width, pic.height, list.get());
    });
}

Sampling sampling_of(PyObject* v) {
    Sampling s;
    // Checked by hand because the parser takes anything but a tuple for an internal error, and a
    // list is an easy thing to pass here.
    if (!PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "a sampling is a tuple (width, height, step)");
        raise();
    }
    if (!PyArg_ParseTuple(v, "iii", &s.width, &s.height, &s.step)) raise();
    // The step must be at least 1, since it is how far the analysis moves on at a time; both sides
    // must be at least 2 pixels.
    if (s.width < 2 || s.height < 2 || s.step < 1) {
        PyErr_SetString(PyExc_ValueError, "a sampling is (width, height, step), all positive");
        raise();
    }
    return s;
}

// subject_filter(start, length, fps, width, height, cuts_file)
//   -> {"input": [options, ...], "graph": text, "sampling": (width, height, step)}
PyObject* py_subject_filter(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        const char* cuts = nullptr;
        double start = 0, length = 0, fps = 0;
        int width = 0, height = 0;
        if (!PyArg_ParseTuple(args, "dddiis", &start, &length, &fps, &width, &height, &cuts))
            raise();
        // Chosen once and used twice: the filter is built from it and the caller gets it back. It
        // has to go to subject_shots() with the frames, because the raw bytes do not say what size
        // they are.
        const Sampling s = sampling_for(width, height, fps, length);
        auto [options, graph] = subject_filter(start, length, fps, s, cuts);
        return Py_BuildValue("{sOsOs(iii)}", "input", list_of(options).get(), "graph",
                             str(graph).get(), "sampling", s.width, s.height, s.step);
    });
}

// One of the module's idle finders for a call, or a new one made when the call needs it; taken
// and given back with the GIL held.
class FinderLease {
  public:
    // Takes a finder from the end of the idle list, which removes it there, so no two calls hold
    // the same one. It makes none itself: loading a cascade takes time and is left to finder(),
    // which can run without the GIL.
    explicit FinderLease(State* st) : st_(st) {
        // The list is made at the first call, as a module that never analyses subjects has no need
        // of it; clear() deletes it.
        if (!st_->subjects) st_->subjects = new std::vector<std::unique_ptr<SubjectFinder>>();
        if (!st_->subjects->empty()) {
            finder_ = std::move(st_->subjects->back());
            st_->subjects->pop_back();
        }
    }
    ~FinderLease() {
        // Empty when finder() was never reached, or when loading failed with an exception. There
        // is nothing to give back then.
        if (!finder_) return;
        try {
            // Changes the list shared by all calls, so it must run with the GIL held: the lease
            // has to be declared outside the block that lets the GIL go. A destructor that threw
            // here could end the process, hence the catch around it.
            st_->subjects->push_back(std::move(finder_));
        } catch (const std::bad_alloc&) {
            // not kept: the next call loads another
        }
    }
    FinderLease(const FinderLease&) = delete;
    FinderLease& operator=(const FinderLease&) = delete;

    // Touches no Python object: called without the GIL.
    SubjectFinder& finder() {
        // The second call in one lease gets the same finder. A failed load throws and leaves the
        // pointer empty, which the destructor allows for.
        if (!finder_) finder_ = std::make_unique<SubjectFinder>(face_cascade_file());
        return *finder_;
    }

  private:
    State* st_;
    std::unique_ptr<SubjectFinder> finder_;
};

// subject_shots(frames, cuts_text, sampling)
//   -> [(from_frame, centre or None, "face"|"motion"|"saliency"|"none"), ...]
// The analysis runs without the GIL, so analyses in threads run at once. The frames' buffer is
// held until the GIL is back: bytes do not change, and a bytearray cannot be resized meanwhile.
PyObject* py_subject_shots(PyObject* module, PyObject* args) {
    return guarded([&]() -> PyObject* {
        Py_buffer frames;
        PyObject *cuts = nullptr, *sampling = nullptr;
        if (!PyArg_ParseTuple(args, "y*UO", &frames, &cuts, &sampling)) raise();
        // Declared right after the parse succeeded, so that the buffer is released on every way
        // out below, exceptions included. Its destructor calls the C API, and it runs after the
        // inner block has taken the GIL back.
        struct Release {
            Py_buffer* b;
            ~Release() { PyBuffer_Release(b); }
        } release{&frames};
        // Everything that reads Python objects is done before the GIL is let go: the sampling, the
        // cuts and the view of the frames' bytes.
        const Sampling s = sampling_of(sampling);
        const std::vector<long> cut_frames = cuts_from_log(utf8(cuts));
        const std::string_view view(static_cast<const char*>(frames.buf),
                                    static_cast<std::size_t>(frames.len));
        // Outside the inner block on purpose: it is made before the GIL goes and destroyed after
        // it returns, because both ends touch the module's shared list.
        FinderLease lease(state_of(module));
        std::vector<Shot> shots;
        {
            // Destroyed at the brace below, so the list that follows is built with the GIL held.
            // `shots` is declared outside to outlast the block.
            WithoutGil unlocked;
            shots = lease.finder().shots(view, s, cut_frames);
        }
        Ref out = Ref::steal(PyList_New(0));
        for (const Shot& shot : shots) {
            // The centre stays None when no subject was found, so Python can tell that from a
            // subject in the middle; centre_of() later reads such a None as 0.5.
            Ref centre =
                shot.centre ? Ref::steal(PyFloat_FromDouble(*shot.centre)) : Ref::borrow(Py_None);
            const char* by = shot.by == Shot::By::Face       ? "face"
                             : shot.by == Shot::By::Motion   ? "motion"
                             : shot.by == Shot::By::Saliency ? "saliency"
                                                             : "none";
            Ref item = Ref::steal(Py_BuildValue("(lOs)", shot.from, centre.get(), by));
            need(PyList_Append(out.get(), item.get()));
        }
        return out.release();
    });
}

// The voice's word starts: a sequence of (code point index, seconds).
std::vector<WordStart> word_starts_of(PyObject* seq) {
    std::vector<WordStart> out;
    // None means that the voice gave no word times, and the cues are then made from an empty list.
    if (seq == Py_None) return out;
    Ref fast = Ref::steal(PySequence_Fast(seq, "starts must be a sequence of (index, seconds)"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        Py_ssize_t index = 0;
        double at = 0;
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        if (!PyTuple_Check(item) || !PyArg_ParseTuple(item, "nd", &index, &at)) {
            // Replaces the parser's error with one message for a wrong type, a wrong length and a
            // wrong kind of number.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "starts must be a sequence of (index, seconds)");
            raise();
        }
        // A negative index points at no character and is skipped, not refused. The cast below
        // would turn -1 into a huge position.
        if (index < 0) continue;
        out.push_back({static_cast<std::size_t>(index), at});
    }
    return out;
}

// caption_cues(text, begin, spoken, limit, max_words=4, max_line=18, starts=None, scale=1,
//              language="", most_words=64) -> [cue, ...]
PyObject* py_caption_cues(PyObject* module, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* names[] = {"text",      "begin",      "spoken", "limit",
                                      "max_words", "max_line",   "starts", "scale",
                                      "language",  "most_words", nullptr};
        PyObject* text = nullptr;
        PyObject* starts = Py_None;
        const char* language = "";
        double begin = 0, spoken = 0, limit = 0, scale = 1;
        CaptionLayout layout;
        // Everything after `limit` is optional and may be given by position or by name. The
        // pointers into `layout` are written only for arguments that are given, so its own
        // defaults hold for the others.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Uddd|iiOdsi", const_cast<char**>(names),
                                         &text, &begin, &spoken, &limit, &layout.max_words,
                                         &layout.max_line, &starts, &scale, &language,
                                         &layout.most_words))
            raise();
        // Copied into the layout because `language` points into a Python object.
        layout.language = language;
        if (layout.max_words < 1 || layout.max_line < 1 || layout.most_words < 1) {
            PyErr_SetString(PyExc_ValueError,
                            "max_words, max_line and most_words must be at least 1");
            raise();
        }
        // NaN fails the first test and infinity the second.
        if (!(scale > 0) || !std::isfinite(scale)) {
            PyErr_SetString(PyExc_ValueError, "scale must be a positive number");
            raise();
        }
        // Counts code points, as Python's len() does, and not UTF-8 bytes: a text of 10 Cyrillic
        // letters counts 10, although it takes 20 bytes. Testing before the work starts bounds the
        // time spent on one caption.
        const auto chars = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
        if (chars > kCaptionMaxChars)
            refuse(module,
                   "a caption is " + std::to_string(chars) +
                       " characters long; captions take at most " +
                       std::to_string(kCaptionMaxChars),
                   0);
        // The indices count code points of the same text, so they must have been made for exactly
        // this string: a caption that was trimmed or changed after the voice read it would shift
        // them.
        const std::vector<WordStart> voiced = word_starts_of(starts);
        Ref out = Ref::steal(PyList_New(0));
        for (const Cue& c : caption_cues(utf8(text), begin, spoken, limit, layout, voiced, scale)) {
            Ref lines = list_of(c.lines);
            Ref words = Ref::steal(PyList_New(0));
            for (const CaptionWord& w : c.words) {
                Ref word = Ref::steal(
                    Py_BuildValue("(s#Odd)", w.text.data(), static_cast<Py_ssize_t>(w.text.size()),
                                  w.space_before ? Py_True : Py_False, w.start, w.end));
                need(PyList_Append(words.get(), word.get()));
            }
            // Handed on as plain integers beside `lines` and `words`, so the Python side gets the
            // line breaks without having to work them out from the texts.
            Ref breaks = Ref::steal(PyList_New(0));
            for (std::size_t b : c.breaks) {
                Ref at = Ref::steal(PyLong_FromSize_t(b));
                need(PyList_Append(breaks.get(), at.get()));
            }
            Ref cue = Ref::steal(Py_BuildValue("{sdsdsOsOsO}", "start", c.start, "end", c.end,
                                               "lines", lines.get(), "words", words.get(), "breaks",
                                               breaks.get()));
            need(PyList_Append(out.get(), cue.get()));
        }
        return out.release();
    });
}

// text_widths(texts, family, emoji_family, bold, size) -> [pixels, ...]
PyObject* py_text_widths(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* texts = nullptr;
        const char* family = nullptr;
        const char* emoji = nullptr;
        int bold = 0;
        double size = 0;
        if (!PyArg_ParseTuple(args, "Ossbd", &texts, &family, &emoji, &bold, &size)) raise();
        // The upper bound also keeps out infinity, and NaN fails both comparisons.
        if (!(size > 0 && size < 10000)) {
            PyErr_SetString(PyExc_ValueError, "size must be a positive number of pixels");
            raise();
        }
        // The whole list is copied to C++ strings first, so that one call measures all the texts
        // and a bad item is refused before any measuring.
        Ref fast = Ref::steal(PySequence_Fast(texts, "texts must be a sequence of str"));
        std::vector<std::string> all;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
            PyObject* t = PySequence_Fast_GET_ITEM(fast.get(), i);
            if (!PyUnicode_Check(t)) {
                PyErr_SetString(PyExc_TypeError, "texts must be a sequence of str");
                raise();
            }
            all.push_back(utf8(t));
        }
        // Runs with the GIL held, so other Python threads wait while the texts are measured.
        std::vector<double> widths = text_widths(all, family, emoji, bold != 0, size);
        // One width for each text, in the order given, so the caller can pair them by position.
        Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(widths.size())));
        for (std::size_t i = 0; i < widths.size(); ++i)
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                            Ref::steal(PyFloat_FromDouble(widths[i])).release());
        return out.release();
    });
}

// undrawn(text, family, emoji_family, bold) -> [code point, ...] no installed font draws.
PyObject* py_undrawn(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* text = nullptr;
        const char* family = nullptr;
        const char* emoji = nullptr;
        int bold = 0;
        if (!PyArg_ParseTuple(args, "Ussp", &text, &family, &emoji, &bold)) raise();
        // The family names are pointers into the Python strings. They stay good because the
        // argument tuple holds those strings until the call returns.
        const auto missing = undrawn(utf8(text), family, emoji, bold != 0);
        Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(missing.size())));
        for (std::size_t i = 0; i < missing.size(); ++i)
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                            Ref::steal(PyLong_FromUnsignedLong(missing[i])).release());
        return out.release();
    });
}

// emoji_spans(text) -> [(start, end), ...]: the runs of emoji, as str indices.
PyObject* py_emoji_spans(PyObject*, PyObject* text) {
    // Walks the text once, jumping from the end of one run to the next. Reading by character makes
    // the positions str indices, ready for slicing in Python.
    return guarded([&]() -> PyObject* {
        if (!PyUnicode_Check(text)) {
            PyErr_SetString(PyExc_TypeError, "text must be a str");
            raise();
        }
        Ref out = Ref::steal(PyList_New(0));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        for (Py_ssize_t i = 0; i < n;) {
            if (!is_emoji_char(PyUnicode_READ_CHAR(text, i))) {
                ++i;
                continue;
            }
            // Extends the run while the characters belong to it; `j` ends one past the last. For
            // "ab", two emoji and "c", i is 2 and j goes from 3 to 4, giving (2, 4).
            Py_ssize_t j = i + 1;
            while (j < n && is_emoji_char(PyUnicode_READ_CHAR(text, j)))
                ++j;
            Ref span = Ref::steal(Py_BuildValue("(nn)", i, j));
            need(PyList_Append(out.get(), span.get()));
            // Goes on at the character that ended the run, which was already found not to be an
            // emoji. Continuing at i + 1 instead would report the rest of the run a second time.
            i = j;
        }
        return out.release();
    });
}

// script_runs(text) -> [(start, end, script), ...]: the stretches of text in each script, as
// str indices.
PyObject* py_script_runs(PyObject*, PyObject* text) {
    return guarded([&]() -> PyObject* {
        if (!PyUnicode_Check(text)) {
            PyErr_SetString(PyExc_TypeError, "text must be a str");
            raise();
        }
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        // Held to the same limit as a caption, but told as a ValueError: no segment or user's text
        // is being refused here.
        if (static_cast<std::size_t>(n) > kCaptionMaxChars) {
            PyErr_SetString(PyExc_ValueError, "text is too long");
            raise();
        }
        // Copied one code point to an element, so a position in `chars` equals the str index and
        // the runs need no conversion on the way back.
        std::u32string chars(static_cast<std::size_t>(n), U'\0');
        for (Py_ssize_t i = 0; i < n; ++i)
            chars[static_cast<std::size_t>(i)] = PyUnicode_READ_CHAR(text, i);
        const auto runs = script_runs(chars);
        Ref out = Ref::steal(PyList_New(0));
        for (const auto& run : runs) {
            Ref item =
                Ref::steal(Py_BuildValue("(nns)", static_cast<Py_ssize_t>(run.start),
                                         static_cast<Py_ssize_t>(run.end), run.script.c_str()));
            need(PyList_Append(out.get(), item.get()));
        }
        return out.release();
    });
}

// speak(text, voice, *, rate=0, gap=0) -> (s16le bytes, sample rate, [(character, start), ...])
PyObject* py_speak(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* names[] = {"text", "voice", "rate", "gap", nullptr};
        PyObject* text = nullptr;
        PyObject* voice = nullptr;
        SpeakOptions options;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU|$ii", const_cast<char**>(names), &text,
                                         &voice, &options.rate, &options.gap))
            raise();
        // Both texts are copied before the GIL goes, since the synthesis must not read from Python
        // objects.
        const std::string t = utf8(text), v = utf8(voice);
        Spoken spoken;
        {
            // Long syntheses leave other Python threads running. An exception from speak() passes
            // through this block, which takes the GIL back before guarded() turns it into a Python
            // error.
            WithoutGil unlocked;
            spoken = speak(t, v, options);
        }
        // The length is in bytes, two for each sample: 22050 samples make 44100 bytes.
        // `spoken.pcm` is copied, so it can go when the call ends.
        Ref pcm = Ref::steal(PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(spoken.pcm.data()),
            static_cast<Py_ssize_t>(spoken.pcm.size() * sizeof(std::int16_t))));
        if constexpr (std::endian::native != std::endian::little) {
            char* b = PyBytes_AS_STRING(pcm.get());
            // Only compiled in on a big-endian machine: the samples were copied in its own order,
            // and swapping the bytes of each pair makes them little-endian as promised.
            for (std::size_t k = 0; k + 1 < spoken.pcm.size() * 2; k += 2)
                std::swap(b[k], b[k + 1]);
        }
        Ref words = Ref::steal(PyList_New(static_cast<Py_ssize_t>(spoken.words.size())));
        for (std::size_t k = 0; k < spoken.words.size(); ++k)
            PyList_SET_ITEM(
                words.get(), static_cast<Py_ssize_t>(k),
                Ref::steal(Py_BuildValue("(nd)", static_cast<Py_ssize_t>(spoken.words[k].character),
                                         spoken.words[k].start))
                    .release());
        // The rate is the constant the samples were made at. The caller needs it to read the
        // bytes, which carry no header.
        return Py_BuildValue("(OiO)", pcm.get(), kVoiceRate, words.get());
    });
}

// phonemes(text, voice) -> ([(ipa, terminator, sentence_end), ...], [(character, phonemes), ...])
PyObject* py_phonemes(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* text = nullptr;
        PyObject* voice = nullptr;
        if (!PyArg_ParseTuple(args, "UU", &text, &voice)) raise();
        const std::string t = utf8(text), v = utf8(voice);
        Phonemes read;
        {
            // As in py_speak(), the texts were copied first and the results are turned into Python
            // objects only once the GIL is back.
            WithoutGil unlocked;
            read = phonemes(t, v);
        }
        Ref clauses = Ref::steal(PyList_New(static_cast<Py_ssize_t>(read.clauses.size())));
        for (std::size_t k = 0; k < read.clauses.size(); ++k) {
            const Clause& c = read.clauses[k];
            // Held as a bare pointer because PyList_SET_ITEM takes over the reference: nothing
            // between the two may throw except the failure test itself, where there is no object
            // to lose. The texts go in with their lengths and may hold any character.
            PyObject* item = Py_BuildValue(
                "(s#s#O)", c.ipa.data(), static_cast<Py_ssize_t>(c.ipa.size()), c.terminator.data(),
                static_cast<Py_ssize_t>(c.terminator.size()), c.sentence_end ? Py_True : Py_False);
            if (!item) raise();
            PyList_SET_ITEM(clauses.get(), static_cast<Py_ssize_t>(k), item);
        }
        Ref words = Ref::steal(PyList_New(static_cast<Py_ssize_t>(read.words.size())));
        for (std::size_t k = 0; k < read.words.size(); ++k) {
            const PhonemeWord& w = read.words[k];
            PyObject* item =
                Py_BuildValue("(ns#)", static_cast<Py_ssize_t>(w.character), w.phonemes.data(),
                              static_cast<Py_ssize_t>(w.phonemes.size()));
            if (!item) raise();
            PyList_SET_ITEM(words.get(), static_cast<Py_ssize_t>(k), item);
        }
        return Py_BuildValue("(OO)", clauses.get(), words.get());
    });
}

// A buffer of s16le samples, copied: aligned and in this machine's byte order.
std::vector<std::int16_t> samples_of(PyObject* o, const char* what) {
    Py_buffer view;
    // Any object with a simple contiguous buffer will do: bytes, a bytearray, a memoryview. The
    // failure is raised before the release guard exists, since there is no view to release then.
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) raise();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    // An odd length means that the data is cut in the middle of a sample or is not 16-bit at all.
    // An empty buffer passes and gives no samples.
    if (view.len % 2) {
        PyErr_Format(PyExc_ValueError, "%s must be whole 16-bit samples (an even length)", what);
        raise();
    }
    std::vector<std::int16_t> out(static_cast<std::size_t>(view.len / 2));
    // Each sample is put together from its bytes, low one first, so it does not matter how the
    // buffer is aligned or which byte order the machine has. The bytes FF 7F give 32767, and 00 80
    // give 32768, which the cast to 16 bits makes -32768.
    const auto* b = static_cast<const unsigned char*>(view.buf);
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<std::int16_t>(b[2 * k] | (b[2 * k + 1] << 8));
    return out;
}

// align(audio, rate, reference, reference_rate, reference_starts) -> [start, ...]
PyObject* py_align(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject *audio = nullptr, *reference = nullptr, *starts = nullptr;
        int rate = 0, reference_rate = 0;
        if (!PyArg_ParseTuple(args, "OiOiO", &audio, &rate, &reference, &reference_rate, &starts))
            raise();
        // Copies, so the alignment can run without the GIL while Python code is free to change or
        // drop the originals.
        const std::vector<std::int16_t> a = samples_of(audio, "audio");
        const std::vector<std::int16_t> r = samples_of(reference, "reference");
        Ref fast =
            Ref::steal(PySequence_Fast(starts, "reference_starts must be a list of seconds"));
        // Converting a number may call back into Python, so it has to be finished before the GIL
        // is let go.
        std::vector<double> from;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
            from.push_back(to_double(PySequence_Fast_GET_ITEM(fast.get(), i)));
        std::vector<double> mapped;
        {
            // The spans given to align() point into `a` and `r`, which live outside this block and
            // are not touched until it has finished.
            WithoutGil unlocked;
            mapped = align({a.data(), a.size(), rate}, {r.data(), r.size(), reference_rate}, from);
        }
        Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(mapped.size())));
        for (std::size_t k = 0; k < mapped.size(); ++k)
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k),
                            Ref::steal(PyFloat_FromDouble(mapped[k])).release());
        return out.release();
    });
}

// voices() -> [(language, voice file), ...]
PyObject* py_voices(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::vector<std::pair<std::string, std::string>> all;
        {
            // The list is gathered as C++ strings without the GIL and becomes tuples afterwards.
            // PyTuple_Pack() takes its own references, so the temporary strings may go at the end
            // of the statement.
            WithoutGil unlocked;
            all = voices();
        }
        Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
        for (std::size_t k = 0; k < all.size(); ++k)
            PyList_SET_ITEM(
                out.get(), static_cast<Py_ssize_t>(k),
                Ref::steal(PyTuple_Pack(2, str(all[k].first).get(), str(all[k].second).get()))
                    .release());
        return out.release();
    });
}

std::vector<std::string> argv_from(PyObject* seq) {
    // A str is itself a sequence, so a command given as one string would pass this line and become
    // one argument for each character. Callers must pass the arguments already split.
    Ref fast = Ref::steal(PySequence_Fast(seq, "argv must be a sequence of str"));
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* a = PySequence_Fast_GET_ITEM(fast.get(), i);
        if (!PyUnicode_Check(a)) {
            PyErr_SetString(PyExc_TypeError, "argv must be a sequence of str");
            raise();
        }
        std::string s = utf8(a);
        // Arguments reach a child as C strings, which end at the first NUL. The program would get
        // a shortened argument, so such a text is refused instead.
        if (s.find('\0') != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "an argument holds a NUL character");
            raise();
        }
        out.push_back(std::move(s));
    }
    return out;
}

Ref result_tuple(const ChildResult& r) {
    // Standard output stays bytes, since it may be pictures or sound.
    Ref out =
        Ref::steal(PyBytes_FromStringAndSize(r.out.data(), static_cast<Py_ssize_t>(r.out.size())));
    // The error text is for people, and ffmpeg may quote file names in any encoding. With
    // "replace" a bad byte becomes a replacement character instead of losing the whole message to
    // a decoding error.
    Ref err = Ref::steal(
        PyUnicode_DecodeUTF8(r.err.data(), static_cast<Py_ssize_t>(r.err.size()), "replace"));
    return Ref::steal(
        Py_BuildValue("(iOOO)", r.status, out.get(), err.get(), r.timed_out ? Py_True : Py_False));
}

// run(argv, timeout=0, on_line=None) -> (status, stdout bytes, stderr text, timed_out)
// `check()` called at each wake-up of a child's wait; what it raises stops the child.
std::function<void()> ticker(PyObject* check) {
    // An empty function, which stands for no check at all.
    if (check == Py_None) return {};
    if (!PyCallable_Check(check)) {
        PyErr_SetString(PyExc_TypeError, "check must be callable");
        raise();
    }
    // Holds a borrowed pointer: the caller's arguments keep `check` alive, so the function must
    // not be kept beyond the call it was made in. What `check` returns is dropped; only an
    // exception matters.
    return [check] { Ref done = Ref::steal(PyObject_CallNoArgs(check)); };
}

PyObject* py_run(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* names[] = {"argv", "timeout", "on_line", "check", nullptr};
        PyObject* seq = nullptr;
        PyObject* on_line = Py_None;
        PyObject* check = Py_None;
        double timeout = 0;
        // `check` stands after the "$", so it can be given by name only, while the timeout and
        // on_line may also be given by position.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|dO$O", const_cast<char**>(names), &seq,
                                         &timeout, &on_line, &check))
            raise();
        ChildOptions options;
        options.timeout = timeout;
        options.on_tick = ticker(check);
        if (on_line != Py_None) {
            // Run with the GIL held, as run_child() takes it back to deliver a line. A line that
            // is not valid UTF-8 arrives with replacement characters.
            options.on_line = [on_line](const std::string& line) {
                Ref text = Ref::steal(PyUnicode_DecodeUTF8(
                    line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
                Ref done = Ref::steal(PyObject_CallOneArg(on_line, text.get()));
            };
        }
        // A child that ends with an error status is a normal result here: the status is returned
        // for the caller to judge, unlike in py_render().
        return result_tuple(run_child(argv_from(seq), options)).release();
    });
}

// Why a render failed: the last lines of ffmpeg's errors, its earlier ones being mostly context.
std::string failure_text(const ChildResult& r) {
    // Drops the line ends at the tail first, or the last "line" counted below would be an empty
    // one.
    std::string why = r.err;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
        why.pop_back();
    // Walks backwards over three line breaks at most. In "a\nb\nc\nd", cut goes from 7 to 5, 3 and
    // 1, and what follows position 1 is "b\nc\nd". With fewer than three breaks the search ends at
    // npos and the text is kept whole. The test for cut above 0 keeps cut - 1 from wrapping round.
    std::size_t cut = why.size();
    for (int lines = 0; lines < 3 && cut != std::string::npos && cut > 0; ++lines)
        cut = why.rfind('\n', cut - 1);
    if (cut != std::string::npos && cut < why.size()) why.erase(0, cut + 1);
    // A child stopped for its time also has an exit status, but that status would only say how it
    // was stopped, so the time limit is named instead.
    std::string message = r.timed_out
                              ? "the render took longer than its time limit and was stopped"
                              : "ffmpeg failed with exit status " + std::to_string(r.status);
    if (!why.empty()) message += ": " + why;
    return message;
}

// render(argv, duration, on_progress=None, timeout=0): the render child with its -progress
// lines turned into calls on_progress(seconds_done); RenderError on failure.
PyObject* py_render(PyObject* module, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* names[] = {"argv",    "duration", "on_progress",
                                      "timeout", "check",    nullptr};
        PyObject* seq = nullptr;
        PyObject* on_progress = Py_None;
        PyObject* check = Py_None;
        double duration = 0, timeout = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|Od$O", const_cast<char**>(names), &seq,
                                         &duration, &on_progress, &timeout, &check))
            raise();
        ChildOptions options;
        options.timeout = timeout;
        options.on_tick = ticker(check);
        // Set even without on_progress, in which case it returns at once; the test is made inside
        // the function so that there is a single way to start the child.
        options.on_line = [on_progress](const std::string& line) {
            if (on_progress == Py_None || line.rfind("out_time_us=", 0) != 0) return;
            char* end = nullptr;
            // 12 is the length of "out_time_us=", so `digits` starts right behind the equals sign.
            // It points into `line` and is used only within this call.
            const char* digits = line.c_str() + 12;
            long long us = std::strtoll(digits, &end, 10);
            if (end == digits || us < 0) return; // N/A before the first frame
            // From microseconds to seconds: "out_time_us=2500000" is reported as 2.5. The value is
            // the time rendered so far, not the time spent.
            Ref seconds = Ref::steal(PyFloat_FromDouble(static_cast<double>(us) / 1e6));
            Ref done = Ref::steal(PyObject_CallOneArg(on_progress, seconds.get()));
        };
        ChildResult r = run_child(argv_from(seq), options);
        // Both are tested, so that a render stopped for its time counts as failed whatever status
        // it ended with.
        if (r.status == 0 && !r.timed_out) Py_RETURN_NONE;
        Ref msg = str(failure_text(r));
        // The exception is made from the message alone; unlike InputError it names no segment.
        PyErr_SetObject(state_of(module)->render_error, msg.get());
        raise();
    });
}

// render_all(argvs, at_once, on_progress=None, niceness=0) -> None, or (index, why) of the
// first to fail: several renders at once, on_progress(seconds done in all).
PyObject* py_render_all(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* names[] = {"argvs", "at_once", "on_progress", "niceness", nullptr};
        PyObject *seqs = nullptr, *on_progress = Py_None;
        Py_ssize_t at_once = 1;
        int niceness = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On|Oi", const_cast<char**>(names), &seqs,
                                         &at_once, &on_progress, &niceness))
            raise();
        Ref fast = Ref::steal(PySequence_Fast(seqs, "argvs must be a sequence of argvs"));
        std::vector<std::vector<std::string>> argvs;
        // All the command lines are read and checked before the first child starts, so a bad one
        // among them cannot leave the others running.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
            argvs.push_back(argv_from(PySequence_Fast_GET_ITEM(fast.get(), i)));
        // An argv without a program is refused up front. guarded() turns this exception, and the
        // one below, into a ValueError.
        if (argvs.empty() ||
            std::any_of(argvs.begin(), argvs.end(), [](const auto& a) { return a.empty(); }))
            throw std::domain_error("no program to run");
        if (at_once < 1) throw std::domain_error("at_once must be at least 1");
        // The latest time of each child, at its own index. It must live until run_children()
        // returns, since the function below writes to it by reference.
        std::vector<double> done(argvs.size(), 0.0);
        ManyResult r = run_children(
            argvs, static_cast<std::size_t>(at_once),
            [&](std::size_t k, const std::string& line) {
                if (on_progress == Py_None || line.rfind("out_time_us=", 0) != 0) return;
                char* end = nullptr;
                const char* digits = line.c_str() + 12;
                long long us = std::strtoll(digits, &end, 10);
                if (end == digits || us < 0) return;
                // Replaces this child's earlier time and does not add to it, because ffmpeg
                // reports a running total. With one child at 2 seconds and another at 3.5 the
                // caller is told 5.5.
                done[k] = static_cast<double>(us) / 1e6;
                double all = 0;
                for (double d : done)
                    all += d;
                Ref seconds = Ref::steal(PyFloat_FromDouble(all));
                Ref called = Ref::steal(PyObject_CallOneArg(on_progress, seconds.get()));
            },
            std::clamp(niceness, 0, 19));
        // A failed render is returned and not raised, so that the caller learns which one it was
        // and can decide what to do about it. Python errors, such as one raised by on_progress,
        // still come out as exceptions.
        if (!r.failed) Py_RETURN_NONE;
        Ref why = str(failure_text(r.result));
        // The index counts from 0 and is the place in `argvs`, whatever order the children started
        // or ended in.
        return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(r.index), why.get());
    });
}

// Shows the collector the Python references the state owns. The finders are C++ objects that it
// does not track, so `subjects` is not visited.
int traverse(PyObject* module, visitproc visit, void* arg) {
    State* s = state_of(module);
    Py_VISIT(s->input_error);
    Py_VISIT(s->render_error);
    Py_VISIT(s->hardware);
    return 0;
}

// May run twice for one module, once from the collector and again from free_module(), so every
// pointer is null afterwards. Py_CLEAR() sets the member to null before it drops the reference, in
// case that runs code which looks at the state.
int clear(PyObject* module) {
    State* s = state_of(module);
    Py_CLEAR(s->input_error);
    Py_CLEAR(s->render_error);
    Py_CLEAR(s->hardware);
    // Frees the idle finders together with their list; deleting a null pointer, when no analysis
    // was ever made, does nothing.
    delete s->subjects;
    s->subjects = nullptr;
    return 0;
}

// Needed besides `clear`, since a module can go without the collector ever clearing it.
void free_module(void* module) {
    clear(static_cast<PyObject*>(module));
}

// hardware_cache() -> the cached probe result or None; hardware_cache(value) stores it.
PyObject* py_hardware_cache(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    // Uses the C API alone and throws nothing, so it does without guarded() and returns its errors
    // directly.
    State* s = state_of(module);
    // The caller receives a reference of its own. A stored None and an empty cache look the same
    // from outside.
    if (nargs == 0) return Py_NewRef(s->hardware ? s->hardware : Py_None);
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "hardware_cache() takes at most 1 argument (%zd given)",
                     nargs);
        return nullptr;
    }
    // Puts the new value in place before letting go of the old one, so code run by the old value's
    // destruction already finds the new one. What is stored is not looked at, so its shape is up
    // to the Python side.
    Py_XSETREF(s->hardware, Py_NewRef(args[0]));
    Py_RETURN_NONE;
}

// Publishes the engine's own limits, so that the Python side does not need copies that could drift
// from them. PyModule_AddObjectRef() takes a reference of its own, which is why the temporaries
// can drop theirs.
int add_constants(PyObject* module) {
    if (PyModule_AddObjectRef(module, "SPEED_MIN",
                              Ref::steal(PyFloat_FromDouble(kSpeedMin)).get()) < 0)
        return -1;
    if (PyModule_AddObjectRef(module, "SPEED_MAX",
                              Ref::steal(PyFloat_FromDouble(kSpeedMax)).get()) < 0)
        return -1;
    if (PyModule_AddObjectRef(module, "SOURCE_FPS_MAX",
                              Ref::steal(PyFloat_FromDouble(kSourceFpsMax)).get()) < 0)
        return -1;
    if (PyModule_AddObjectRef(module, "CAPTION_MAX_CHARS",
                              Ref::steal(PyLong_FromSize_t(kCaptionMaxChars)).get()) < 0)
        return -1;
    return PyModule_AddObjectRef(module, "INPUT_FORMATS", str(input_formats()).get());
}

// Runs once for each module object, before Python code can call its methods, so they can rely on
// both exception classes being there. -1 with an error set makes the import fail, and
// free_module() then drops what was already stored.
int exec(PyObject* module) {
    State* s = state_of(module);
    // montavo.errors must be importable while this module is still being set up, so it cannot
    // itself need the engine at import time.
    PyObject* errors = PyImport_ImportModule("montavo.errors");
    if (!errors) return -1;
    s->input_error = PyObject_GetAttrString(errors, "InputError");
    s->render_error = PyObject_GetAttrString(errors, "RenderError");
    Py_DECREF(errors);
    if (!s->input_error || !s->render_error) return -1;
    s->hardware = nullptr;
    s->subjects = nullptr;
    // This function is called by the interpreter directly and not through guarded(), so the
    // exception that stands for a Python error has to be turned into -1 here.
    try {
        return add_constants(module);
    } catch (const PyErrSet&) {
        return -1;
    }
}

// The flags must match the function's signature: METH_O gets the one argument itself, METH_VARARGS
// a tuple, METH_KEYWORDS a dict besides, METH_FASTCALL an array with its length. Functions that do
// not have PyCFunction's own signature are cast by way of void (*)(), so the compiler cannot check
// them, and a wrong flag shows only when the function is called.
PyMethodDef methods[] = {
    {"parse_time", py_parse_time, METH_O,
     "parse_time(text) -> seconds, from ffmpeg's time syntax; ValueError if it is not one."},
    {"segment_faults", py_segment_faults, METH_O,
     "segment_faults(segments) -> ([checked or None, ...], [(segment, field, code, message)])."},
    {"check_segments", py_check_segments, METH_O,
     "check_segments(segments) -> [{start, end, and the segment's own speed, framing, voice, "
     "caption}, ...]; InputError naming the segment."},
    {"check_within", py_check_within, METH_VARARGS,
     "check_within(stretches, duration, slack): InputError for a segment past the video's end."},
    {"within_faults", py_within_faults, METH_VARARGS,
     "within_faults(stretches, duration, slack) -> every stretch past the video's end, as "
     "(segment, field, code, message)."},
    {"accepted_container", py_accepted_container, METH_VARARGS,
     "accepted_container(format_name, audio_only) -> whether the engine reads that container."},
    {"atempo_chain", py_atempo_chain, METH_O,
     "atempo_chain(speed) -> the sound tempo filter for any finite positive speed."},
    {"lay_out", py_lay_out, METH_VARARGS,
     "lay_out(stretches, overflow, source_duration, source_fps, fps) -> each segment's layout."},
    {"render_graphs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_render_graphs)),
     METH_VARARGS | METH_KEYWORDS,
     "render_graphs(source, segments, *, ...) -> the recap's filter graphs with their inputs."},
    {"level_chain", py_level_chain, METH_VARARGS,
     "level_chain(level, meter) -> the filters that bring a sound to its level."},
    {"encoder", py_encoder, METH_VARARGS,
     "encoder(quality, hardware) -> (name, options) of the H.264 encoder."},
    {"seconds_text", py_seconds_text, METH_O,
     "seconds_text(seconds) -> the short fixed text of a time."},
    {"frame_graph", py_frame_graph, METH_VARARGS,
     "frame_graph(framing, captions='', centre=None, width=1080, height=1920, picture='') -> "
     "the filter graph of one framed frame (picture: crop's w:h:x:y inside black borders)."},
    {"crop_windows", py_crop_windows, METH_VARARGS,
     "crop_windows(framing, width, height, out_width=1080, out_height=1920, picture='', "
     "subjects=()) -> ((x, y, w, h) of the picture, [(x, y, w, h), ...]): what the graphs crop "
     "of the frame, in its pixels; auto's windows one a subject (from_frame, centre or None)."},
    {"subject_filter", py_subject_filter, METH_VARARGS,
     "subject_filter(start, length, fps, width, height, cuts_file) -> the analysis of --framing "
     "auto: {input, graph, sampling}."},
    {"subject_shots", py_subject_shots, METH_VARARGS,
     "subject_shots(frames, cuts_text, sampling) -> [(from_frame, centre or None, by), ...]; by: "
     "face, motion, saliency or none."},
    {"caption_cues", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_caption_cues)),
     METH_VARARGS | METH_KEYWORDS,
     "caption_cues(text, begin, spoken, limit, max_words=4, max_line=18, starts=None, scale=1, "
     "language='', most_words=64) -> timed phrases (at most most_words words each)."},
    {"phonemes", py_phonemes, METH_VARARGS,
     "phonemes(text, voice) -> ([(ipa, terminator, sentence_end), ...], [(character, phonemes), "
     "...]): the clauses and the words as espeak-ng's voice reads them."},
    {"emoji_spans", py_emoji_spans, METH_O,
     "emoji_spans(text) -> the runs of emoji in text, as (start, end) indices."},
    {"undrawn", py_undrawn, METH_VARARGS,
     "undrawn(text, family, emoji_family, bold) -> the code points no installed font draws."},
    {"script_runs", py_script_runs, METH_O,
     "script_runs(text) -> the stretches of text in each script, as (start, end, script)."},
    {"text_widths", py_text_widths, METH_VARARGS,
     "text_widths(texts, family, emoji_family, bold, size) -> each text's width in pixels."},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_run)),
     METH_VARARGS | METH_KEYWORDS,
     "run(argv, timeout=0, on_line=None) -> (status, stdout, stderr, timed_out)."},
    {"render", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_render)),
     METH_VARARGS | METH_KEYWORDS,
     "render(argv, duration, on_progress=None, timeout=0): runs the render; RenderError."},
    {"render_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_render_all)),
     METH_VARARGS | METH_KEYWORDS,
     "render_all(argvs, at_once, on_progress=None, niceness=0) -> None, or (index, why) of the "
     "first to fail."},
    {"speak", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_speak)),
     METH_VARARGS | METH_KEYWORDS,
     "speak(text, voice, *, rate=0, gap=0) -> (s16le mono PCM, sample rate, [(character index, "
     "start seconds), ...]) with espeak-ng's library; ValueError for an unknown voice."},
    {"align", py_align, METH_VARARGS,
     "align(audio, rate, reference, reference_rate, reference_starts) -> each reference word's "
     "start in audio (seconds), by dynamic time warping; ValueError for audio it cannot align."},
    {"voices", py_voices, METH_NOARGS,
     "voices() -> [(language, voice file), ...], the names espeak-ng's -v takes."},
    {"hardware_cache",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_hardware_cache)), METH_FASTCALL,
     "The hardware encoder probe's result, kept for the process."},
    {nullptr, nullptr, 0, nullptr},
};

// Setup in phases: the interpreter creates the module object from these slots, gives it its State
// and then calls exec(). Each interpreter gets a module of its own, which holds only as long as no
// state is put into statics.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    // Module state only, no process-wide statics: the GIL guards it like any object. The one
    // exception, espeak-ng's global synthesiser, has a process-wide lock of its own.
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// Not const and of static lifetime, because CPython writes to it and keeps its address. The
// positive size is what makes it allocate a State for each module, and the last three entries are
// how that State is visited, emptied and released.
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

// The name is fixed by the import system: "PyInit_" and the module's last name, "_engine", hence
// the two underscores. C linkage keeps the name as written, and the attribute exports it even when
// the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__engine() {
    // Returns the definition and not a finished module; the interpreter then makes the module from
    // it and runs its slots. Nothing may touch a State here, as there is none yet.
    return PyModuleDef_Init(&montavo::engine::definition);
}
