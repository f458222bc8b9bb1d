#include "graph.hpp"

#include "ffmpeg_facts.hpp"
#include "numtext.hpp"
#include "tempo_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace montavo::engine {

namespace {

std::string repr(double x) {
    char num[kNumTextMax];
    return std::string(num, repr_double(x, num));
}

std::string num(double x) {
    return seconds_text(x);
}

// The largest window of the picture in the output's shape.
std::string window_of(const Size& size) {
    const std::string w = std::to_string(size.width), h = std::to_string(size.height);
    return "crop='min(iw,ih*" + w + "/" + h + ")':'min(ih,iw*" + h + "/" + w + ")'";
}

// The crop to the picture inside black borders, before anything else sees the frame.
std::string inside(const std::string& picture) {
    if (picture.empty()) return {};
    for (char c : picture)
        if (!(c == ':' || (c >= '0' && c <= '9')))
            throw std::invalid_argument("a picture inside borders is w:h:x:y in pixels");
    return "crop=" + picture + ",";
}

std::string scaled(const Size& size) {
    return "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height);
}

// Auto: the window centred on the subject, within the picture. Its place is a step function of
// the crop's frame number n, one step at each shot's first frame, so it moves on the cut's
// frame exactly and nowhere else; a sum of steps, where nested ifs would nest once a shot.
std::string subject_window(const Framing& f, const Size& size) {
    std::string centre = "0.5";
    if (!f.subjects.empty()) {
        centre = repr(f.subjects.front().centre);
        for (std::size_t i = 1; i < f.subjects.size(); ++i) {
            const double step = f.subjects[i].centre - f.subjects[i - 1].centre;
            if (step != 0)
                centre += (step > 0 ? "+" : "-") + repr(std::abs(step)) + "*gte(n," +
                          std::to_string(f.subjects[i].from) + ")";
        }
    }
    return window_of(size) + ":'clip(iw*(" + centre + ")-ow/2,0,iw-ow)':'(ih-oh)/2'";
}

// The picture of one segment in the output's shape from its frames at the output rate: the
// crop before the scale, so only what stays is scaled.
std::string framed(const Framing& f, const Size& size, const std::string& in,
                   const std::string& out, const std::string& tag) {
    const std::string window = window_of(size);
    const std::string scale = scaled(size);
    switch (f.kind) {
    case Framing::Kind::Centre:
        return in + window + "," + scale + ",setsar=1" + out;
    case Framing::Kind::Auto:
        return in + subject_window(f, size) + "," + scale + ",setsar=1" + out;
    case Framing::Kind::Across:
        return in + window + ":'(iw-ow)*" + num(f.x) + "':'(ih-oh)/2'," + scale + ",setsar=1" + out;
    case Framing::Kind::Blur: {
        // The backdrop is blurred small (a quarter of each side) and scaled up with the
        // cheapest scaler: a blur shows none of what a better one would keep.
        const std::string small = std::to_string(std::max(2, size.width / 8 * 2)) + ":" +
                                  std::to_string(std::max(2, size.height / 8 * 2));
        return in + "split[" + tag + "f][" + tag + "b];[" + tag + "b]scale=" + small + ":" +
               "force_original_aspect_ratio=increase:flags=fast_bilinear,crop=" + small + "," +
               "boxblur=10:2," + scale + ":flags=fast_bilinear,setsar=1[" + tag + "bg];[" + tag +
               "f]" + scale + ":force_original_aspect_ratio=decrease,setsar=1[" + tag + "fg];[" +
               tag + "bg][" + tag + "fg]overlay=(W-w)/2:(H-h)/2" + out;
    }
    }
    return {};
}

// The mix brought to its loudness: a linear gain to the target, and where the peaks would pass
// the ceiling, a limiter a little under it (it limits samples, and true peaks lie a little
// above them); then, to measure it, the meter. Ends with a comma.
std::string leveled(const std::optional<Loudness>& level, bool meter) {
    std::string g;
    if (level && level->gain) {
        const Loudness& l = *level;
        g += "volume=" + num(*l.gain) + "dB";
        if (l.limit)
            g += ",alimiter=limit=" + num(std::pow(10.0, (l.true_peak - 1.0) / 20.0)) +
                 ":attack=5:release=50:level=false";
        g += ",";
    }
    if (meter)
        g += std::string("ebur128=") + (level && !level->peak ? "" : "peak=true:") +
             "framelog=verbose,";
    return g;
}

// Inputs and graph, built together so each input's number is where it is used.
class Builder {
  public:
    Builder(const Render& r, bool with_picture, bool with_sound)
        : r_(r), picture_(with_picture), sound_(with_sound) {
        for (const SegmentPlan& s : r.segments)
            if (s.framing.kind != r.segments.front().framing.kind ||
                s.framing.x != r.segments.front().framing.x ||
                s.framing.kind == Framing::Kind::Auto)
                shared_framing_ = false;
    }

