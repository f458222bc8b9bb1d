// The recap's one ffmpeg run: its filter graph and argument vector, as texts.
#pragma once

#include "plan.hpp"

#include <optional>
#include <string>
#include <vector>

namespace montavo::engine {

struct Encoder {
    std::string name;                 // h264_nvenc or libx264
    std::vector<std::string> options; // preset and quality
};

// Settings of a quality level ("fast", "balanced", "best") for the hardware or software
// encoder; "fast" is the compatibility render's. Empty name: no such level.
Encoder encoder_for(const std::string& quality, bool hardware);

// The loudness to reach: a linear gain found by measuring the sound alone first, and a limiter
// when the peaks would pass the ceiling after it.
struct Loudness {
    double target = -14;        // LUFS
    double true_peak = -1;      // dBTP
    std::optional<double> gain; // dB; none yet while measuring
    bool limit = false;
    bool peak = true; // measure the true peak too (four times oversampled: most of the cost)
};

// What plays under the narration: music looped to the recap's length, the source's own sound,
// both ducked while the voice speaks.
struct Mix {
    std::string music;     // a file, or empty
    double music_db = -18; // its level under the voice, before ducking
    bool source_audio = false;
    double source_db = -12;
};

struct Render {
    std::string ffmpeg = "ffmpeg";
    std::string source;
    std::vector<SegmentPlan> segments;
    double fps = 30.0;        // the output frame rate, at most 60
    double source_fps = 30.0; // the source's, which the segments are counted in
    Encoder encoder;
    std::string output;
    std::string captions; // an ASS file burned into the picture, or empty
    Mix mix;
    std::optional<Loudness> loudness;
    // The mix made once before its gain (premix_argv): when set, the loudness is measured on
    // it and the sound alone made from it, which is far quicker than mixing again each time.
    std::string premix;
};

// The whole picture graph and sound graph as one -filter_complex text.
std::string filter_graph(const Render& r);

// The argument vector of the render, progress on standard output.
std::vector<std::string> render_argv(const Render& r);

// The argument vector that renders only the sound, with the gain and limiter so far, and
// measures its loudness and true peak; ffmpeg prints them in a summary on standard error.
std::vector<std::string> measure_argv(const Render& r);

// A render in chunks: each segment's picture alone (`chunk_argv`, encoder threads `threads`),
// the sound alone (`sound_argv`), then the pictures joined by stream copy from the concat list
// `list` with the sound beside them (`join_argv`), into the render's output.
std::vector<std::string> chunk_argv(const Render& r, std::size_t k, const std::string& output,
                                    int threads);
std::vector<std::string> sound_argv(const Render& r, const std::string& output);
std::vector<std::string> join_argv(const Render& r, const std::string& list,
                                   const std::string& sound);

// The mix alone, before its gain and limiter, as a float WAV.
std::vector<std::string> premix_argv(const Render& r, const std::string& output);

// One frame of the source framed 9:16, with a caption file burned in when given: the cover.
std::string frame_graph(const Framing& framing, const std::string& captions);

// The result's planned length in seconds.
double planned_duration(const Render& r);

// A text as one quoted option value inside a filter graph.
std::string filter_quoted(const std::string& text);

} // namespace montavo::engine
