/*
 * Joins the finished clips into TEMP_OUTPUT by stream copy, then renders that file as a 1080x1920,
 * speed-changed FINAL_OUTPUT. The order matters: the list file is built from final_files, the join
 * reads the list, the render reads the joined file, and only then are the clips, the list and
 * VIDEO_FILE deleted. The render tries the hardware encoder first and falls back to the software
 * one. An exception on the way skips the cleanup, so the intermediate files stay on disk.
 */
#include "ffmpeg_facts.hpp"
#include "host.hpp"
#include "numtext.hpp"
#include "pipeline.hpp"

#include <string>

namespace montavo {

namespace {

// One line of ffmpeg's concat script: the absolute path, quoted, with each quote written as
// '\'' (close the quoted part, an escaped quote, open a new one).
Ref concat_line(PyObject* entry) {
    Ref os = global(MV_NAME("os"));
    Ref path = attr(os.get(), MV_NAME("path"));
    // ffmpeg resolves a relative name against the folder of the list file, not the working
    // directory, so the entry has to be absolute.
    Ref absolute = call_method(path.get(), MV_NAME("abspath"), {entry});
    // The PyUnicode calls below need a real str, while abspath() returns bytes for a bytes path.
    if (!PyUnicode_Check(absolute.get())) {
        PyErr_Format(PyExc_TypeError, "os.path.abspath() gave %.200s, not str",
                     Py_TYPE(absolute.get())->tp_name);
        raise();
    }
    // The script has no way to write a line break inside a name: ffmpeg would read the rest
    // as a new line of the script.
    if (PyUnicode_FindChar(absolute.get(), '\n', 0, PY_SSIZE_T_MAX, 1) != -1 ||
        PyUnicode_FindChar(absolute.get(), '\r', 0, PY_SSIZE_T_MAX, 1) != -1) {
        PyErr_Format(PyExc_ValueError,
                     "cannot join the clips: the path %R contains a line break, which ffmpeg's "
                     "concat list cannot hold; choose an output directory without one",
                     absolute.get());
        raise();
    }
    // For /a/it's.mp4 the finished line is file '/a/it'\''s.mp4'; the count of -1 replaces every
    // quote.
    Ref escaped = Ref::steal(PyUnicode_Replace(absolute.get(), MV_TEXT("'"), MV_TEXT("'\\''"), -1));
    return add(add(MV_TEXT("file '"), escaped.get()).get(), MV_TEXT("'\n"));
}

} // namespace

Ref concat_and_render(Call& c, Run& run) {
    c.at(194);
    print(MV_TEXT("🔗 Concatenating segments..."));

    // Every line is formed before the list is opened, so a path the list cannot hold is
    // refused before anything is written.
    c.at(197);
    Ref lines = Ref::steal(PyList_New(0));
    {
        Ref it = Ref::steal(PyObject_GetIter(run.final_files.get()));
        while (Ref entry = Ref::steal_or_null(PyIter_Next(it.get())))
            need(PyList_Append(lines.get(), concat_line(entry.get()).get()));
        // PyIter_Next returns null both at the end and on failure; only a set error tells them
        // apart.
        if (PyErr_Occurred()) raise();
    }

    c.at(195);
    Ref f = call(imported().open, {run.FILELIST.get(), MV_TEXT("w")});
    with_block(f.get(), c.function, c.line, 195, [&](PyObject* file) {
        c.at(197);
        Ref write = attr(file, MV_NAME("write"));
        // PyList_GET_ITEM lends its reference, and lines keeps the string alive during the call.
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(lines.get()); ++k)
            call(write.get(), {PyList_GET_ITEM(lines.get(), k)});
    });

    c.at(199);
    Ref run_fn = subprocess_run();
    // The concat reader refuses absolute paths unless -safe is 0. With -c copy nothing is
    // re-encoded, so the clips must already share their codec settings.
    Ref join =
        list_of({MV_TEXT("ffmpeg"), MV_TEXT("-y"), MV_TEXT("-loglevel"), MV_TEXT("error"),
                 MV_TEXT("-f"), MV_TEXT("concat"), MV_TEXT("-safe"), MV_TEXT("0"), MV_TEXT("-i"),
                 run.FILELIST.get(), MV_TEXT("-c"), MV_TEXT("copy"), run.TEMP_OUTPUT.get()});
    run_checked(run_fn.get(), join.get());

    const double speed = run.speed_factor;
    char num[kNumTextMax];

    c.at(209);
    std::string message = "📐 Converting to 9:16 vertical at ";
    // repr_double writes no terminating zero, so the returned length bounds the append.
    message.append(num, repr_double(speed, num));
    message += "x speed...";
    print(text(message).get());

