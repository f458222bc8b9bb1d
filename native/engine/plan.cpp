/*
 * Turns times, overflow rules and framings written as text into values, refuses stretches that run
 * past the video, and lays segments out in whole frames. The text readers return nothing for text
 * they do not know, while check_within words its own refusals through seconds_text. lay_out
 * carries a running clock and frame count from one segment to the next, so the order of its inputs
 * is the order of the result. The container check and the demuxer list draw on the same two
 * tables, so a name added there reaches both.
 */
#include "plan.hpp"

#include "numtext.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

namespace montavo::engine {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// At most `width` digits with a value in [0, max]: the way ffmpeg's small strptime reads a field.
bool field(std::string_view s, std::size_t& i, int width, std::int64_t max, std::int64_t& out) {
    std::size_t begin = i;
    std::int64_t v = 0;
    while (i < s.size() && digit(s[i]) && static_cast<int>(i - begin) < width) {
        v = v * 10 + (s[i] - '0');
        // Checked after each digit, so v stays below max * 10 + 10 and cannot overflow, even with
        // 18 digits allowed.
        if (v > max) return false;
        ++i;
    }
    if (i == begin) return false;
    out = v;
    return true;
}

// "%J:%M:%S", then "%M:%S": the clock forms, tried in ffmpeg's order.
bool clock_form(std::string_view s, std::size_t& i, std::int64_t& seconds) {
    std::int64_t h = 0, m = 0, sec = 0;
    // A copy, since field moves its index even when a later part fails: i and seconds change only
    // on a full match. For "1:30" the first form takes 1 as hours and 30 as minutes, finds no
    // second colon, and the second form starts again from i to give 90.
    std::size_t j = i;
    if (field(s, j, 18, INT32_MAX, h) && j < s.size() && s[j] == ':' && field(s, ++j, 2, 59, m) &&
        j < s.size() && s[j] == ':' && field(s, ++j, 2, 59, sec)) {
        i = j;
        seconds = h * 3600 + m * 60 + sec;
        return true;
    }
    j = i;
    if (field(s, j, 2, 59, m) && j < s.size() && s[j] == ':' && field(s, ++j, 2, 59, sec)) {
        i = j;
        seconds = m * 60 + sec;
        return true;
    }
    return false;
}

} // namespace

std::optional<double> parse_time(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    std::int64_t whole = 0;
    // Plain seconds come second. "90:00" fits no clock form, as 90 is over 59 minutes; it is then
    // read as 90, and the ":00" left over is refused as a suffix.
    if (!clock_form(s, i, whole)) {
        auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), whole);
        if (ec != std::errc() || ptr == s.data() + i) return std::nullopt;
        i = static_cast<std::size_t>(ptr - s.data());
    }
    std::int64_t micro = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // The first digit is worth 100000 microseconds and the sixth 1; later ones are skipped,
        // not rounded, so ".1234567" adds 123456.
        for (std::int64_t n = 100000; n >= 1 && i < s.size() && digit(s[i]); n /= 10, ++i)
            micro += n * (s[i] - '0');
        while (i < s.size() && digit(s[i]))
            ++i;
    }
    double scale = 1.0;
    std::string_view rest = s.substr(i);
    if (rest == "ms") {
        scale = 1e-3;
    } else if (rest == "us") {
        scale = 1e-6;
        // A fraction of a microsecond is dropped: "12.7us" is 12 microseconds, while "1.5ms" keeps
        // its half and gives 0.0015 s.
        micro = 0;
    } else if (rest == "s" || rest.empty()) {
    } else {
        return std::nullopt;
    }
    double value = (static_cast<double>(whole) + static_cast<double>(micro) * 1e-6) * scale;
    return negative ? -value : value;
}

std::optional<Overflow> overflow_from(std::string_view name) {
    if (name == "hold") return Overflow::Hold;
    if (name == "cut") return Overflow::Cut;
    if (name == "extend") return Overflow::Extend;
    return std::nullopt;
}

std::optional<Framing> framing_from(std::string_view text) {
    if (text == "centre" || text == "center") return Framing{};
    if (text == "blur") return Framing{Framing::Kind::Blur, 0.5, {}};
    if (text == "auto") return Framing{Framing::Kind::Auto, 0.5, {}};
    if (text.substr(0, 2) == "x=") {
        std::string_view number = text.substr(2);
        double x = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), x);
        // The number must fill the rest of the text, so "x=0.5a" is refused. The range test is
        // negated so that "nan", which from_chars can read, fails it too.
        if (ec != std::errc() || ptr != number.data() + number.size() || !(x >= 0 && x <= 1))
            return std::nullopt;
        return Framing{Framing::Kind::Across, x, {}};
    }
    return std::nullopt;
}

double SegmentPlan::out_length() const {
    return static_cast<double>(out_frames) / fps;
}

