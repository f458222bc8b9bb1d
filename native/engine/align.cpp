#include "align.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>

namespace montavo::engine {

namespace {

constexpr double kHop = 0.010;    // seconds between frames
constexpr double kWindow = 0.025; // seconds a frame sees
constexpr int kBands = 26;        // mel bands
constexpr int kCeps = 13;         // cepstra kept, with their deltas
constexpr int kDims = 2 * kCeps;
constexpr double kLowHz = 100;
constexpr double kHighHz = 7600;       // both sounds must reach it: the rates below 16 kHz lower it
constexpr std::size_t kCoarsest = 400; // frames where the full cost matrix is small enough
constexpr int kRadius = 12;            // frames around the coarser path each finer level keeps

// FFTW's planner is not thread-safe; the plans it makes are.
std::mutex planner;

struct Features {
    std::vector<float> v;  // frames x kDims
    std::vector<float> db; // each frame's level, dBFS
    std::size_t frames = 0;
    const float* at(std::size_t i) const { return v.data() + i * kDims; }
};

double mel(double hz) {
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}
double hz_of(double m) {
    return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
}

// Log mel energies, their cepstra normalised to zero mean and unit variance, and deltas.
// Window and hop are in seconds, so both sounds' frames cover the same time at any rate and
// their bands the same frequencies: no resampling is needed.
Features features(const Sound& s, double high_hz) {
    const auto hop = static_cast<std::size_t>(std::lround(s.rate * kHop));
    const auto window = static_cast<std::size_t>(std::lround(s.rate * kWindow));
    std::size_t n = 1;
    while (n < window)
        n <<= 1;
    Features f;
    f.frames = s.count < window ? 1 : 1 + (s.count - window) / hop;
    std::unique_ptr<float, decltype(&fftwf_free)> in(fftwf_alloc_real(n), fftwf_free);
    std::unique_ptr<fftwf_complex, decltype(&fftwf_free)> out(fftwf_alloc_complex(n / 2 + 1),
                                                              fftwf_free);
    if (!in || !out) throw std::bad_alloc();
    fftwf_plan plan;
    {
        std::lock_guard<std::mutex> held(planner);
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
    }
    struct Plan {
        fftwf_plan p;
        ~Plan() {
            std::lock_guard<std::mutex> held(planner);
            fftwf_destroy_plan(p);
        }
    } keep{plan};

    // Triangular mel filters over the FFT's bins.
    const std::size_t bins = n / 2 + 1;
    std::vector<double> edges(kBands + 2);
    for (int b = 0; b < kBands + 2; ++b)
        edges[b] = hz_of(mel(kLowHz) + (mel(high_hz) - mel(kLowHz)) * b / (kBands + 1));
    std::vector<float> filters(static_cast<std::size_t>(kBands) * bins, 0.0f);
    for (int b = 0; b < kBands; ++b)
        for (std::size_t k = 0; k < bins; ++k) {
            double hz = static_cast<double>(k) * s.rate / static_cast<double>(n);
            double w = hz < edges[b] || hz > edges[b + 2] ? 0
                       : hz <= edges[b + 1] ? (hz - edges[b]) / (edges[b + 1] - edges[b])
                                            : (edges[b + 2] - hz) / (edges[b + 2] - edges[b + 1]);
            filters[b * bins + k] = static_cast<float>(w);
        }
    std::vector<float> hann(window);
    for (std::size_t k = 0; k < window; ++k)
        hann[k] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * k / (window - 1.0)));

