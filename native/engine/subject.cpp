#include "subject.hpp"

#include "graph.hpp"
#include "numtext.hpp"
#include "plan.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#ifndef MONTAVO_FACE_CASCADE
#error "MONTAVO_FACE_CASCADE: the build names the face cascade of opencv-data"
#endif

namespace montavo::engine {

namespace {

constexpr int kHeight = 240;     // faces from a tenth of the picture's height up
constexpr int kMaxWidth = 640;   // wider pictures are analysed at this width
constexpr double kPerSecond = 4; // samples
constexpr long kMaxSamples = 600;
constexpr int kFacesPerShot = 5;   // samples of a shot looked at for faces
constexpr int kMotionPairs = 16;   // pairs of samples of a shot compared for motion
constexpr int kMoved = 25;         // a gray level change that is motion, not coding noise
constexpr int kSalientPerShot = 4; // samples of a shot whose saliency maps are summed
constexpr int kSalientWidth = 64;  // the scale of the method's authors: the gist, not the detail
constexpr double kFlat = 2;        // a sample's gray level sd below which it shows nothing
constexpr double kSalient = 1.5;   // sds above the summed map's mean that stand out
constexpr double kSpread = 0.18;   // at most the sd across the picture of what stands out
constexpr double kShare = 0.3;     // at least the share of the map's mass that stands out

int even(double x) {
    return std::max(2, static_cast<int>(std::lround(x / 2)) * 2);
}

// The middle of what was found, so one stray find does not move the window.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The spectrum of the picture's periodic part (Moisan's periodic plus smooth decomposition):
// the DFT takes the picture as repeating, so a left edge unlike the right one, or a top unlike
// the bottom, would stand out as a line at the border.
cv::Mat periodic_spectrum(const cv::Mat& picture) {
    const int h = picture.rows, w = picture.cols;
    cv::Mat jumps = cv::Mat::zeros(picture.size(), CV_32F);
    for (int x = 0; x < w; ++x) {
        const float d = picture.at<float>(h - 1, x) - picture.at<float>(0, x);
        jumps.at<float>(0, x) += d;
        jumps.at<float>(h - 1, x) -= d;
    }
    for (int y = 0; y < h; ++y) {
        const float d = picture.at<float>(y, w - 1) - picture.at<float>(y, 0);
        jumps.at<float>(y, 0) += d;
        jumps.at<float>(y, w - 1) -= d;
    }
    cv::Mat spectrum, smooth;
    cv::dft(picture, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::dft(jumps, smooth, cv::DFT_COMPLEX_OUTPUT);
    const double tau = 2 * std::acos(-1.0);
    std::vector<double> down(static_cast<std::size_t>(h)), across(static_cast<std::size_t>(w));
    for (int q = 0; q < h; ++q)
        down[static_cast<std::size_t>(q)] = 2 * std::cos(tau * q / h);
    for (int r = 0; r < w; ++r)
        across[static_cast<std::size_t>(r)] = 2 * std::cos(tau * r / w);
    for (int q = 0; q < h; ++q)
        for (int r = 0; r < w; ++r) {
            if (q == 0 && r == 0) continue;
            const double d =
                down[static_cast<std::size_t>(q)] + across[static_cast<std::size_t>(r)] - 4;
            spectrum.at<cv::Vec2f>(q, r) -= smooth.at<cv::Vec2f>(q, r) / static_cast<float>(d);
        }
    return spectrum;
}

// Hou & Zhang's spectral residual (2007): the log amplitude spectrum less its local mean, back
// with the original phase, squared and blurred. exp(log A - mean) with A's own phase is the
// spectrum divided by exp(mean), so no phase is taken apart. The mean wraps around as the
// spectrum does. The map sums to 1, so each sample weighs the same; none for a flat sample.
std::optional<cv::Mat> saliency(const cv::Mat& gray, cv::Size size) {
    cv::Mat small;
    cv::resize(gray, small, size, 0, 0, cv::INTER_AREA);
    cv::Scalar mean, sd;
    cv::meanStdDev(small, mean, sd);
    if (sd[0] < kFlat) return std::nullopt;
    cv::Mat picture, parts[2], amplitude, logs, around, local, scale;
    small.convertTo(picture, CV_32F);
    cv::Mat spectrum = periodic_spectrum(picture);
    cv::split(spectrum, parts);
    cv::magnitude(parts[0], parts[1], amplitude);
    cv::log(amplitude + 1e-3, logs); // + a little: a zero amplitude has no log
    cv::copyMakeBorder(logs, around, 1, 1, 1, 1, cv::BORDER_WRAP);
    cv::blur(around, local, cv::Size(3, 3));
    cv::exp(-local(cv::Rect(1, 1, size.width, size.height)), scale);
    cv::multiply(parts[0], scale, parts[0]);
    cv::multiply(parts[1], scale, parts[1]);
    cv::merge(parts, 2, spectrum);
    cv::Mat back, map;
    cv::idft(spectrum, back, cv::DFT_COMPLEX_OUTPUT | cv::DFT_SCALE);
    cv::split(back, parts);
    cv::magnitude(parts[0], parts[1], map);
    cv::multiply(map, map, map);
    cv::GaussianBlur(map, map, cv::Size(0, 0), 0.04 * size.width);
    const double total = cv::sum(map)[0];
    if (!(total > 0)) return std::nullopt;
    return cv::Mat(map / total);
}

// Where across the picture the summed map's salient part is (the part above its mean by
// kSalient sds, each place of it counted the same: a subject's sharper edge would pull a
// weighted mean its way), if it is one subject: much of the map's mass, in a narrow band.
// Noise, texture all over or two things at the sides are none.
std::optional<double> salient_centre(const cv::Mat& map) {
    cv::Scalar mean, sd;
    cv::meanStdDev(map, mean, sd);
    const double above = mean[0] + kSalient * sd[0];
    double total = 0, mass = 0, count = 0, moment = 0, second = 0;
    for (int y = 0; y < map.rows; ++y)
        for (int x = 0; x < map.cols; ++x) {
            const double m = map.at<float>(y, x), at = (x + 0.5) / map.cols;
            total += m;
            if (!(m > above)) continue;
            mass += m;
            count += 1;
            moment += at;
            second += at * at;
        }
    if (count == 0) return std::nullopt;
    const double centre = moment / count;
    const double spread = std::sqrt(std::max(0.0, second / count - centre * centre));
    if (!(mass >= kShare * total) || spread > kSpread) return std::nullopt;
    return centre;
}

} // namespace

Sampling sampling_for(int width, int height, double fps, double length) {
    if (width <= 0 || height <= 0 || !(fps > 0 && fps <= kSourceFpsMax) ||
        !(length >= 0 && std::isfinite(length)))
        throw std::domain_error("a picture to analyse needs a size, a frame rate and a length");
    Sampling s;
    const double scale = std::min(
        {1.0, kHeight / static_cast<double>(height), kMaxWidth / static_cast<double>(width)});
    s.width = even(width * scale);
    s.height = even(height * scale);
    // A long stretch is sampled more sparsely: its samples are held in memory at once.
    const double frames = std::max(1.0, length * fps);
    s.step = static_cast<int>(std::max(
        {1.0, std::round(fps / kPerSecond), std::ceil(frames / static_cast<double>(kMaxSamples))}));
    return s;
}

std::pair<std::vector<std::string>, std::string> subject_filter(double start, double length,
                                                                double fps, const Sampling& s,
                                                                const std::string& cuts_file) {
    char rate[kNumTextMax];
    const std::string fps_text(rate, repr_double(fps, rate));
    // The render's frames: the same input seeking and rate, counted from 0. The loop filter is
    // skipped: the samples are small, and decoding is most of the cost.
    std::string graph =
        "fps=" + fps_text + ",setpts=PTS-STARTPTS,scale=" + std::to_string(s.width) + ":" +
        std::to_string(s.height) + ":flags=area,format=gray,scdet=threshold=10,metadata=mode=" +
        "print:key=lavfi.scd.time:file=" + filter_quoted(cuts_file) + ",select='not(mod(n\\," +
        std::to_string(s.step) + "))'";
    return {{"-skip_loop_filter", "all", "-ss", seconds_text(start), "-t", seconds_text(length)},
            std::move(graph)};
}

std::vector<long> cuts_from_log(std::string_view log) {
    // The metadata filter's print: "frame:17   pts:17  pts_time:0.68" and the key's line.
    std::vector<long> cuts;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string_view::npos) end = log.size();
        std::string_view line = log.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, 6) != "frame:") continue;
        long frame = 0;
        auto [ptr, ec] = std::from_chars(line.data() + 6, line.data() + line.size(), frame);
        if (ec == std::errc() && frame > 0 && (cuts.empty() || frame > cuts.back()))
            cuts.push_back(frame);
    }
    return cuts;
}

