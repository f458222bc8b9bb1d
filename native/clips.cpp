/*
 * Makes one narrated clip per segment: a voice file is generated, ffmpeg cuts the segment out of
 * the video, and a second ffmpeg run joins the two. The merged file's path goes into
 * run.final_files and the two intermediates are deleted. run.segments, run.VIDEO_FILE,
 * run.output_dir and run.final_files must be set before the call. The c.at calls keep the
 * traceback line in step with the work, so they belong before the step they describe.
 */
#include "host.hpp"
#include "pipeline.hpp"

namespace montavo {

namespace {

// The two values of one enumerate item, unpacked the way a for statement does it.
void unpack_pair(PyObject* pair, Ref& first, Ref& second) {
    // An exact 2-tuple is read directly; anything else is unpacked as a general iterable, with
    // Python's own wording for a wrong count.
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
        return;
    }
    Ref seq = Ref::steal(PySequence_Fast(pair, "cannot unpack non-iterable object"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n != 2) {
        if (n > 2)
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        raise();
    }
    // Both items get references of their own, as seq is released on return.
    first = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0));
    second = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
}

// output_dir joined with prefix + i + suffix.
Ref segment_path(PyObject* dir, const char* prefix, PyObject* i, const char* suffix) {
    // With prefix "clip_", i = 0 and suffix ".mp4" the name is "clip_0.mp4".
    Ref name = add(add(text(prefix).get(), format(i, MV_TEXT("")).get()).get(), text(suffix).get());
    return path_join(dir, name.get());
}

} // namespace

void make_clips(Call& c, Run& run) {
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref half_second = Ref::steal(PyFloat_FromDouble(0.5));

    c.at(153);
    Ref numbered = call(imported().enumerate, {run.segments.get()});
    Ref it = Ref::steal(PyObject_GetIter(numbered.get()));
    for (;;) {
        c.at(153);
        Ref pair = Ref::steal_or_null(PyIter_Next(it.get()));
        if (!pair) {
            // PyIter_Next returns null at the end and on failure alike; only a pending error tells
            // them apart.
            if (PyErr_Occurred()) raise();
            break;
        }
        Ref i, seg;
        unpack_pair(pair.get(), i, seg);

        c.at(154);
        // The order of an f-string: each value is read and formatted before the next one.
        Ref n = format(add(i.get(), one.get()).get(), MV_TEXT(""));
        // The length is read anew for each segment, as the f-string would.
        Py_ssize_t count = PyObject_Size(run.segments.get());
        if (count < 0) raise();
        Ref total = Ref::steal(PyUnicode_FromFormat("%zd", count));
        Ref start = format(item(seg.get(), MV_NAME("start")).get(), MV_TEXT(""));
        Ref end = format(item(seg.get(), MV_NAME("end")).get(), MV_TEXT(""));
        // For the first of 3 segments, from 5 to 9, the line reads "  Segment 1/3: 5 → 9".
        Ref line = text("  Segment ");
        for (PyObject* piece : {n.get(), MV_TEXT("/"), total.get(), MV_TEXT(": "), start.get(),
                                MV_TEXT(" → "), end.get()})
            line = add(line.get(), piece);
        print(line.get());

        c.at(156);
        // File names use the index from 0, while the printed number starts at 1: segment 1 gives
        // clip_0.mp4.
        Ref clip_file = segment_path(run.output_dir, "clip_", i.get(), ".mp4");
        c.at(157);
        Ref voice_file = segment_path(run.output_dir, "voice_", i.get(), ".mp3");
        c.at(158);
        Ref merged_file = segment_path(run.output_dir, "merged_", i.get(), ".mp4");

        c.at(161);
        Ref tts = global(MV_NAME("_generate_tts"));
        Ref voiceover = item(seg.get(), MV_NAME("voiceover"));
        call(tts.get(), {voiceover.get(), voice_file.get(), run.tts_voice});

        c.at(162);
        Ref time = global(MV_NAME("time"));
        call_method(time.get(), MV_NAME("sleep"), {half_second.get()});

        c.at(165);
        Ref run_fn = subprocess_run();
        // The line moves through the argument list and back, so a missing "start" or "end" is
        // reported on its own line rather than on the call's.
        c.at(167);
        Ref cut_start = item(seg.get(), MV_NAME("start"));
        c.at(168);
        Ref cut_end = item(seg.get(), MV_NAME("end"));
        c.at(165);
        // -ss and -to stand before -i, so both are positions in the source video. Streams are
        // copied without encoding, which ties the cut to keyframes, and -an drops the original
        // sound.
        Ref cut = list_of({MV_TEXT("ffmpeg"), MV_TEXT("-y"), MV_TEXT("-loglevel"), MV_TEXT("error"),
                           MV_TEXT("-ss"), cut_start.get(), MV_TEXT("-to"), cut_end.get(),
                           MV_TEXT("-i"), run.VIDEO_FILE.get(), MV_TEXT("-c"), MV_TEXT("copy"),
                           MV_TEXT("-an"), clip_file.get()});
        run_checked(run_fn.get(), cut.get());

        c.at(175);
        run_fn = subprocess_run();
        // Takes the picture from the clip (0:v) and the sound from the voice file (1:a). Only the
        // sound is encoded, and -shortest ends the output with the shorter of the two.
        Ref merge = list_of({MV_TEXT("ffmpeg"), MV_TEXT("-y"), MV_TEXT("-loglevel"),
                             MV_TEXT("error"), MV_TEXT("-i"), clip_file.get(), MV_TEXT("-i"),
                             voice_file.get(), MV_TEXT("-map"), MV_TEXT("0:v"), MV_TEXT("-map"),
                             MV_TEXT("1:a"), MV_TEXT("-c:v"), MV_TEXT("copy"), MV_TEXT("-c:a"),
                             MV_TEXT("aac"), MV_TEXT("-shortest"), merged_file.get()});
        run_checked(run_fn.get(), merge.get());

        c.at(186);
        // Recorded after both ffmpeg runs; the merged file is not among those deleted below.
        call_method(run.final_files.get(), MV_NAME("append"), {merged_file.get()});

        c.at(189);
        for (PyObject* path : {clip_file.get(), voice_file.get()}) {
            c.at(190);
            // A file that is not there is passed over instead of raising.
            if (path_exists(path)) {
                c.at(191);
                remove_path(path);
            }
            c.at(189);
        }
    }
}

} // namespace montavo