    std::vector<float> ceps(f.frames * kCeps);
    f.db.resize(f.frames);
    std::vector<double> power(bins), logmel(kBands);
    for (std::size_t i = 0; i < f.frames; ++i) {
        double energy = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t at = i * hop + k;
            float x = k < window && at < s.count ? s.samples[at] / 32768.0f : 0.0f;
            energy += static_cast<double>(x) * x;
            in.get()[k] = k < window ? x * hann[k] : 0.0f;
        }
        f.db[i] = static_cast<float>(10 * std::log10(energy / window + 1e-12));
        fftwf_execute(plan);
        for (std::size_t k = 0; k < bins; ++k)
            power[k] = static_cast<double>(out.get()[k][0]) * out.get()[k][0] +
                       static_cast<double>(out.get()[k][1]) * out.get()[k][1];
        for (int b = 0; b < kBands; ++b) {
            double e = 0;
            for (std::size_t k = 0; k < bins; ++k)
                e += filters[b * bins + k] * power[k];
            logmel[b] = std::log(e + 1e-9);
        }
        for (int c = 0; c < kCeps; ++c) {
            double sum = 0;
            for (int b = 0; b < kBands; ++b)
                sum += logmel[b] * std::cos(M_PI * c * (b + 0.5) / kBands);
            ceps[i * kCeps + c] = static_cast<float>(sum);
        }
    }
    // Mean and variance normalisation: voices and channels differ in level and colour.
    for (int c = 0; c < kCeps; ++c) {
        double mean = 0, var = 0;
        for (std::size_t i = 0; i < f.frames; ++i)
            mean += ceps[i * kCeps + c];
        mean /= f.frames;
        for (std::size_t i = 0; i < f.frames; ++i)
            var += (ceps[i * kCeps + c] - mean) * (ceps[i * kCeps + c] - mean);
        const double sd = std::sqrt(var / f.frames) + 1e-6;
        for (std::size_t i = 0; i < f.frames; ++i)
            ceps[i * kCeps + c] = static_cast<float>((ceps[i * kCeps + c] - mean) / sd);
    }
    f.v.resize(f.frames * kDims);
    for (std::size_t i = 0; i < f.frames; ++i) {
        const std::size_t a = i > 0 ? i - 1 : i, b = i + 1 < f.frames ? i + 1 : i;
        for (int c = 0; c < kCeps; ++c) {
            f.v[i * kDims + c] = ceps[i * kCeps + c];
            f.v[i * kDims + kCeps + c] = 0.5f * (ceps[b * kCeps + c] - ceps[a * kCeps + c]);
        }
    }
    return f;
}

// Frames louder than the sound's loud frames less 35 dB (and above -60 dBFS) are voiced.
std::vector<bool> voiced(const Features& f) {
    std::vector<float> sorted = f.db;
    std::sort(sorted.begin(), sorted.end());
    const float loud = sorted[static_cast<std::size_t>(0.95 * (sorted.size() - 1))];
    const float floor = std::max(loud - 35.0f, -60.0f);
    std::vector<bool> out(f.frames);
    for (std::size_t i = 0; i < f.frames; ++i)
        out[i] = f.db[i] > floor;
    return out;
}

// Pairs of frames averaged: the next coarser level.
Features halved(const Features& f) {
    Features h;
    h.frames = (f.frames + 1) / 2;
    h.v.resize(h.frames * kDims);
    for (std::size_t i = 0; i < h.frames; ++i) {
        const float* a = f.at(2 * i);
        const float* b = 2 * i + 1 < f.frames ? f.at(2 * i + 1) : a;
        for (int d = 0; d < kDims; ++d)
            h.v[i * kDims + d] = 0.5f * (a[d] + b[d]);
    }
    return h;
}

float distance(const float* a, const float* b) {
    float sum = 0;
    for (int d = 0; d < kDims; ++d)
        sum += (a[d] - b[d]) * (a[d] - b[d]);
    return std::sqrt(sum);
}

using Path = std::vector<std::pair<std::size_t, std::size_t>>; // (reference, audio) frames