// source_fps, fps and each speed are divisors here and must be above zero.
std::vector<SegmentPlan> lay_out(const std::vector<SegmentInput>& inputs, Overflow overflow,
                                 double source_duration, double source_fps, double fps) {
    std::vector<SegmentPlan> out;
    out.reserve(inputs.size());
    double clock = 0; // the result's time at the end of the segments so far, unrounded
    long frames_so_far = 0;
    for (const SegmentInput& in : inputs) {
        SegmentPlan p;
        p.start = in.stretch.start;
        p.length = in.stretch.end - in.stretch.start;
        p.narration = in.narration;
        p.audio = in.audio;
        p.speed = in.speed;
        p.framing = in.framing;
        p.fps = fps;
        p.take = p.length;
        // A shorter narration is followed by silence: the stretch keeps its whole length.
        double total = std::max(p.length, p.narration);
        // Take a 4 s stretch starting at 4 s, a 6 s narration and a 9 s source, at 25 fps: hold
        // reads 4 s and holds 2, cut reads 4 and holds none, extend reads the 5 s left and holds
        // 1.
        if (overflow == Overflow::Cut) total = p.length;
        if (overflow == Overflow::Extend) {
            double available = std::max(p.length, source_duration - p.start);
            p.take = std::min(total, available);
        }
        // Rounded up to a whole frame: a held frame cannot be cut short, and the sound is trimmed
        // to the same length. The small allowance keeps 4.0 s at 25 fps at 100 frames.
        p.frames = std::max(1L, static_cast<long>(std::ceil(total * source_fps - 1e-3)));
        p.total = static_cast<double>(p.frames) / source_fps;
        // The allowance can leave total a hair under the length, so take is capped to it. The hold
        // also fills what rounding up added: 4.01 s at 25 fps becomes 101 frames, 4.04 s, with
        // 0.03 s held.
        p.take = std::min(p.take, p.total);
        p.hold = std::max(0.0, p.total - p.take);
        clock += p.total / p.speed;
        // Rounding the running clock, not each length, stops drift: three segments of 0.36 s at 30
        // fps end at frames 11, 22 and 32, where 11 each would make 33. The maximum gives even a
        // very short segment one frame.
        const long end_frame = std::max(frames_so_far + 1, std::lround(clock * fps));
        p.out_start = static_cast<double>(frames_so_far) / fps;
        p.out_frames = end_frame - frames_so_far;
        frames_so_far = end_frame;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<Refusal> check_within(const std::vector<Stretch>& stretches, double duration,
                                  double slack, bool all) {
    std::vector<Refusal> found;
    for (std::size_t i = 0; i < stretches.size() && (all || found.empty()); ++i) {
        const Stretch& s = stretches[i];
        const int n = static_cast<int>(i + 1);
        // Slack applies to the end only. With a duration of 10 and a slack of 0.1, an end of 10.05
        // passes and 10.2 is refused, but so is a start of 10. A stretch gets one refusal at most.
        if (s.start >= duration)
            found.push_back({"'start' (" + seconds_text(s.start) +
                                 " s) is past the end of the video (" + seconds_text(duration) +
                                 " s)",
                             n, "start"});
        else if (s.end > duration + slack)
            found.push_back({"'end' (" + seconds_text(s.end) +
                                 " s) is past the end of the video (" + seconds_text(duration) +
                                 " s)",
                             n, "end"});
    }
    return found;
}

namespace {
// The video list is the download stand-in's CONTAINERS too.
constexpr std::string_view kVideo[] = {"mov", "matroska", "mpegts", "avi",
                                       "flv", "mpeg",     "ogg",    "asf"};
constexpr std::string_view kAudio[] = {"mp3", "wav", "ogg", "flac", "aac", "mov", "matroska"};
} // namespace

bool accepted_container(std::string_view format_name, bool audio_only) {
    // ffprobe names a demuxer by all its aliases; the first is the demuxer itself.
    std::string_view first = format_name.substr(0, format_name.find(','));
    // The whole first name must match: "mov,mp4" passes as "mov", a bare "mp4" does not.
    for (std::string_view name : audio_only ? std::span<const std::string_view>(kAudio)
                                            : std::span<const std::string_view>(kVideo))
        if (first == name) return true;
    return false;
}

const std::string& input_formats() {
    // Built on the first call and kept, so the reference stays valid for later callers. Names in
    // both tables go in once; the commas around each search matter, as "mpeg" would otherwise be
    // found inside "mpegts" and left out.
    static const std::string names = [] {
        std::string all;
        for (auto list :
             {std::span<const std::string_view>(kVideo), std::span<const std::string_view>(kAudio)})
            for (std::string_view name : list)
                if (("," + all + ",").find("," + std::string(name) + ",") == std::string::npos)
                    all += (all.empty() ? "" : ",") + std::string(name);
        return all;
    }();
    return names;
}

std::string seconds_text(double s) {
    // The fixed form of a huge double runs to 309 digits: room for all of them.
    char buf[kNumTextMax];
    // Microseconds are all ffmpeg keeps; trailing zeros only get in the way of reading.
    std::size_t n = fixed_double(s, 6, buf);
    // Zeros are stripped only after a point, or "100" would become "1". The point also ends the
    // loop: "4.000000" shrinks to "4." and then to "4".
    if (std::memchr(buf, '.', n)) {
        while (buf[n - 1] == '0')
            --n;
        if (buf[n - 1] == '.') --n;
    }
    return std::string(buf, n);
}

} // namespace montavo::engine
