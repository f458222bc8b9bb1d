#include "captions.hpp"

#include "measure.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>

namespace montavo::engine {

namespace {

// Every line and paragraph break the host's str.splitlines() knows reads as a space: a break
// kept in a phrase would end an SRT or WebVTT cue at a blank line, or break a line where the
// layout did not.
bool is_space(char32_t c) {
    return c == ' ' || c == '\t' || c == 0x3000 || c == 0xA0 || (c >= '\n' && c <= '\r') ||
           (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Unicode's Bidi_Control characters: marks, embeddings, overrides, isolates and their ends.
bool is_direction_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

constexpr char32_t kPdf = 0x202C; // ends an embedding or override
constexpr char32_t kPdi = 0x2069; // ends an isolate

// Scripts written without spaces between words, and their punctuation.
bool is_cjk(char32_t c) {
    return (c >= 0x3000 && c <= 0x30FF) || (c >= 0xFF00 && c <= 0xFFEF) ||
           (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// The pause a reader makes after a word, in characters' worth of time.
int pause_after(char32_t last) {
    switch (last) {
    case '.':
    case '!':
    case '?':
    case 0x2026:
    case 0x3002:
    case 0xFF01:
    case 0xFF1F:
    case 0x061F:
        return 5;
    case ',':
    case ';':
    case ':':
    case 0x3001:
    case 0xFF0C:
    case 0x060C:
    case 0x2014:
        return 3;
    default:
        return 0;
    }
}

bool ends_sentence(char32_t last) {
    return pause_after(last) == 5;
}

struct Token {
    std::string text;
    bool space_before;
    int chars;
    char32_t last;
    std::size_t from = 0, to = 0; // code points of the text it covers
    bool spaceless = false;       // CJK and the like: no spaces between words
    int columns = 0;              // its width: a CJK character is two
};

// Scripts that write no spaces between words: their words come from a dictionary-driven
// break iterator.
bool is_spaceless(char32_t c) {
    return is_cjk(c) || (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) ||
           (c >= 0x1780 && c <= 0x17FF);
}

// Where words begin within a run of text without spaces, as code point offsets, by ICU's
// word rules; a piece that is no word (punctuation) stays with the word before it.
std::vector<std::size_t> word_starts(const std::u32string& run) {
    std::vector<std::size_t> starts{0};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return starts;
    icu::UnicodeString u = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(run.data()), static_cast<int32_t>(run.size()));
    words->setText(u);
    // Offsets come in UTF-16 units; kept as code points.
    std::vector<std::size_t> cp_of(static_cast<std::size_t>(u.length()) + 1, 0);
    for (int32_t i = 0, cp = 0; i < u.length(); i = u.moveIndex32(i, 1), ++cp)
        cp_of[static_cast<std::size_t>(i)] = static_cast<std::size_t>(cp);
    int32_t from = words->first();
    for (int32_t to = words->next(); to != icu::BreakIterator::DONE; from = to, to = words->next())
        if (from > 0 && words->getRuleStatus() != UBRK_WORD_NONE)
            starts.push_back(cp_of[static_cast<std::size_t>(from)]);
    return starts;
}

// A word that says nothing aloud: only emoji, symbols or punctuation.
bool is_mute(std::string_view word) {
    for (std::size_t i = 0; i < word.size();) {
        const char32_t c = next_code_point(word, i);
        if (!is_direction_control(c) && !is_emoji_char(c) && (u_isalnum(static_cast<UChar32>(c))))
            return false;
    }
    return true;
}

// Words that belong to the word after them (articles, prepositions, determiners, pronouns,
// conjunctions): a phrase or a line never ends on one. Lower case.
const std::map<std::string, std::set<std::string>>& joining_words() {
    static const auto* words = new std::map<std::string, std::set<std::string>>{
        {"en", {"a",      "an",    "the",     "of",     "to",      "in",      "on",     "at",
                "by",     "for",   "with",    "from",   "into",    "onto",    "upon",   "about",
                "over",   "under", "after",   "before", "between", "through", "during", "without",
                "within", "among", "against", "toward", "towards", "and",     "or",     "but",
                "nor",    "as",    "than",    "if",     "because", "while",   "when",   "where",
                "which",  "who",   "whose",   "my",     "your",    "his",     "her",    "its",
                "our",    "their", "this",    "these",  "those",   "some",    "any",    "no",
                "every",  "each",  "all",     "i",      "you",     "he",      "she",    "we",
                "they",   "it",    "not",     "very"}},
        {"es", {"el",    "la",    "los",   "las",     "un",      "una",   "unos", "unas",  "de",
                "del",   "al",    "a",     "en",      "con",     "por",   "para", "sin",   "sobre",
                "entre", "hasta", "desde", "hacia",   "y",       "e",     "o",    "u",     "ni",
                "pero",  "que",   "si",    "como",    "cuando",  "donde", "mi",   "tu",    "su",
                "mis",   "tus",   "sus",   "nuestro", "nuestra", "este",  "esta", "estos", "estas",
                "ese",   "esa",   "lo",    "le",      "les",     "se",    "no",   "muy"}},
        {"fr",
         {"le",   "la",    "les",   "l'",    "un",   "une",   "des",  "du",    "de",    "d'",
          "au",   "aux",   "à",     "en",    "dans", "sur",   "sous", "avec",  "pour",  "par",
          "sans", "chez",  "entre", "vers",  "et",   "ou",    "mais", "ni",    "que",   "qu'",
          "si",   "comme", "quand", "mon",   "ma",   "mes",   "ton",  "ta",    "tes",   "son",
          "sa",   "ses",   "notre", "votre", "leur", "leurs", "ce",   "cet",   "cette", "ces",
          "je",   "tu",    "il",    "elle",  "nous", "vous",  "ils",  "elles", "ne",    "très"}},
        {"de", {"der",   "die",   "das",   "den",  "dem",  "des",  "ein",  "eine",  "einen",
                "einem", "einer", "eines", "zu",   "zum",  "zur",  "im",   "in",    "am",
                "an",    "auf",   "aus",   "bei",  "mit",  "nach", "von",  "vor",   "über",
                "unter", "durch", "für",   "ohne", "um",   "und",  "oder", "aber",  "denn",
                "dass",  "wenn",  "als",   "wie",  "mein", "dein", "sein", "ihr",   "unser",
                "euer",  "ich",   "du",    "er",   "sie",  "es",   "wir",  "nicht", "sehr"}},
        {"pt",
         {"o",   "a",    "os",   "as",   "um",   "uma",    "uns",   "umas",  "de",  "do",  "da",
          "dos", "das",  "em",   "no",   "na",   "nos",    "nas",   "ao",    "aos", "à",   "às",
          "com", "por",  "pelo", "pela", "para", "sem",    "sobre", "entre", "até", "e",   "ou",
          "mas", "nem",  "que",  "se",   "como", "quando", "meu",   "minha", "teu", "tua", "seu",
          "sua", "este", "esta", "esse", "essa", "não",    "muito"}},
        {"it", {"il",  "lo",   "la",    "i",      "gli",    "le",     "un",     "uno", "una",
                "di",  "del",  "della", "dei",    "degli",  "delle",  "a",      "al",  "alla",
                "ai",  "agli", "alle",  "da",     "dal",    "dalla",  "in",     "nel", "nella",
                "con", "su",   "sul",   "sulla",  "per",    "tra",    "fra",    "e",   "o",
                "ma",  "né",   "che",   "se",     "come",   "quando", "mio",    "mia", "tuo",
                "tua", "suo",  "sua",   "questo", "questa", "quel",   "quella", "non", "molto"}},
    };
    return *words;
}

// Words a clause begins with: a phrase may well start at one.
const std::set<std::string>& clause_words() {
    static const auto* words = new std::set<std::string>{
        "and",  "but",    "or",     "because", "which", "who", "so",   "then", "y",
        "pero", "porque", "et",     "mais",    "parce", "qui", "und",  "aber", "weil",
        "e",    "ma",     "perché", "mas",     "que",   "che", "dass", "donc", "alors"};
    return *words;
}

std::string lower(const std::string& word) {
    std::string out;
    icu::UnicodeString::fromUTF8(word).toLower().toUTF8String(out);
    return out;
}

std::vector<Token> tokens_of(std::string_view text) {
    // The space-separated words, with where each code point starts.
    struct Piece {
        std::u32string cps;
        std::vector<std::size_t> at; // byte offsets, one per code point and the end
        bool space_before;
        std::size_t from;
        std::size_t end = 0; // byte offset past its last code point
    };
    std::vector<Piece> pieces;
    std::size_t i = 0, cp = 0;
    bool space = false;
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t c = next_code_point(text, i);
        const std::size_t here = cp++;
        if (is_space(c)) {
            space = true;
            continue;
        }
        if (pieces.empty() || space) pieces.push_back({{}, {}, space && !pieces.empty(), here});
        pieces.back().cps.push_back(c);
        pieces.back().at.push_back(at);
        pieces.back().end = i;
        space = false;
    }
    for (Piece& p : pieces)
        p.at.push_back(p.end);

    std::vector<Token> out;
    auto add = [&](const Piece& p, std::size_t a, std::size_t b, bool space_before) {
        Token t{std::string(text.substr(p.at[a], p.at[b] - p.at[a])),
                space_before,
                0,
                0,
                p.from + a,
                p.from + b,
                false};
        for (std::size_t k = a; k < b; ++k) {
            const char32_t c = p.cps[k];
            if (is_direction_control(c)) continue;
            t.chars += 1;
            t.columns += is_cjk(c) ? 2 : 1;
            t.last = c;
            t.spaceless = t.spaceless || is_spaceless(c);
        }
        out.push_back(std::move(t));
    };
    for (const Piece& p : pieces) {
        const bool spaceless = std::any_of(p.cps.begin(), p.cps.end(), is_spaceless);
        std::vector<std::size_t> starts =
            spaceless ? word_starts(p.cps) : std::vector<std::size_t>{0};
        starts.push_back(p.cps.size());
        for (std::size_t w = 0; w + 1 < starts.size(); ++w)
            add(p, starts[w], starts[w + 1], w == 0 && p.space_before);
    }

    // A word that is not spoken (an emoji, a dash) belongs to the word before it, so it shows
    // and is lit with it, never on its own after the voice; at the start, to the word after.
    // Direction controls alone join their neighbour without a space, as they take no room.
    auto join = [](Token& into, const Token& t, bool before) {
        const bool gap =
            into.chars > 0 && t.chars > 0 && (before ? into.space_before : t.space_before);
        // Appended in place: a word followed by many mute ones would otherwise be copied whole
        // for each of them.
        if (before) {
            into.text = t.text + (gap ? " " : "") + into.text;
        } else {
            if (gap) into.text += ' ';
            into.text += t.text;
        }
        into.chars += t.chars + (gap ? 1 : 0);
        into.columns += t.columns + (gap ? 1 : 0);
        into.spaceless = into.spaceless && t.spaceless;
        if (before) {
            into.space_before = t.space_before;
            into.from = t.from;
        } else {
            if (t.chars) into.last = t.last;
            into.to = t.to;
        }
    };
    std::vector<Token> merged;
    for (Token& t : out) {
        if (!merged.empty() && (is_mute(t.text) || merged.back().chars == 0))
            join(merged.back(), t, false);
        else
            merged.push_back(std::move(t));
    }
    if (merged.size() > 1 && is_mute(merged.front().text)) {
        join(merged[1], merged.front(), true);
        merged.erase(merged.begin());
    }
    // Controls alone show nothing.
    if (merged.size() == 1 && merged.front().chars == 0) merged.clear();
    return merged;
}

// A phrase's embeddings, overrides and isolates closed within it, paired as Unicode's
// bidirectional algorithm pairs them: one left open would reorder the phrases after it wherever
// captions are read one after another, and a closer whose opener is not in the phrase goes.
void close_directions(std::vector<Token>& t, std::size_t from, std::size_t to) {
    std::vector<bool> open; // innermost last; true for an isolate
    for (std::size_t k = from; k < to; ++k) {
        const std::string word = std::move(t[k].text);
        t[k].text.clear();
        for (std::size_t i = 0; i < word.size();) {
            const std::size_t at = i;
            const char32_t c = next_code_point(word, i);
            if (c >= 0x202A && c <= 0x202E && c != kPdf) {
                open.push_back(false);
            } else if (c >= 0x2066 && c < kPdi) {
                open.push_back(true);
            } else if (c == kPdf) {
                // Only an embedding or override opened inside the innermost isolate.
                if (open.empty() || open.back()) continue;
                open.pop_back();
            } else if (c == kPdi) {
                // Ends the innermost isolate and whatever was opened inside it.
                auto isolate = std::find(open.rbegin(), open.rend(), true);
                if (isolate == open.rend()) continue;
                open.erase(std::next(isolate).base(), open.end());
            }
            t[k].text.append(word, at, i - at);
        }
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        t[to - 1].text += *it ? "\u2069" : "\u202C";
}

// What a token adds to the width of a phrase it does not begin.
std::size_t added_width(const Token& t) {
    return static_cast<std::size_t>(t.columns) + (t.space_before ? 1 : 0);
}

std::string joined(const std::vector<Token>& t, std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t k = from; k < to; ++k) {
        if (k > from && t[k].space_before) s += ' ';
        s += t[k].text;
    }
    return s;
}

} // namespace

std::vector<Cue> caption_cues(std::string_view text, double begin, double spoken, double limit,
                              const CaptionLayout& layout, const std::vector<WordStart>& starts,
                              double scale) {
    std::vector<Token> tokens = tokens_of(text);
    std::vector<Cue> cues;
    if (tokens.empty() || spoken <= 0) return cues;

    // Where each token's time begins, as shares of the whole by its characters, and a pause
    // after punctuation.
    double total = 0;
    std::vector<double> from(tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        from[k] = total;
        total += tokens[k].chars;
        if (k + 1 < tokens.size()) total += pause_after(tokens[k].last);
    }
    for (double& f : from)
        f = spoken * f / total;

    // The voice's own times where it gave them: a token starts with the first word the voice
    // began within it; a token it gave none for is placed between its neighbours in
    // proportion, as above.
    if (!starts.empty()) {
        constexpr double kNone = -1;
        std::vector<double> voiced(tokens.size(), kNone);
        for (const WordStart& w : starts) {
            auto k = std::upper_bound(tokens.begin(), tokens.end(), w.index,
                                      [](std::size_t i, const Token& t) { return i < t.from; });
            if (k == tokens.begin()) continue;
            const auto n = static_cast<std::size_t>(k - tokens.begin()) - 1;
            if (w.index >= tokens[n].to || !std::isfinite(w.at)) continue;
            const double t = std::clamp(w.at * scale, 0.0, spoken);
            voiced[n] = voiced[n] == kNone ? t : std::min(voiced[n], t);
        }
        std::vector<double> shares = from;
        shares.push_back(spoken);
        voiced.push_back(spoken);
        if (voiced[0] == kNone) voiced[0] = 0;
        for (std::size_t k = 1, known = 0; k < voiced.size(); ++k) {
            if (voiced[k] == kNone) continue;
            voiced[k] = std::max(voiced[k], voiced[known]);
            for (std::size_t m = known + 1; m < k; ++m) {
                const double span = shares[k] - shares[known];
                const double part = span > 0 ? (shares[m] - shares[known]) / span : 0;
                voiced[m] = voiced[known] + part * (voiced[k] - voiced[known]);
            }
            known = k;
        }
        voiced.pop_back();
        from = voiced;
    }
    auto at = [&](std::size_t k) { return begin + from[k]; };

    // Phrases: the cheapest way to cut the words, each phrase two short lines at most (a word
    // too wide for them alone is a phrase of its own). A phrase costs little for ending at a
    // sentence's end, more at a pause, more still elsewhere, and a great deal after a word
    // that belongs to the next. Shown too briefly weighs most against it (at a high speed
    // phrases merge, past their count of words), then too long, a word left alone, a phrase
    // wider than its two lines, and more words than the count.
    const std::size_t n = tokens.size();
    const std::size_t max_chars = 2 * static_cast<std::size_t>(layout.max_line);
    const auto& table = joining_words();
    const auto known = table.find(layout.language);
    std::vector<bool> binds(n, false), opens(n, false);
    for (std::size_t k = 0; k < n; ++k) {
        if (!u_isalpha(static_cast<UChar32>(tokens[k].last)) && tokens[k].last != '\'') continue;
        const std::string word = lower(tokens[k].text);
        if (known != table.end()) binds[k] = known->second.count(word) > 0;
        opens[k] = clause_words().count(word) > 0;
    }
    auto ends_at = [&](std::size_t k) { return k + 1 < n ? from[k + 1] : spoken; };
    auto after = [&](std::size_t k) {
        if (k + 1 == n || ends_sentence(tokens[k].last)) return 0.0;
        if (pause_after(tokens[k].last)) return 0.3;
        if (binds[k]) return 60.0;
        return opens[k + 1] ? 0.6 : 1.5;
    };
    auto sentence_alone = [&](std::size_t k) {
        return (k == 0 || ends_sentence(tokens[k - 1].last)) &&
               (k + 1 == n || ends_sentence(tokens[k].last));
    };
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto most_words = static_cast<std::size_t>(layout.most_words);
    std::vector<double> best(n + 1, kInf);
    std::vector<std::size_t> cut(n + 1, 0);
    best[0] = 0;
    for (std::size_t b = 1; b <= n; ++b) {
        double words = 0;
        std::size_t wide = 0;
        int inner_ends = 0;
        for (std::size_t a = b; a-- > 0;) {
            words += tokens[a].spaceless ? 0.5 : 1.0;
            wide = a + 1 == b ? static_cast<std::size_t>(tokens[a].columns)
                              : wide + added_width(tokens[a + 1]) +
                                    static_cast<std::size_t>(tokens[a].columns) -
                                    static_cast<std::size_t>(tokens[a + 1].columns);
            if (a + 1 < b && ends_sentence(tokens[a].last)) ++inner_ends;
            // Up to twice as wide as the two lines where a phrase would be too short otherwise
            // (the layout sets it smaller: at a high speed there is no other way); nobody
            // reads a caption of more words than the most, which bounds the work for the
            // largest limits.
            if (b - a > most_words || (a + 1 < b && wide > 2 * max_chars)) break;
            if (best[a] == kInf) continue;
            const double shown = ends_at(b - 1) - from[a];
            double cost = 1 + after(b - 1) + 3.0 * inner_ends;
            if (a + 1 < b && wide > max_chars) cost += 30 + static_cast<double>(wide - max_chars);
            if (words > layout.max_words) cost += 8 * (words - layout.max_words);
            if (shown < layout.shortest) cost += 200 + 200 * (layout.shortest - shown);
            if (shown > layout.longest) cost += 40 + (shown - layout.longest);
            if (b - a == 1 && n > 1 && !sentence_alone(a)) cost += 15;
            if (best[a] + cost < best[b]) {
                best[b] = best[a] + cost;
                cut[b] = a;
            }
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> phrases;
    for (std::size_t b = n; b > 0; b = cut[b])
        phrases.emplace_back(cut[b], b);
    std::reverse(phrases.begin(), phrases.end());

    for (std::size_t p = 0; p < phrases.size(); ++p) {
        auto [a, b] = phrases[p];
        Cue cue;
        cue.start = at(a);
        // Shown until the next phrase begins, so the captions do not flicker between phrases.
        cue.end = p + 1 < phrases.size() ? at(phrases[p + 1].first) : begin + spoken;
        if (cue.start >= limit) break;
        cue.end = std::min(cue.end, limit);
        close_directions(tokens, a, b);
        // One line: where a phrase breaks in two is found by the width it is drawn at, which
        // only the captions' writer knows.
        cue.lines = {joined(tokens, a, b)};
        for (std::size_t k = a + 1; k < b; ++k)
            if (!binds[k - 1]) cue.breaks.push_back(k - a);
        for (std::size_t k = a; k < b; ++k) {
            double end = std::min(k + 1 < b ? at(k + 1) : cue.end, limit);
            cue.words.push_back(
                {tokens[k].text, tokens[k].space_before, std::min(at(k), end), end});
        }
        cues.push_back(std::move(cue));
    }
    return cues;
}

std::vector<ScriptRun> script_runs(const std::u32string& text) {
    std::vector<ScriptRun> runs;
    UScriptCode current = USCRIPT_INVALID_CODE;
    for (std::size_t i = 0; i < text.size(); ++i) {
        UErrorCode status = U_ZERO_ERROR;
        const auto c = static_cast<UChar32>(text[i]);
        const UScriptCode script = uscript_getScript(c, &status);
        if (U_FAILURE(status)) continue;
        // A mark a few scripts share (the kana length mark) stays in the run it is in; other
        // shared characters begin no run.
        if (current != USCRIPT_INVALID_CODE &&
            (script == current || uscript_hasScript(c, current))) {
            runs.back().end = i + 1;
            continue;
        }
        if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
        current = script;
        runs.push_back({i, i + 1, uscript_getName(script)});
    }
    return runs;
}

} // namespace montavo::engine