// The cheapest monotone path from (first, first) to (last, last) through the cells of each
// reference row's window [lo, hi]. Steps of one frame in either sound or both, so either may
// be spoken faster anywhere; the diagonal counts twice, as two single steps would.
Path warp(const Features& r, const Features& a, const std::vector<std::size_t>& lo,
          const std::vector<std::size_t>& hi) {
    const std::size_t rows = r.frames;
    std::vector<std::size_t> offset(rows + 1, 0);
    for (std::size_t i = 0; i < rows; ++i)
        offset[i + 1] = offset[i] + (hi[i] - lo[i] + 1);
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> cost(offset[rows], inf);
    auto at = [&](std::size_t i, std::size_t j) -> float {
        return j < lo[i] || j > hi[i] ? inf : cost[offset[i] + (j - lo[i])];
    };
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = lo[i]; j <= hi[i]; ++j) {
            const float d = distance(r.at(i), a.at(j));
            float best;
            if (i == 0 && j == 0)
                best = d;
            else {
                best = inf;
                if (i > 0 && j > 0) best = std::min(best, at(i - 1, j - 1) + 2 * d);
                if (i > 0) best = std::min(best, at(i - 1, j) + d);
                if (j > lo[i]) best = std::min(best, cost[offset[i] + (j - 1 - lo[i])] + d);
            }
            cost[offset[i] + (j - lo[i])] = best;
        }
    Path path;
    std::size_t i = rows - 1, j = a.frames - 1;
    if (!std::isfinite(at(i, j))) throw std::runtime_error("the aligner's window lost the path");
    path.emplace_back(i, j);
    while (i > 0 || j > 0) {
        const float diag = i > 0 && j > 0 ? at(i - 1, j - 1) : inf;
        const float up = i > 0 ? at(i - 1, j) : inf;
        const float left = j > 0 ? at(i, j - 1) : inf;
        if (diag <= up && diag <= left)
            --i, --j;
        else if (up <= left)
            --i;
        else
            --j;
        path.emplace_back(i, j);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

// Multi-resolution warping: the full matrix only at the coarsest level, then at each finer one
// only the cells near the coarser path, so memory grows with the length, not its square.
Path warp_levels(const Features& r, const Features& a) {
    if (r.frames <= kCoarsest || a.frames <= kCoarsest) {
        std::vector<std::size_t> lo(r.frames, 0), hi(r.frames, a.frames - 1);
        if (static_cast<double>(r.frames) * a.frames <= 4e6) return warp(r, a, lo, hi);
    }
    const Path coarse = warp_levels(halved(r), halved(a));
    const std::size_t rows = r.frames, cols = a.frames;
    std::vector<std::size_t> lo(rows, cols), hi(rows, 0);
    for (auto [ci, cj] : coarse)
        for (std::size_t i = 2 * ci; i <= 2 * ci + 1 && i < rows; ++i) {
            lo[i] = std::min(lo[i], std::min(2 * cj, cols - 1));
            hi[i] = std::max(hi[i], std::min(2 * cj + 1, cols - 1));
        }
    std::vector<std::size_t> wide_lo(rows), wide_hi(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        std::size_t l = cols, h = 0;
        for (std::size_t k = i > kRadius ? i - kRadius : 0; k <= i + kRadius && k < rows; ++k) {
            l = std::min(l, lo[k]);
            h = std::max(h, hi[k]);
        }
        wide_lo[i] = l > kRadius ? l - kRadius : 0;
        wide_hi[i] = std::min(h + kRadius, cols - 1);
    }
    return warp(r, a, wide_lo, wide_hi);
}

// The voiced stretch [first, last] of a sound's frames; the whole when none is.
std::pair<std::size_t, std::size_t> voiced_span(const std::vector<bool>& v) {
    std::size_t first = 0, last = v.size() - 1;
    while (first < v.size() && !v[first])
        ++first;
    if (first == v.size()) return {0, v.size() - 1};
    while (last > first && !v[last])
        --last;
    return {first, last};
}

Features slice(const Features& f, std::size_t first, std::size_t last) {
    Features s;
    s.frames = last - first + 1;
    s.v.assign(f.v.begin() + first * kDims, f.v.begin() + (last + 1) * kDims);
    return s;
}

constexpr std::size_t kPause = 5;     // unvoiced frames that make a pause
constexpr std::size_t kLookBack = 30; // frames a start may go back to its onset

// Whether a pause ends at `frame`: a frame is voiced once its window reaches the sound, so
// the frames a window's length before an onset are voiced already.
bool after_pause(const std::vector<bool>& v, std::size_t frame) {
    if (frame >= v.size()) return false;
    const std::size_t reach = static_cast<std::size_t>(std::ceil(kWindow / kHop)) + 1;
    for (std::size_t k = frame > reach ? frame - reach : 0; k <= frame; ++k)
        if (!v[k]) return true;
    return false;
}

// The onset of the voiced run holding `j`, when a pause of kPause frames comes before it within
// kLookBack frames and not before `lowest`; otherwise `j`.
std::size_t onset_before(const std::vector<bool>& v, std::size_t j, std::size_t lowest) {
    std::size_t k = j;
    const std::size_t stop = std::max(lowest, j > kLookBack ? j - kLookBack : 0);
    while (k > stop && v[k - 1])
        --k;
    if (k == j || k == 0 || v[k - 1]) return j;
    std::size_t quiet = 0;
    for (std::size_t q = k; q > 0 && !v[q - 1] && quiet < kPause; --q)
        ++quiet;
    return quiet >= kPause ? k : j;
}

std::size_t first_frame(double seconds) {
    return static_cast<std::size_t>(std::max(0.0, std::ceil(seconds / kHop)));
}

} // namespace

