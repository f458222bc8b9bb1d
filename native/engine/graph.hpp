// The recap's ffmpeg filter graphs, as texts with their inputs. Command lines are the
// Python surface's: one builder there makes every one.
#pragma once

#include "ffmpeg_facts.hpp"
#include "plan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// The output picture's size: 1080x1920 upright by default.
struct Size {
    int width = montavo::ffmpeg::kWidth;
    int height = montavo::ffmpeg::kHeight;
};

struct Render {
    std::string source;
    Size size;
    std::string picture; // the source's picture inside black borders, as crop's w:h:x:y
                         // values; empty for the whole frame
    std::vector<SegmentPlan> segments;
    double fps = 30.0;        // the output frame rate, at most 60
    double source_fps = 30.0; // the source's, which the segments are counted in
    std::string captions;     // an ASS file burned into the picture, or empty
    Mix mix;
};

// An input of a graph: its options before -i, and its file. The command's builder adds the
// limits every input is read under.
struct Input {
    std::vector<std::string> options;
    std::string file;
};

// A filter graph and the inputs its numbers refer to, in order.
struct Graph {
    std::vector<Input> inputs;
    std::string text;
};

// The whole recap in one graph: its picture as [vout] and, with `sound`, its mix as [aout].
Graph recap_graph(const Render& r, bool sound);

// The mix alone, as [aout]: before any level, which is found on it and applied to it after.
Graph mix_graph(const Render& r);

// Segment k's picture alone, as [vout], framed and captioned as the whole recap has it; its
// input decoded with `threads`. Only its output frames `first` to `end` (exclusive; -1: to its
// end), which are the very frames the whole segment has there.
Graph part_graph(const Render& r, std::size_t k, int threads, std::int64_t first = 0,
                 std::int64_t end = -1);

// The filters that bring one sound to `level` (none: as it is), and with `meter` measure it;
// ffmpeg prints the meter's summary on standard error at the info level.
std::string level_chain(const std::optional<Loudness>& level, bool meter);

// One frame of the source framed in the output's shape, with a caption file burned in when
// given: the cover.
std::string frame_graph(const Framing& framing, const std::string& captions, const Size& size,
                        const std::string& picture = "");

// A rectangle of a frame, in pixels.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// What the graphs above cut of a `width` x `height` frame of 4:2:0 video: the picture inside
// its borders (`picture` as crop's w:h:x:y, empty for the whole frame), and in it the framing's
// windows, one a subject for auto (in their order; none: the centre's) and one else, blur's
// the whole picture. Read from the very expressions the graphs write, as ffmpeg's crop reads
// them; both in the frame's pixels.
std::pair<Rect, std::vector<Rect>> crop_windows(const Framing& framing, int width, int height,
                                                const Size& size, const std::string& picture = "");

// The result's planned length in seconds.
double planned_duration(const Render& r);

// A text as one quoted option value inside a filter graph.
std::string filter_quoted(const std::string& text);

} // namespace montavo::engine
