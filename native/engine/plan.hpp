// The recap as a plain value, checked and laid out before any work. Nothing here does I/O and
// nothing touches the interpreter, so it can be reasoned about (and tested) from its texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace montavo::engine {

// A refusal of the inputs: the message and, where one is at fault, the segment's number.
struct Refusal {
    std::string message;
    int segment = 0;   // 1-based; 0 when no segment is at fault
    std::string field; // the member at fault, or empty
};

// A time in ffmpeg's duration syntax ([-][HH:]MM:SS[.m...] or [-]S+[.m...][s|ms|us]), in
// seconds; nothing when the text is not one. ffmpeg keeps microseconds, and so does this.
std::optional<double> parse_time(std::string_view text);

// The speeds the engine renders: atempo chains reach any of them.
inline constexpr double kSpeedMin = 0.1;
inline constexpr double kSpeedMax = 10.0;

enum class Overflow { Hold, Cut, Extend };
std::optional<Overflow> overflow_from(std::string_view name);

// Where the 9:16 window sits: the centre, a place across the source (0 left, 1 right), the
// whole picture fitted into the width over a blurred copy of itself, or centred on each shot's
// subject (auto).
struct Framing {
    enum class Kind { Centre, Across, Blur, Auto } kind = Kind::Centre;
    double x = 0.5;
    // Auto: from a frame of the stretch on (the first from 0), the subject's place across the
    // source, 0 left to 1 right. None found: the centre.
    struct Subject {
        long from = 0;
        double centre = 0.5;
    };
    std::vector<Subject> subjects;
};
std::optional<Framing> framing_from(std::string_view text);

struct Stretch {
    double start;
    double end;
};

// One segment's inputs once its narration has been measured.
struct SegmentInput {
    Stretch stretch;
    double narration = 0; // the narration's measured length
    std::string audio;    // the narration's file
    double speed = 1.0;
    Framing framing;
};

// One segment laid out.
struct SegmentPlan {
    double start = 0;     // in the source
    double length = 0;    // end - start
    double narration = 0; // the narration's measured length
    double take = 0;      // seconds of the source read from start
    double hold = 0;      // seconds the last frame is held after them
    double total = 0;     // the segment's length before its speed: `frames` source frames
    long frames = 0;      // whole frames of the source, so picture and sound end together
    double speed = 1.0;
    Framing framing;
    std::string audio;
    // In the result: where the segment starts and how many output frames it has. Counted on
    // one grid for the whole recap, so rounding never adds up.
    double out_start = 0;
    long out_frames = 0;
    double out_length() const;
    double fps = 30.0; // the output's
};

// Lays each segment out under the overflow rule, in whole frames of the source (`source_fps`)
// and then of the output (`fps`). `source_duration` bounds what --overflow extend may read
// past a segment's end.
std::vector<SegmentPlan> lay_out(const std::vector<SegmentInput>& inputs, Overflow overflow,
                                 double source_duration, double source_fps, double fps);

// Every segment end must lie within the video; `slack` absorbs the container's rounding. The
// first stretch that does not, or with `all` every one.
std::vector<Refusal> check_within(const std::vector<Stretch>& stretches, double duration,
                                  double slack, bool all = false);

// Whether ffprobe's format name (such as "mov,mp4,m4a,3gp,3g2,mj2") is a container the engine
// reads: media files only, never playlists or scripts that name other files (hls, concat).
bool accepted_container(std::string_view format_name, bool audio_only);

// The demuxers of those containers, as ffmpeg's -format_whitelist takes them: a second wall,
// so no input can be read by a demuxer that opens other files, whatever the probe said.
const std::string& input_formats();

// Seconds as a short fixed text for messages and filter arguments ("4.5", "12.000001").
std::string seconds_text(double s);

} // namespace montavo::engine
