/*
 * Posts a text and a voice as JSON, then decodes the base64 audio in the answer into the output
 * file. The file is opened only after the status and the audio_data field have been dealt with, so
 * a refused request leaves an existing file untouched. Decoding happens after opening, so bad
 * base64 leaves the file already truncated.
 */
#include "speech.hpp"

#include "host.hpp"

namespace montavo {

Ref generate_tts(Call& c) {
    PyObject* text_arg = c.arg[0];
    PyObject* output_file = c.arg[1];
    PyObject* voice = c.arg[2];

    c.at(78);
    Ref origin = global(MV_NAME("SPEECH_ORIGIN"));
    Ref url = add(origin.get(), MV_TEXT("/api/generate-audio-frontend"));

    c.at(79);
    Ref payload = Ref::steal(PyDict_New());
    need(PyDict_SetItem(payload.get(), MV_NAME("text"), text_arg));
    need(PyDict_SetItem(payload.get(), MV_NAME("voice"), voice));

    c.at(81);
    Ref referer = add(origin.get(), MV_TEXT("/text-to-speech/"));
    Ref headers = Ref::steal(PyDict_New());
    PyObject* h = headers.get();
    need(PyDict_SetItem(h, MV_NAME("accept"), MV_TEXT("*/*")));
    need(PyDict_SetItem(h, MV_NAME("content-type"), MV_TEXT("application/json")));
    need(PyDict_SetItem(h, MV_NAME("origin"), origin.get()));
    need(PyDict_SetItem(h, MV_NAME("referer"), referer.get()));
    need(PyDict_SetItem(h, MV_NAME("user-agent"), MV_TEXT("Mozilla/5.0")));

    c.at(87);
    Ref requests = global(MV_NAME("requests"));
    Ref post = attr(requests.get(), MV_NAME("post"));
    // requests waits without limit by default; these 60 seconds bound the connection and each wait
    // for data, not the whole transfer.
    Ref sixty = Ref::steal(PyLong_FromLong(60));
    // The keyword names pair with the last three values in order, so both lists must change
    // together.
    Ref response = call(post.get(), {url.get(), payload.get(), headers.get(), sixty.get()},
                        MV_KW("json", "headers", "timeout"));

    c.at(88);
    Ref status = attr(response.get(), MV_NAME("status_code"));
    Ref ok = Ref::steal(PyLong_FromLong(200));
    // Only 200 passes; other success codes such as 201 raise as well.
    if (need(PyObject_RichCompareBool(status.get(), ok.get(), Py_NE))) {
        c.at(89);
        Ref again = attr(response.get(), MV_NAME("status_code"));
        Ref message =
            add(add(add(MV_TEXT("TTS failed for voice "), voice).get(), MV_TEXT(": HTTP ")).get(),
                to_str(again.get()).get());
        PyErr_SetObject(PyExc_Exception, message.get());
        raise();
    }

    c.at(91);
    Ref data = call_method(response.get(), MV_NAME("json"), {});

    c.at(92);
    Ref re = global(MV_NAME("re"));
    Ref sub = attr(re.get(), MV_NAME("sub"));
    Ref audio_data = item(data.get(), MV_NAME("audio_data"));
    // "data:audio/mpeg;base64,AAAA" becomes "AAAA"; text without such a prefix passes through
    // unchanged.
    Ref audio_base64 =
        call(sub.get(), {MV_TEXT("^data:audio/.+;base64,"), MV_TEXT(""), audio_data.get()});

    c.at(93);
    Ref f = call(imported().open, {output_file, MV_TEXT("wb")});
    with_block(f.get(), c.function, c.line, 93, [&](PyObject* file) {
        c.at(94);
        Ref write = attr(file, MV_NAME("write"));
        Ref base64 = global(MV_NAME("base64"));
        Ref audio = call_method(base64.get(), MV_NAME("b64decode"), {audio_base64.get()});
        call(write.get(), {audio.get()});
    });
    return Ref::borrow(Py_None);
}

} // namespace montavo
