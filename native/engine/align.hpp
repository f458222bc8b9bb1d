// Forced alignment: where the words of a narration start, from a rendering of the same text
// whose word starts are known, by dynamic time warping over their spectra.
#pragma once

#include <cstdint>
#include <vector>

namespace montavo::engine {

struct Sound {
    const std::int16_t* samples = nullptr; // mono
    std::size_t count = 0;
    int rate = 0;
};

// Each of `reference_starts` (seconds in `reference`) mapped into `audio`: non-decreasing and
// within [0, audio's duration]. std::domain_error for audio that cannot be aligned.
std::vector<double> align(const Sound& audio, const Sound& reference,
                          const std::vector<double>& reference_starts);

} // namespace montavo::engine
