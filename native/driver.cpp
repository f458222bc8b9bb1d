#include "driver.hpp"

#include "host.hpp"

#include <string>

namespace montavo {

namespace {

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

void remove_file(PyObject* p) {
    Ref os = global(MV_NAME("os"));
    call_method(os.get(), MV_NAME("remove"), {p});
}

} // namespace

Ref run_recap(Call& c) {
    PyObject* youtube_url = c.arg[0];
    PyObject* segments_file = c.arg[1];
    PyObject* output_dir = c.arg[4];

    c.at(135);
    Ref VIDEO_FILE = path_join(output_dir, MV_TEXT("movie.mp4"));
    c.at(136);
    Ref TEMP_OUTPUT = path_join(output_dir, MV_TEXT("horizontal_final.mp4"));
    c.at(137);
    Ref FINAL_OUTPUT = path_join(output_dir, MV_TEXT("FINAL_RECAP.mp4"));
    c.at(138);
    Ref FILELIST = path_join(output_dir, MV_TEXT("filelist.txt"));

    c.at(141);
    if (path_exists(VIDEO_FILE.get())) {
        c.at(142);
        remove_file(VIDEO_FILE.get());
    }

    c.at(143);
    Ref download = global(MV_NAME("_download_video"));
    call(download.get(), {youtube_url, VIDEO_FILE.get()});

    c.at(146);
    Ref segments;
    Ref f = call(imported().open, {segments_file, MV_TEXT("utf-8")}, MV_KW("encoding"));
    with_block(f.get(), c.function, c.line, 146, [&](PyObject* file) {
        c.at(147);
        Ref json = global(MV_NAME("json"));
        segments = call_method(json.get(), MV_NAME("load"), {file});
    });

    c.at(149);
    Py_ssize_t count = PyObject_Size(segments.get());
    if (count < 0) raise();
    print(text("🎬 Processing " + std::to_string(count) + " segments...").get());

    Ref final_files = Ref::steal(PyList_New(0));

    c.at(151);
    PyErr_SetString(PyExc_NotImplementedError, "segment processing is not built yet");
    raise();
}

} // namespace montavo
