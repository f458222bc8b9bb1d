#include "voice.hpp"

#include "measure.hpp"

#include <espeak-ng/speak_lib.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace montavo::engine {

namespace {

// espeak-ng is one global synthesiser: every use holds this lock. fork() takes it too, so a
// child never inherits a synthesis half done in another thread (it would go on from a state
// no thread of the child is in); a synthesis is short, so the fork waits little.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

struct Locked {
    Locked() { pthread_mutex_lock(&lock); }
    ~Locked() { pthread_mutex_unlock(&lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

void before_fork() {
    pthread_mutex_lock(&lock);
}

void after_fork() {
    pthread_mutex_unlock(&lock);
}

struct Collect {
    std::vector<std::int16_t>* pcm;
    std::vector<std::pair<int, int>> words; // (1-based character, ms)
    bool out_of_memory = false;
    // With phonemes wanted: each word event's phonemes, in the order they are said.
    std::vector<std::string>* phonemes = nullptr;
    bool in_word = false;
};
Collect* current = nullptr; // the synthesis under way; guarded by lock

// Runs in the thread that called espeak_Synth, without the GIL: nothing of Python here.
int on_synth(short* wav, int count, espeak_EVENT* events) {
    if (!current) return 0;
    try {
        if (wav && count > 0) current->pcm->insert(current->pcm->end(), wav, wav + count);
        // An event of an earlier text can still come through: only this call's count.
        for (espeak_EVENT* e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
            if (e->user_data != current) continue;
            if (e->type == espeakEVENT_WORD) {
                current->words.emplace_back(e->text_position, e->audio_position);
                if (current->phonemes) current->phonemes->emplace_back();
                current->in_word = true;
            } else if (e->type == espeakEVENT_END) {
                current->in_word = false; // what follows, to the next word, is a pause
            } else if (e->type == espeakEVENT_PHONEME && current->phonemes && current->in_word) {
                const char* name = e->id.string; // up to 8 bytes, with no NUL when full
                current->phonemes->back().append(name, strnlen(name, sizeof e->id.string));
            }
        }
    } catch (const std::bad_alloc&) {
        current->out_of_memory = true; // nothing may unwind through espeak-ng's C
        return 1;                      // which stops the synthesis
    }
    return 0;
}

// With the lock held: espeak-ng ready. Once per process image: a child of fork() inherits the
// synthesiser whole (nothing of it runs in another thread), and espeak_Terminate() followed by
// espeak_Initialize() hangs in this version, so it is never made anew.
void ready() {
    static bool done = false, guarded = false;
    if (done) return;
    if (!guarded) guarded = pthread_atfork(before_fork, after_fork, after_fork) == 0;
    // Phoneme events, in IPA, for the words' phonemes: they leave the samples as they are.
    const int options =
        espeakINITIALIZE_DONT_EXIT | espeakINITIALIZE_PHONEME_EVENTS | espeakINITIALIZE_PHONEME_IPA;
    if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, options) != kVoiceRate)
        throw std::runtime_error("espeak-ng could not be initialised (is espeak-ng-data there?)");
    espeak_SetSynthCallback(on_synth);
    done = true;
}

bool same_text(const char* a, const std::string& b) {
    return a && std::equal(b.begin(), b.end(), a, a + std::strlen(a), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether some voice speaks `language` by that very name.
bool spoken_language(const std::string& language) {
    for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v)
        for (const char* l = (*v)->languages; l && *l; l += 1 + std::strlen(l + 1) + 1)
            if (same_text(l + 1, language)) return true;
    return false;
}

// As the program's -v: a voice's name or file, else a language (en-gb is no voice's name).
// Unlike the program, a language no voice lists is refused: it would match by its prefix.
bool choose(const std::string& voice) {
    if (espeak_SetVoiceByName(voice.c_str()) == EE_OK) return true;
    if (!spoken_language(voice)) return false;
    espeak_VOICE wanted{};
    wanted.languages = voice.c_str();
    return espeak_SetVoiceByProperties(&wanted) == EE_OK;
}

struct Busy {
    explicit Busy(Collect* c) { current = c; }
    ~Busy() { current = nullptr; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

} // namespace

Spoken speak(std::string_view text, const std::string& voice, const SpeakOptions& options) {
    if (options.rate < 0) throw std::domain_error("rate must be 0 (the default) or above");
    if (options.gap < 0) throw std::domain_error("gap must be 0 or above");
    if (text.find('\0') != std::string_view::npos)
        throw std::domain_error("the text holds a NUL character");
    Spoken out;
    Locked held;
    ready();
    // The voice is checked even for no text, so a wrong name never passes unseen.
    if (voice.empty() || voice.find('\0') != std::string::npos || !choose(voice))
        throw std::domain_error("unknown voice '" + voice + "'; see `espeak-ng --voices`");
    if (text.empty()) return out;
    // Set on every call: the settings are global and outlive the call that made them.
    espeak_SetParameter(espeakRATE, options.rate ? options.rate : espeakRATE_NORMAL, 0);
    espeak_SetParameter(espeakWORDGAP, options.gap, 0);
    Collect c{&out.pcm, {}};
    const std::string whole(text); // espeak-ng reads up to the NUL
    espeak_ERROR rc;
    {
        Busy b(&c);
        // espeakENDPAUSE: the program's own flag, and the same closing silence.
        rc = espeak_Synth(whole.c_str(), whole.size() + 1, 0, POS_CHARACTER, 0,
                          espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, &c);
    }
    if (c.out_of_memory) throw std::bad_alloc();
    if (rc != EE_OK) throw std::runtime_error("espeak-ng could not speak the text");

    // espeak-ng counts characters (code points) from 1; the caller wants UTF-8 offsets.
    std::vector<std::size_t> byte_of; // byte offset of each character
    for (std::size_t k = 0; k < whole.size(); ++k)
        if ((static_cast<unsigned char>(whole[k]) & 0xC0) != 0x80) byte_of.push_back(k);
    for (auto [position, ms] : c.words) {
        std::size_t ch = position > 0 ? static_cast<std::size_t>(position - 1) : 0;
        if (ch > byte_of.size()) ch = byte_of.size();
        // Words come in the text's order; one that points back (after an emoji, say) is none.
        if (!out.words.empty() && ch <= out.words.back().character) continue;
        std::size_t byte = ch < byte_of.size() ? byte_of[ch] : whole.size();
        out.words.push_back({byte, ch, ms / 1000.0});
    }
    return out;
}

namespace {

bool is_stress_or_space(char32_t c) {
    return c == U'\u02C8' || c == U'\u02CC' || c == U' ';
}

std::string nfd(const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return utf8;
    icu::UnicodeString out = n->normalize(icu::UnicodeString::fromUTF8(utf8), status);
    if (U_FAILURE(status)) return utf8;
    std::string back;
    return out.toUTF8String(back);
}

// Without espeak-ng's language switches, "(en)" and the like: no voice says them.
std::string without_switches(const std::string& ipa) {
    std::string out;
    for (std::size_t i = 0; i < ipa.size(); ++i) {
        if (ipa[i] == '(') {
            const std::size_t close = ipa.find(')', i);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        out += ipa[i];
    }
    return out;
}

// The punctuation that ends a clause, from the text the clause took: espeak-ng reads one
// character past a clause that is not the text's last.
std::string terminator_of(std::string_view taken, bool last) {
    if (!last && !taken.empty()) {
        std::size_t cut = taken.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(taken[cut]) & 0xC0) == 0x80)
            --cut;
        taken = taken.substr(0, cut);
    }
    while (!taken.empty() && std::isspace(static_cast<unsigned char>(taken.back())))
        taken.remove_suffix(1);
    if (!taken.empty() && std::strchr(".,;:!?", taken.back())) return std::string(1, taken.back());
    // The full-width marks of Chinese and Japanese end clauses as espeak-ng reads them too.
    static constexpr std::pair<std::string_view, char> wide[] = {
        {"\u3002", '.'}, {"\uFF0E", '.'}, {"\uFF01", '!'}, {"\uFF1F", '?'},
        {"\uFF0C", ','}, {"\u3001", ','}, {"\uFF1B", ';'}, {"\uFF1A", ':'}};
    for (const auto& [mark, ascii] : wide)
        if (taken.ends_with(mark)) return std::string(1, ascii);
    return "";
}

} // namespace

Phonemes phonemes(std::string_view text, const std::string& voice) {
    if (text.find('\0') != std::string_view::npos)
        throw std::domain_error("the text holds a NUL character");
    Phonemes out;
    Locked held;
    ready();
    if (voice.empty() || voice.find('\0') != std::string::npos || !choose(voice))
        throw std::domain_error("unknown voice '" + voice + "'; see `espeak-ng --voices`");
    if (text.empty()) return out;
    const std::string whole(text);
    const void* at = whole.c_str();
    const char* begin = whole.c_str();
    const char* end = begin + whole.size();
    while (at) {
        const char* from = static_cast<const char*>(at);
        const char* ipa = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, espeakPHONEMES_IPA);
        const char* to = at ? static_cast<const char*>(at) : end;
        if (to < from || to > end) to = end;
        Clause clause;
        clause.ipa = nfd(without_switches(ipa ? ipa : "")); // espeak-ng's buffer: copied now
        clause.terminator = terminator_of(std::string_view(from, to - from), at == nullptr);
        const char mark = clause.terminator.empty() ? '\0' : clause.terminator[0];
        clause.sentence_end = at == nullptr || (mark && std::strchr(".!?", mark));
        if (!clause.ipa.empty() || !clause.terminator.empty()) out.clauses.push_back(clause);
    }
    if (!out.clauses.empty()) out.clauses.back().sentence_end = true;

    std::vector<std::int16_t> pcm;
    std::vector<std::string> said;
    Collect c{&pcm, {}};
    c.phonemes = &said;
    espeak_SetParameter(espeakRATE, espeakRATE_NORMAL, 0);
    espeak_SetParameter(espeakWORDGAP, 0, 0);
    espeak_ERROR rc;
    {
        Busy b(&c);
        rc = espeak_Synth(whole.c_str(), whole.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                          nullptr, &c);
    }
    if (c.out_of_memory) throw std::bad_alloc();
    if (rc != EE_OK) throw std::runtime_error("espeak-ng could not read the text");
    std::size_t characters = 0;
    for (std::size_t k = 0; k < whole.size(); ++k)
        if ((static_cast<unsigned char>(whole[k]) & 0xC0) != 0x80) ++characters;
    for (std::size_t k = 0; k < c.words.size() && k < said.size(); ++k) {
        std::string phonemes;
        const std::string named = nfd(said[k]);
        for (std::size_t i = 0; i < named.size();) {
            const std::size_t from = i;
            const char32_t cp = next_code_point(named, i);
            if (!is_stress_or_space(cp)) phonemes.append(named, from, i - from);
        }
        const int position = c.words[k].first;
        std::size_t ch = position > 0 ? static_cast<std::size_t>(position - 1) : 0;
        if (ch > characters) ch = characters;
        // A word at or before the last one (a number said as two, a word after an emoji)
        // is said as part of it.
        if (!out.words.empty() && ch <= out.words.back().character)
            out.words.back().phonemes += phonemes;
        else
            out.words.push_back({ch, phonemes});
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> voices() {
    std::vector<std::pair<std::string, std::string>> out;
    Locked held;
    ready();
    const espeak_VOICE** list = espeak_ListVoices(nullptr);
    for (; list && *list; ++list) {
        const espeak_VOICE* v = *list;
        // languages: a priority byte, then the name, for each language the voice speaks.
        std::string language = v->languages && v->languages[0] ? v->languages + 1 : "";
        out.emplace_back(language, v->identifier ? v->identifier : "");
    }
    return out;
}

} // namespace montavo::engine