struct SubjectFinder::Impl {
    cv::CascadeClassifier faces;
};

SubjectFinder::SubjectFinder(const std::string& cascade) : impl_(std::make_unique<Impl>()) {
    if (!impl_->faces.load(cascade))
        throw std::runtime_error("cannot load the face cascade " + cascade +
                                 " (on Debian: apt-get install opencv-data)");
}

SubjectFinder::~SubjectFinder() = default;

std::vector<Shot> SubjectFinder::shots(std::string_view frames, const Sampling& s,
                                       const std::vector<long>& cuts) {
    const std::size_t size = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
    if (size == 0 || s.step < 1) throw std::domain_error("an empty sampling");
    const long samples = static_cast<long>(frames.size() / size);
    auto sample = [&](long i) {
        // OpenCV takes the buffer as it is; nothing here writes to it.
        return cv::Mat(s.height, s.width, CV_8UC1,
                       const_cast<char*>(frames.data() + static_cast<std::size_t>(i) * size));
    };
    std::vector<long> starts{0};
    for (long c : cuts)
        if (c > starts.back()) starts.push_back(c);

    std::vector<Shot> out;
    const cv::Size smallest(std::max(24, s.height / 10), std::max(24, s.height / 10));
    const int small_width = std::min(kSalientWidth, s.width);
    const cv::Size small(small_width,
                         std::max(2, static_cast<int>(std::lround(static_cast<double>(s.height) *
                                                                  small_width / s.width))));
    for (std::size_t k = 0; k < starts.size(); ++k) {
        Shot shot;
        shot.from = starts[k];
        // The samples inside the shot: frames first..last of the stretch, one every step.
        const long first = (starts[k] + s.step - 1) / s.step;
        long last = samples - 1;
        if (k + 1 < starts.size()) last = std::min(last, (starts[k + 1] - 1) / s.step);
        const long count = last - first + 1;
        if (count > 0) {
            // Faces: the largest of each sample looked at; the shot has one where at least a
            // third of them show it, so a stray find in one sample does not make one.
            std::vector<double> centres;
            const long looked = std::min<long>(count, kFacesPerShot);
            for (long j = 0; j < looked; ++j) {
                const long i = first + (count - 1) * (2 * j + 1) / (2 * looked);
                cv::Mat even_light;
                cv::equalizeHist(sample(i), even_light);
                std::vector<cv::Rect> found;
                impl_->faces.detectMultiScale(even_light, found, 1.1, 4, 0, smallest);
                if (found.empty()) continue;
                const cv::Rect& big = *std::max_element(
                    found.begin(), found.end(),
                    [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });
                centres.push_back((big.x + big.width / 2.0) / s.width);
            }
            if (!centres.empty() && 3 * static_cast<long>(centres.size()) >= looked) {
                shot.centre = median(centres);
                shot.by = Shot::By::Face;
            } else if (count > 1) {
                // What moves: the middle, across the picture, of the pixels that changed
                // between samples. A change over most of the picture is the camera moving.
                std::vector<double> columns(static_cast<std::size_t>(s.width), 0.0);
                double moved = 0;
                const long pairs = std::min<long>(count - 1, kMotionPairs);
                for (long j = 0; j < pairs; ++j) {
                    const long i = first + (count - 1) * j / pairs;
                    cv::Mat diff, mask, sums;
                    cv::absdiff(sample(i), sample(i + 1), diff);
                    cv::threshold(diff, mask, kMoved, 1, cv::THRESH_BINARY);
                    const double n = cv::sum(mask)[0];
                    if (n < 0.001 * static_cast<double>(size) ||
                        n > 0.4 * static_cast<double>(size))
                        continue;
                    cv::reduce(mask, sums, 0, cv::REDUCE_SUM, CV_64F);
                    for (int x = 0; x < s.width; ++x)
                        columns[static_cast<std::size_t>(x)] += sums.at<double>(0, x);
                    moved += n;
                }
                if (moved > 0) {
                    double below = 0;
                    int x = 0;
                    while (x < s.width - 1 &&
                           below + columns[static_cast<std::size_t>(x)] < moved / 2)
                        below += columns[static_cast<std::size_t>(x++)];
                    shot.centre = (x + 0.5) / s.width;
                    shot.by = Shot::By::Motion;
                }
            }
            if (shot.by == Shot::By::None) {
                // No face and nothing moving: what stands out of the still picture, its
                // saliency summed over a few samples.
                cv::Mat map;
                const long looked = std::min<long>(count, kSalientPerShot);
                for (long j = 0; j < looked; ++j) {
                    const long i = first + (count - 1) * (2 * j + 1) / (2 * looked);
                    const std::optional<cv::Mat> one = saliency(sample(i), small);
                    if (!one) continue;
                    if (map.empty())
                        map = *one;
                    else
                        map += *one;
                }
                if (!map.empty()) {
                    shot.centre = salient_centre(map);
                    if (shot.centre) shot.by = Shot::By::Saliency;
                }
            }
        }
        out.push_back(shot);
    }
    return out;
}

const char* face_cascade_file() {
    return MONTAVO_FACE_CASCADE;
}

} // namespace montavo::engine