    c.at(211);
    std::string vf = "setpts=";
    // Timestamps are multiplied by the inverse of the speed: 1.25 gives 0.800000*PTS, which plays
    // faster. Scaling with "increase" covers the whole frame and crop trims the excess: a
    // 1920x1080 picture becomes about 3413x1920, then loses its sides.
    vf.append(num, fixed_double(1.0 / speed, 6, num));
    vf += "*PTS,scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920";
    Ref vf_filter = text(vf);

    c.at(215);
    Ref chain = global(MV_NAME("_build_atempo_chain"));
    Ref speed_obj = Ref::steal(PyFloat_FromDouble(speed));
    // The sound needs the same factor as setpts above, or it drifts away from the picture.
    Ref af_filter = call(chain.get(), {speed_obj.get()});

    c.at(217);
    // Shared start of both render commands. ffmpeg applies options to the output named after them,
    // so the encoder settings and FINAL_OUTPUT follow in the tails.
    Ref ffmpeg_base =
        list_of({MV_TEXT("ffmpeg"), MV_TEXT("-y"), MV_TEXT("-loglevel"), MV_TEXT("error"),
                 MV_TEXT("-i"), run.TEMP_OUTPUT.get(), MV_TEXT("-vf"), vf_filter.get(),
                 MV_TEXT("-af"), af_filter.get(), MV_TEXT("-c:a"), MV_TEXT("aac")});
    c.at(226);
    Ref gpu_tail = list_of({MV_TEXT("-c:v"), MV_TEXT(ffmpeg::kHardwareEncoder), MV_TEXT("-preset"),
                            MV_TEXT(ffmpeg::kHardwarePreset), MV_TEXT("-cq"),
                            MV_TEXT(ffmpeg::kHardwareQuality), run.FINAL_OUTPUT.get()});
    Ref gpu_cmd = add(ffmpeg_base.get(), gpu_tail.get());
    c.at(227);
    Ref cpu_tail = list_of({MV_TEXT("-c:v"), MV_TEXT(ffmpeg::kSoftwareEncoder), MV_TEXT("-preset"),
                            MV_TEXT(ffmpeg::kSoftwarePreset), MV_TEXT("-crf"),
                            MV_TEXT(ffmpeg::kSoftwareQuality), run.FINAL_OUTPUT.get()});
    Ref cpu_cmd = add(ffmpeg_base.get(), cpu_tail.get());

    c.at(229);
    run_fn = subprocess_run();
    // No check is requested, so a failing ffmpeg comes back as a return code instead of an
    // exception and the fallback can run.
    Ref result = call(run_fn.get(), {gpu_cmd.get(), Py_True}, MV_KW("capture_output"));
    c.at(230);
    Ref returncode = attr(result.get(), MV_NAME("returncode"));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    // Whatever the cause, a nonzero code selects the CPU encoder. Its -y lets it overwrite a
    // partial file from the first attempt. need() throws if the comparison itself fails.
    if (need(PyObject_RichCompareBool(returncode.get(), zero.get(), Py_NE))) {
        c.at(231);
        print(MV_TEXT("  (GPU unavailable, using CPU encoder...)"));
        c.at(232);
        run_fn = subprocess_run();
        run_checked(run_fn.get(), cpu_cmd.get());
    }

    c.at(235);
    print(MV_TEXT("🧹 Cleaning up..."));
    c.at(237);
    {
        Ref it = Ref::steal(PyObject_GetIter(run.final_files.get()));
        while (Ref merged = Ref::steal_or_null(PyIter_Next(it.get()))) {
            c.at(238);
            // A clip that is already gone, or listed twice, is skipped rather than failing the
            // run.
            if (path_exists(merged.get())) remove_path(merged.get());
            // Set back before the iterator advances, so the step number is right while the next
            // entry is fetched.
            c.at(237);
        }
        if (PyErr_Occurred()) raise();
    }
    c.at(239);
    // The pointers are borrowed from run, which outlives the loop. TEMP_OUTPUT is left out because
    // it is kept as the horizontal result.
    for (PyObject* path : {run.FILELIST.get(), run.VIDEO_FILE.get()}) {
        c.at(240);
        if (path_exists(path)) {
            c.at(241);
            remove_path(path);
        }
        c.at(239);
    }

    c.at(243);
    print(add(MV_TEXT("✅ Done! Horizontal Output: "), run.TEMP_OUTPUT.get()).get());
    c.at(244);
    print(add(MV_TEXT("✅ Done! Vertical Output: "), run.FINAL_OUTPUT.get()).get());
    c.at(245);
    // Copying the Ref takes a new reference, so run still holds its own.
    return run.FINAL_OUTPUT;
}

} // namespace montavo
