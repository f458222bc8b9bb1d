// `--framing auto`: where the subject of each shot of a stretch is, from small gray frames that
// ffmpeg decodes and scene-detects in one run.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace montavo::engine {

// The frames a stretch is analysed in: gray, `width` x `height`, one every `step` frames.
struct Sampling {
    int width = 0;
    int height = 0;
    int step = 1;
};

// The fastest source the engine takes: above it the rate is no real one, and the analysis
// and the render would make that many frames a second of the source.
inline constexpr double kSourceFpsMax = 1000.0;

// The analysis of `length` seconds of a `width` x `height` source at `fps`: a few samples a
// second, small enough that decoding the source is most of the cost.
Sampling sampling_for(int width, int height, double fps, double length);

// The analysis that reads [start, start + length) of the source as the render reads it (input
// seeking, then its frames at `fps`, so frame n here is frame n of the render's stretch),
// writes the frames where scdet finds a cut to `cuts_file` and passes on the gray samples.
// The one input's options, and the video filter chain.
std::pair<std::vector<std::string>, std::string> subject_filter(double start, double length,
                                                                double fps, const Sampling& s,
                                                                const std::string& cuts_file);

// The stretch's frames where a shot begins, from that file's text, in order.
std::vector<long> cuts_from_log(std::string_view log);

// One shot of a stretch: from its first frame, where its subject is across the picture.
struct Shot {
    long from = 0;
    std::optional<double> centre; // 0 left to 1 right; none when nothing stands out
    enum class By { Face, Motion, Saliency, None } by = By::None;
};

// Finds each shot's subject: the faces of a few samples (OpenCV's cascade), else what moves
// between samples, else what stands out of a still picture (its spectral residual saliency).
// The cascade is loaded once per finder; a finder is for one thread at a time.
class SubjectFinder {
  public:
    explicit SubjectFinder(const std::string& cascade);
    ~SubjectFinder();
    SubjectFinder(const SubjectFinder&) = delete;
    SubjectFinder& operator=(const SubjectFinder&) = delete;

    // `frames`: the samples, back to back, as subject_argv's run wrote them.
    std::vector<Shot> shots(std::string_view frames, const Sampling& s,
                            const std::vector<long>& cuts);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The face cascade the build found in Debian's opencv-data.
const char* face_cascade_file();

} // namespace montavo::engine
