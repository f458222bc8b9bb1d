/*
 * Runs a whole recap: works out the paths, downloads the video, loads the segments, then calls
 * make_clips and concat_and_render. The Run object carries the paths, segments and list of
 * finished clips between these steps, so each must be filled before the step that reads it.
 */
#include "driver.hpp"

#include "host.hpp"
#include "pipeline.hpp"

#include <string>

namespace montavo {

Ref run_recap(Call& c) {
    PyObject* youtube_url = c.arg[0];
    PyObject* segments_file = c.arg[1];
    Run run{c.arg[4], c.arg[3], c.real, {}, {}, {}, {}, {}, {}};

    c.at(135);
    run.VIDEO_FILE = path_join(run.output_dir, MV_TEXT("movie.mp4"));
    c.at(136);
    run.TEMP_OUTPUT = path_join(run.output_dir, MV_TEXT("horizontal_final.mp4"));
    c.at(137);
    run.FINAL_OUTPUT = path_join(run.output_dir, MV_TEXT("FINAL_RECAP.mp4"));
    c.at(138);
    run.FILELIST = path_join(run.output_dir, MV_TEXT("filelist.txt"));

    c.at(141);
    // A movie left by an earlier run is removed before the download starts.
    if (path_exists(run.VIDEO_FILE.get())) {
        c.at(142);
        remove_path(run.VIDEO_FILE.get());
    }

    c.at(143);
    Ref download = global(MV_NAME("_download_video"));
    call(download.get(), {youtube_url, run.VIDEO_FILE.get()});

    c.at(146);
    Ref f = call(imported().open, {segments_file, MV_TEXT("utf-8")}, MV_KW("encoding"));
    with_block(f.get(), c.function, c.line, 146, [&](PyObject* file) {
        c.at(147);
        Ref json = global(MV_NAME("json"));
        // Stored in run, so the segments outlive the block that holds the file.
        run.segments = call_method(json.get(), MV_NAME("load"), {file});
    });

    c.at(149);
    Py_ssize_t count = PyObject_Size(run.segments.get());
    if (count < 0) raise();
    print(text("🎬 Processing " + std::to_string(count) + " segments...").get());

    // make_clips appends to this list, so it has to exist first.
    run.final_files = Ref::steal(PyList_New(0));
    make_clips(c, run);
    return concat_and_render(c, run);
}

} // namespace montavo