    void build() {
        const bool sound_of_source = sound_ && r_.mix.source_audio;
        std::string joined;
        for (std::size_t i = 0; i < r_.segments.size(); ++i) {
            const SegmentPlan& s = r_.segments[i];
            const std::string n = std::to_string(i);
            const double out_len = s.out_length();
            const std::string tempo = atempo_chain_any(s.speed);
            int source = -1;
            if (picture_ || sound_of_source) {
                // Input seeking: ffmpeg starts decoding at the keyframe before start and drops
                // what lies before it, so the first frame is the one at start.
                // A few decoder threads each: every stretch is an input of its own, and a
                // decoder per core for each would hold a gigabyte for 12 stretches of 1080p.
                // With many stretches one thread each: each thread holds frames of its own,
                // and the memory grows with the count (half as much at 300 stretches).
                const char* threads = r_.segments.size() > 16 ? "1" : "4";
                source =
                    input({"-threads", threads, "-ss", num(s.start), "-t", num(s.take)}, r_.source);
            }
            const int voice = sound_ ? input({}, s.audio) : -1;
            if (picture_) {
                g_ += picture_of(s, source, n, !shared_framing_);
                joined += "[v" + n + "]";
            }
            // A sound to the segment's length: at the output's rate and layout, padded with
            // silence, sped up, and trimmed once more after atempo, which keeps back the end of
            // its window.
            auto fitted = [&](const std::string& from, const std::string& extra) {
                return from + "asetpts=PTS-STARTPTS,aresample=48000,aformat=sample_fmts=fltp:" +
                       "sample_rates=48000:channel_layouts=stereo," + extra +
                       "apad,atrim=" + "duration=" + num(s.total) + "," + tempo +
                       ",apad,atrim=duration=" + num(out_len);
            };
            if (!sound_) continue;
            g_ += fitted("[" + std::to_string(voice) + ":a]", "") + "[a" + n + "];";
            joined += "[a" + n + "]";
            if (sound_of_source) {
                g_ += fitted("[" + std::to_string(source) + ":a]",
                             "volume=" + num(r_.mix.source_db) + "dB,") +
                      "[s" + n + "];";
                joined += "[s" + n + "]";
            }
        }
        const std::string count = std::to_string(r_.segments.size());
        const int sounds = !sound_ ? 0 : sound_of_source ? 2 : 1;
        g_ += joined + "concat=n=" + count + ":v=" + (picture_ ? "1" : "0") +
              ":a=" + std::to_string(sounds) + (picture_ ? "[vj]" : "") +
              (sound_ ? "[voice]" : "") + (sound_of_source ? "[src]" : "") + ";";
        if (picture_ && !sound_) {
            // Without sound to pace it, concat starts each segment at the last frame's time
            // plus a guess of its length, and frames that land on one tick are dropped: each
            // frame is set on the one grid of the whole recap instead, where it belongs.
            g_ += "[vj]setpts=N/(" + repr(r_.fps) + "*TB)[vjg];";
        }
        if (picture_) {
            const std::string vj = sound_ ? "[vj]" : "[vjg]";
            if (shared_framing_) {
                // One framing for all, after the join: one crop and one scale in the graph.
                g_ += framed(r_.segments.front().framing, r_.size, vj, "[vj2];", "f");
            } else {
                g_ += vj + "null[vj2];";
            }
            g_ += "[vj2]setsar=1";
            if (!r_.captions.empty()) g_ += ",ass=filename=" + filter_quoted(r_.captions);
            g_ += ",format=yuv420p[vout]";
            if (sound_) g_ += ";";
        }
        if (sound_) mix_sound();
    }

    // One segment's picture alone, for a render in chunks: framed as the whole render frames it,
    // its captions at the segment's own time in the recap, its frames counted from 0.
    void build_chunk(std::size_t k, int threads, std::int64_t first_frame, std::int64_t end) {
        const SegmentPlan& s = r_.segments[k];
        if (end < 0) end = s.out_frames;
        if (first_frame < 0 || first_frame >= end || end > s.out_frames)
            throw std::domain_error("a part's frames lie within its segment's");
        piece_ = {first_frame, end};
        const int source =
            input({"-threads", std::to_string(threads), "-ss", num(s.start), "-t", num(s.take)},
                  r_.source);
        g_ += picture_of(s, source, "0", true);
        g_ += "[v0]setsar=1";
        // Moved to its place in the recap by whole frames (its time base is one frame): a
        // shift in seconds came out a hair short of a whole frame, and its rounding moved one
        // frame a tick on and dropped another.
        std::int64_t first = first_frame;
        for (std::size_t j = 0; j < k; ++j)
            first += r_.segments[j].out_frames;
        if (!r_.captions.empty())
            g_ += ",setpts=PTS+" + std::to_string(first) +
                  ",ass=filename=" + filter_quoted(r_.captions) + ",setpts=PTS-STARTPTS";
        g_ += ",format=yuv420p[vout]";
    }

