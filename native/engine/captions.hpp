// Captions: a narration broken into short phrases, each timed while its words are spoken.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace montavo::engine {

struct CaptionWord {
    std::string text;
    bool space_before = false; // as typed; CJK runs are split into words joined without one
    double start = 0;          // in the result, seconds
    double end = 0;
};

struct Cue {
    double start = 0;
    double end = 0;
    std::vector<std::string> lines; // one or two
    std::vector<CaptionWord> words;
};

struct CaptionLayout {
    int max_words = 4; // per phrase
    int max_line = 18; // characters per line; two lines at most
};

// Phrases of `text` timed over [begin, begin + spoken) of the result, in proportion to each
// word's spoken length (its characters, and a pause after punctuation), and cut at `limit`.
// Line breaks read as spaces; each phrase's direction controls are closed within it.
std::vector<Cue> caption_cues(std::string_view text, double begin, double spoken, double limit,
                              const CaptionLayout& layout = {});

} // namespace montavo::engine
