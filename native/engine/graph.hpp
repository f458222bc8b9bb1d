// The recap's one ffmpeg run: its filter graph and argument vector, as texts.
#pragma once

#include "plan.hpp"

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

struct Render {
    std::string ffmpeg = "ffmpeg";
    std::string source;
    std::vector<SegmentPlan> segments;
    double speed = 1.0;
    double fps = 30.0;        // the output frame rate, at most 60
    double source_fps = 30.0; // the source's, which the segments are counted in
    Encoder encoder;
    std::string output;
};

// The whole picture graph and sound graph as one -filter_complex text.
std::string filter_graph(const Render& r);

// The argument vector of the render, progress on standard output.
std::vector<std::string> render_argv(const Render& r);

// The result's planned length in seconds.
double planned_duration(const Render& r);

} // namespace montavo::engine