    std::vector<Input> inputs;
    std::string g_;

  private:
    // Exactly `frames` source frames: the stretch, its last frame held as long as needed (two
    // more in reserve, as a stretch may start between frames), sped up, then exactly
    // `out_frames` at the output rate, each segment on its own grid from its first frame, so a
    // segment's frames are the same whether it is rendered with the others or alone. Frames
    // are counted at the source's rate, so a source that changes its rate is brought to that
    // rate first; fps leaves a time base of one frame, too coarse for the speed's timestamps,
    // so a fine one is set again. Framed here (`frame_it`) or after the join.
    std::string picture_of(const SegmentPlan& s, int source, const std::string& n, bool frame_it) {
        std::string g =
            "[" + std::to_string(source) + ":v]" + inside(r_.picture) +
            "fps=" + repr(r_.source_fps) +
            ",settb=AVTB,tpad=stop_mode=clone:stop_duration=" + num(s.hold + 2.0 / r_.source_fps) +
            ",trim=end_frame=" + std::to_string(s.frames) + ",setpts=(PTS-STARTPTS)/" +
            repr(s.speed);
        std::string to_rate =
            ",fps=" + repr(r_.fps) +
            ",tpad=stop_mode=clone:stop=2,trim=end_frame=" + std::to_string(s.out_frames);
        // A part of the segment: its frames counted out of the whole, so they are the whole's
        // (auto's crop before, counting the stretch's frames, sees them all), and only they
        // are framed and encoded.
        if (piece_.first > 0 || piece_.second < s.out_frames)
            to_rate += ",trim=start_frame=" + std::to_string(piece_.first) +
                       ":end_frame=" + std::to_string(piece_.second) + ",setpts=PTS-STARTPTS";
        if (frame_it && s.framing.kind == Framing::Kind::Auto)
            // Cropped while its frames are still the stretch's, counted as the analysis counted
            // them; the crop only points into the frame, and the scale comes after the frames
            // the speed drops are gone.
            return g + "," + subject_window(s.framing, r_.size) + to_rate + "," + scaled(r_.size) +
                   ",setsar=1[v" + n + "];";
        // The frames the speed drops are never cropped or scaled.
        if (frame_it)
            return g + to_rate + "," + framed(s.framing, r_.size, "", "[v" + n + "];", "f" + n);
        return g + to_rate + "[v" + n + "];";
    }

    int input(std::vector<std::string> options, const std::string& file) {
        inputs.push_back({std::move(options), file});
        return count_++;
    }

    void mix_sound() {
        const double total = planned_duration(r_);
        std::vector<std::string> under; // what is ducked under the voice
        if (r_.mix.source_audio) under.push_back("[src]");
        if (!r_.mix.music.empty()) {
            const int music = input({"-stream_loop", "-1"}, r_.mix.music);
            const double fade = std::min(1.5, total / 4);
            g_ += "[" + std::to_string(music) + ":a]aresample=48000,aformat=sample_fmts=fltp:" +
                  "sample_rates=48000:channel_layouts=stereo,atrim=duration=" + num(total) +
                  ",asetpts=PTS-STARTPTS,volume=" + num(r_.mix.music_db) +
                  "dB,afade=t=in:d=" + num(fade) + ",afade=t=out:st=" + num(total - fade) +
                  ":d=" + num(fade) + "[music];";
            under.push_back("[music]");
        }
        std::string voice = "[voice]";
        if (!under.empty()) {
            // The voice keys a compressor on what lies under it: about 15 dB down while it
            // speaks, back up within a quarter of a second after.
            const std::string n = std::to_string(under.size() + 1);
            g_ += "[voice]asplit=" + n + "[vo]";
            for (std::size_t k = 0; k < under.size(); ++k)
                g_ += "[key" + std::to_string(k) + "]";
            g_ += ";";
            std::string mixed = "[vo]";
            for (std::size_t k = 0; k < under.size(); ++k) {
                const std::string d = "[duck" + std::to_string(k) + "]";
                g_ += under[k] + "[key" + std::to_string(k) +
                      "]sidechaincompress=threshold=0.01:ratio=20:attack=10:release=250" + d + ";";
                mixed += d;
            }
            g_ += mixed + "amix=inputs=" + n + ":duration=first:normalize=0[mixed];";
            voice = "[mixed]";
        }
        // Without its level: that is found on this mix, and applied to it, afterwards.
        g_ += voice + "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[aout]";
    }