std::vector<double> align(const Sound& audio, const Sound& reference,
                          const std::vector<double>& reference_starts) {
    if (audio.rate < 8000 || reference.rate < 8000)
        throw std::domain_error("sample rates must be 8000 Hz or more");
    if (audio.count < audio.rate * kWindow) throw std::domain_error("the audio is empty");
    if (reference.count < reference.rate * kWindow)
        throw std::domain_error("the reference is empty");
    const double reference_duration = static_cast<double>(reference.count) / reference.rate;
    for (double t : reference_starts)
        if (!std::isfinite(t) || t < 0 || t > reference_duration)
            throw std::domain_error("reference starts must be seconds within the reference");
    if (reference_starts.empty()) return {};

    const double high = std::min({kHighHz, audio.rate * 0.475, reference.rate * 0.475});
    const Features fa = features(audio, high), fr = features(reference, high);
    const std::vector<bool> va = voiced(fa), vr = voiced(fr);
    // Silence before and after the speech is left out: either may have any amount of it.
    const auto [ra, rb] = voiced_span(vr);
    const auto [aa, ab] = voiced_span(va);
    const Path path = warp_levels(slice(fr, ra, rb), slice(fa, aa, ab));

    // The first audio frame each reference frame meets.
    std::vector<std::size_t> first_of(rb - ra + 1, std::numeric_limits<std::size_t>::max());
    for (auto [i, j] : path)
        first_of[i] = std::min(first_of[i], j);

    const double duration = static_cast<double>(audio.count) / audio.rate;
    std::vector<double> out;
    double floor = 0;
    for (double t : reference_starts) {
        const auto frame = static_cast<std::size_t>(std::max(0.0, std::round(t / kHop)));
        std::size_t j;
        if (frame <= ra)
            j = aa;
        else if (frame >= rb)
            j = frame == rb ? aa + first_of.back() : ab;
        else
            j = aa + first_of[frame - ra];
        // A start mapped into a pause belongs where the voice comes back, not in the pause.
        while (j < fa.frames && !va[j])
            ++j;
        if (j >= fa.frames) j = fa.frames - 1;
        // A word the reference begins after a pause begins after one in the audio too: a
        // start the warp placed a little way into the voice goes back to where it came in.
        if (after_pause(vr, frame)) j = onset_before(va, j, first_frame(floor));
        // A frame is voiced once its window reaches the sound: the onset is near its end.
        double start = j > 0 && !va[j - 1] ? j * kHop + (kWindow - kHop) : j * kHop;
        start = std::clamp(start, floor, duration);
        out.push_back(start);
        floor = start;
    }
    return out;
}

} // namespace montavo::engine
