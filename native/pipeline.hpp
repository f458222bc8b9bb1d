// The stages of run_recap after the segments file has been read.
#pragma once

#include "callable.hpp"

namespace montavo {

// The values one run shares between its stages; paths are owned, arguments borrowed.
struct Run {
    PyObject* output_dir;
    PyObject* tts_voice;
    double speed_factor;
    Ref VIDEO_FILE;
    Ref TEMP_OUTPUT;
    Ref FINAL_OUTPUT;
    Ref FILELIST;
    Ref segments;
    Ref final_files;
};

// Per segment: narration, cut, merge; fills final_files.
void make_clips(Call& c, Run& run);

// Concat list, join, vertical render with fallback, cleanup; returns FINAL_OUTPUT.
Ref concat_and_render(Call& c, Run& run);

} // namespace montavo