    const Render& r_;
    bool picture_;
    bool sound_;
    bool shared_framing_ = true;
    int count_ = 0;
    std::pair<std::int64_t, std::int64_t> piece_{0, INT64_MAX}; // a chunk's frames
};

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

std::string filter_quoted(const std::string& text) {
    // Quoted, the graph's separators lose their meaning; a quote or backslash would need two
    // levels of escapes, and a working folder never needs them.
    if (text.find_first_of("'\\") != std::string::npos)
        throw std::domain_error("a file for the filter graph has a quote or backslash in its path");
    return "'" + text + "'";
}

Graph recap_graph(const Render& r, bool sound) {
    Builder b(r, true, sound);
    b.build();
    return {std::move(b.inputs), std::move(b.g_)};
}

Graph mix_graph(const Render& r) {
    Builder b(r, false, true);
    b.build();
    return {std::move(b.inputs), std::move(b.g_)};
}

Graph part_graph(const Render& r, std::size_t k, int threads, std::int64_t first,
                 std::int64_t end) {
    Builder b(r, true, false);
    b.build_chunk(k, threads, first, end);
    return {std::move(b.inputs), std::move(b.g_)};
}

std::string level_chain(const std::optional<Loudness>& level, bool meter) {
    return leveled(level, meter) +
           "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";
}

std::string frame_graph(const Framing& framing, const std::string& captions, const Size& size,
                        const std::string& picture) {
    std::string g =
        "[0:v]" + inside(picture) + framed(framing, size, "", "[framed];", "c") + "[framed]";
    if (!captions.empty()) g += "ass=filename=" + filter_quoted(captions) + ",";
    return g + "format=yuvj420p[vout]";
}

namespace {

// Sizes and places as ffmpeg's crop takes them from its expressions: rounded to the nearest
// pixel (ties to even), the place kept inside the input, then each down to an even pixel,
// where 4:2:0's chroma is halved.
int even(long v) {
    return static_cast<int>(v & ~1L);
}

int place(double at, int size, int in) {
    long p = std::lrint(at);
    if (p < 0) p = 0;
    if (p + size > in) p = in - size;
    return even(p);
}

// A number as a graph writes it, read back: the window is where the text puts it.
double written(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

} // namespace

std::pair<Rect, std::vector<Rect>> crop_windows(const Framing& f, int width, int height,
                                                const Size& size, const std::string& picture) {
    Rect pic{0, 0, width, height};
    if (!inside(picture).empty()) {
        int w = 0, h = 0, x = 0, y = 0;
        if (std::sscanf(picture.c_str(), "%d:%d:%d:%d", &w, &h, &x, &y) != 4 || w < 2 || h < 2 ||
            w > width || h > height)
            throw std::invalid_argument("a picture inside borders is w:h:x:y within the frame");
        pic.width = even(w);
        pic.height = even(h);
        pic.x = place(x, pic.width, width);
        pic.y = place(y, pic.height, height);
    }
    const double iw = pic.width, ih = pic.height;
    std::vector<Rect> out;
    if (f.kind == Framing::Kind::Blur) {
        out.push_back(pic);
        return {pic, out};
    }
    // window_of's size.
    const int ow = even(std::lrint(std::min(iw, ih * size.width / size.height)));
    const int oh = even(std::lrint(std::min(ih, iw * size.height / size.width)));
    const int y = place((ih - oh) / 2, oh, pic.height);
    auto at = [&](double x) { return Rect{pic.x + place(x, ow, pic.width), pic.y + y, ow, oh}; };
    switch (f.kind) {
    case Framing::Kind::Centre:
        out.push_back(at((iw - ow) / 2));
        break;
    case Framing::Kind::Across:
        out.push_back(at((iw - ow) * written(num(f.x))));
        break;
    case Framing::Kind::Auto: {
        // The sum subject_window writes, as far as each shot's step.
        double centre = f.subjects.empty() ? 0.5 : written(repr(f.subjects.front().centre));
        for (std::size_t i = 0; i < std::max<std::size_t>(1, f.subjects.size()); ++i) {
            if (i > 0) {
                const double step = f.subjects[i].centre - f.subjects[i - 1].centre;
                if (step != 0)
                    centre = step > 0 ? centre + written(repr(std::abs(step)))
                                      : centre - written(repr(std::abs(step)));
            }
            out.push_back(at(std::clamp(iw * centre - ow / 2.0, 0.0, iw - ow)));
        }
        break;
    }
    case Framing::Kind::Blur:
        break;
    }
    return {pic, out};
}

double planned_duration(const Render& r) {
    if (r.segments.empty()) return 0;
    const SegmentPlan& last = r.segments.back();
    return last.out_start + last.out_length();
}

} // namespace montavo::engine
