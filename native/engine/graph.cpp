#include "graph.hpp"

#include "ffmpeg_facts.hpp"
#include "numtext.hpp"
#include "tempo_text.hpp"

#include <cmath>

namespace montavo::engine {

namespace {

std::string repr(double x) {
    char num[kNumTextMax];
    return std::string(num, repr_double(x, num));
}

} // namespace

Encoder encoder_for(const std::string& quality, bool hardware) {
    using namespace montavo::ffmpeg;
    if (quality == "fast") {
        if (hardware)
            return {kHardwareEncoder, {"-preset", kHardwarePreset, "-cq", kHardwareQuality}};
        return {kSoftwareEncoder, {"-preset", kSoftwarePreset, "-crf", kSoftwareQuality}};
    }
    if (quality == "balanced") {
        if (hardware) return {kHardwareEncoder, {"-preset", "p4", "-cq", "21"}};
        return {kSoftwareEncoder, {"-preset", "veryfast", "-crf", "21"}};
    }
    if (quality == "best") {
        if (hardware) return {kHardwareEncoder, {"-preset", "p7", "-cq", "19"}};
        return {kSoftwareEncoder, {"-preset", "slow", "-crf", "18"}};
    }
    return {};
}

std::string filter_graph(const Render& r) {
    using montavo::ffmpeg::kHeight;
    using montavo::ffmpeg::kWidth;
    const std::string tempo = atempo_chain_any(r.speed);
    const std::string speed = repr(r.speed);
    std::string g;
    std::string joined;
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
        const SegmentPlan& s = r.segments[i];
        const std::string n = std::to_string(i);
        // Inputs alternate: the source's stretch (2i), then its narration (2i + 1).
        // Exactly `frames` frames: the stretch, its last frame held as long as needed (two
        // more in reserve, as a stretch may start between frames), then counted off.
        g += "[" + std::to_string(2 * i) +
             ":v]tpad=stop_mode=clone:stop_duration=" + seconds_text(s.hold + 2.0 / r.source_fps) +
             ",trim=end_frame=" + std::to_string(s.frames) + ",setpts=(PTS-STARTPTS)/" + speed +
             "[v" + n + "];";
        // The narration at the output's rate and layout, then silence up to the same length.
        g += "[" + std::to_string(2 * i + 1) + ":a]asetpts=PTS-STARTPTS,aresample=48000,";
        g += "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,apad,";
        // atempo keeps back the last part of its window at the end, so the sped-up sound is
        // padded and trimmed once more to the picture's length.
        g += "atrim=duration=" + seconds_text(s.total) + "," + tempo +
             ",apad,atrim=duration=" + seconds_text(s.total / r.speed);
        g += "[a" + n + "];";
        joined += "[v" + n + "][a" + n + "]";
    }
    g += joined + "concat=n=" + std::to_string(r.segments.size()) + ":v=1:a=1[vj][aj];";
    // The frame rate first, so only frames that are kept are cropped and scaled; the crop takes
    // the centred 9:16 window before the scale, so the scale only touches what stays.
    g += "[vj]fps=" + repr(r.fps) + ",crop='min(iw,ih*" + std::to_string(kWidth) + "/" +
         std::to_string(kHeight) + ")':'min(ih,iw*" + std::to_string(kHeight) + "/" +
         std::to_string(kWidth) + ")',scale=" + std::to_string(kWidth) + ":" +
         std::to_string(kHeight) + ",setsar=1,format=yuv420p[vout];";
    g += "[aj]anull[aout]";
    return g;
}

std::vector<std::string> render_argv(const Render& r) {
    std::vector<std::string> a = {r.ffmpeg, "-nostdin",  "-hide_banner", "-loglevel", "error",
                                  "-y",     "-progress", "pipe:1",       "-nostats"};
    for (const SegmentPlan& s : r.segments) {
        // Input seeking: ffmpeg starts decoding at the keyframe before start and drops what
        // lies before it, so the first frame is the one at start.
        // Local files only: no input may lead ffmpeg to another protocol.
        a.insert(a.end(), {"-protocol_whitelist", "file", "-ss", seconds_text(s.start), "-t",
                           seconds_text(s.take), "-i", r.source, "-protocol_whitelist", "file",
                           "-i", s.audio});
    }
    a.insert(a.end(), {"-filter_complex", filter_graph(r), "-map", "[vout]", "-map", "[aout]",
                       "-c:v", r.encoder.name});
    a.insert(a.end(), r.encoder.options.begin(), r.encoder.options.end());
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-ac", "2", "-movflags",
                       "+faststart", "-f", "mp4", r.output});
    return a;
}

double planned_duration(const Render& r) {
    double total = 0;
    for (const SegmentPlan& s : r.segments)
        total += s.total;
    return total / r.speed;
}

} // namespace montavo::engine
