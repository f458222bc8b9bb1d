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
    std::vector<std::string> lines; // the phrase, on one line
    std::vector<CaptionWord> words;
    // Where its line may break in two: before these words (none after a word that belongs to
    // the next, such as an article).
    std::vector<std::size_t> breaks;
};

struct CaptionLayout {
    int max_words = 4;     // per phrase, where the times allow
    int most_words = 64;   // per phrase, always
    int max_line = 18;     // characters per line of two lines at most: a phrase's length
    std::string language;  // ISO 639-1 ("en"), for the words that belong to the next one
    double shortest = 0.7; // seconds a phrase is shown at least, where the text allows
    double longest = 7.0;  // and at most
};

// When the voice began a word: the word's first character (a code point index into the text)
// and the time from the start of the narration, in seconds as spoken.
struct WordStart {
    std::size_t index = 0;
    double at = 0;
};

// The longest text, in code points, made into phrases: twenty times what one narration may
// say, and its phrases' working copies stay within tens of megabytes.
inline constexpr std::size_t kCaptionMaxChars = 100000;

// Phrases of `text` timed over [begin, begin + spoken) of the result and cut at `limit`. They
// break at the end of a sentence, then at a pause or before a clause, never after a word that
// belongs to the next (an article, a preposition, in the languages the engine knows), last for
// `shortest` to `longest` seconds where the text allows (at a high speed phrases merge), and
// leave no word alone that is not a sentence of its own. Each
// word starts when the voice began it (`starts`, scaled by `scale` into the result's time);
// words the voice gave no time for, or all when there are none, are timed in proportion to
// their spoken length (characters, and a pause after punctuation). Words are separated by
// spaces, and in scripts without spaces by ICU's word rules; an emoji goes with the word before
// it. Line breaks read as spaces; each phrase's direction controls are closed within it.
std::vector<Cue> caption_cues(std::string_view text, double begin, double spoken, double limit,
                              const CaptionLayout& layout = {},
                              const std::vector<WordStart>& starts = {}, double scale = 1);

// A stretch of text in one script: [start, end) as code point indices, and the script's name as
// Unicode gives it ("Cyrillic", "Han"). Characters every script shares (spaces, digits,
// punctuation, emoji, combining marks) belong to the stretch around them and begin none.
struct ScriptRun {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string script;
};

std::vector<ScriptRun> script_runs(const std::u32string& text);

} // namespace montavo::engine
