// The bundled voice in process: espeak-ng's library, with the times of the words it speaks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace montavo::engine {

constexpr int kVoiceRate = 22050; // espeak-ng's own sample rate

struct SpokenWord {
    std::size_t byte = 0;      // where the word starts in the text, in UTF-8 bytes
    std::size_t character = 0; // the same, in characters (code points)
    double start = 0;          // seconds from the start of the audio
};

struct Spoken {
    std::vector<std::int16_t> pcm; // mono, kVoiceRate
    std::vector<SpokenWord> words;
};

struct SpeakOptions {
    int rate = 0; // words per minute; 0 is espeak-ng's default (175)
    int gap = 0;  // extra pause between words, in 10 ms
};

// `text` (UTF-8, no NUL) spoken with the espeak-ng voice `voice`, the same samples as
// `espeak-ng -v VOICE -b 1 --stdin --stdout` gives. Safe from any thread: calls take turns.
// std::domain_error for a voice espeak-ng does not have.
Spoken speak(std::string_view text, const std::string& voice, const SpeakOptions& options = {});

// One clause of a text as espeak-ng reads it: its IPA (NFD, stress marks kept, words apart),
// the punctuation that ends it ("" if none), and whether it ends a sentence.
struct Clause {
    std::string ipa;
    std::string terminator;
    bool sentence_end = false;
};

// A word as espeak-ng says it: where it starts in the text (in characters) and its phonemes,
// without stress marks or spaces. A word that espeak-ng says as part of the one before (it
// joins some) has no entry of its own; its phonemes are the earlier word's.
struct PhonemeWord {
    std::size_t character = 0;
    std::string phonemes;
};

struct Phonemes {
    std::vector<Clause> clauses;
    std::vector<PhonemeWord> words;
};

// What a model voice is given to say `text` as espeak-ng's voice `voice` would: the clauses'
// phonemes, and each word's, from one reading, so a word's phonemes can be found in its
// clause. std::domain_error for a voice espeak-ng does not have.
Phonemes phonemes(std::string_view text, const std::string& voice);

// (language, voice file) of every voice, as `espeak-ng --voices` lists them.
std::vector<std::pair<std::string, std::string>> voices();

} // namespace montavo::engine
