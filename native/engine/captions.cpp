#include "captions.hpp"

#include <algorithm>
#include <cstdint>

namespace montavo::engine {

namespace {

// One code point from UTF-8 that Python produced, so it is well formed.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    return c;
}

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
};

std::vector<Token> tokens_of(std::string_view text) {
    constexpr int kCjkChunk = 6;
    std::vector<Token> out;
    std::size_t i = 0;
    bool space = false;
    while (i < text.size()) {
        std::size_t at = i;
        char32_t c = next_code_point(text, i);
        if (is_space(c)) {
            space = true;
            continue;
        }
        // Direction controls are invisible: they take no room and no time, and go with the word
        // they stand before, never making a word of their own.
        if (is_direction_control(c)) {
            if (out.empty() || space) out.push_back({"", space && !out.empty(), 0, 0});
            out.back().text.append(text.substr(at, i - at));
            space = false;
            continue;
        }
        // A word runs to the next space; a run of CJK within it is cut into short chunks.
        const bool cjk = is_cjk(c);
        const bool fresh =
            out.empty() || (out.back().chars > 0 && (space || cjk != is_cjk(out.back().last) ||
                                                     (cjk && out.back().chars >= kCjkChunk)));
        if (fresh) out.push_back({"", space && !out.empty(), 0, 0});
        Token& t = out.back();
        t.text.append(text.substr(at, i - at));
        t.chars += 1;
        t.last = c;
        space = false;
    }
    // Controls after the last word go with it; controls alone show nothing.
    if (!out.empty() && out.back().chars == 0) {
        if (out.size() > 1) out[out.size() - 2].text += out.back().text;
        out.pop_back();
    }
    return out;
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

std::size_t width(const std::vector<Token>& t, std::size_t from, std::size_t to) {
    std::size_t w = 0;
    for (std::size_t k = from; k < to; ++k)
        w += static_cast<std::size_t>(t[k].chars) + (k > from && t[k].space_before ? 1 : 0);
    return w;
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
                              const CaptionLayout& layout) {
    std::vector<Token> tokens = tokens_of(text);
    std::vector<Cue> cues;
    if (tokens.empty() || spoken <= 0) return cues;

    // Where each token's time begins and ends, as shares of the whole.
    double total = 0;
    std::vector<double> from(tokens.size()), to(tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        from[k] = total;
        total += tokens[k].chars;
        to[k] = total;
        if (k + 1 < tokens.size()) total += pause_after(tokens[k].last);
    }
    auto at = [&](double share) { return begin + spoken * share / total; };

    // Phrases: a few words, two short lines at most, ending at the end of a sentence and, once
    // they hold two words, at a comma.
    const std::size_t max_chars = static_cast<std::size_t>(2 * layout.max_line);
    std::vector<std::pair<std::size_t, std::size_t>> phrases;
    std::size_t first = 0;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        std::size_t count = k - first + 1;
        bool full = count >= static_cast<std::size_t>(layout.max_words);
        bool wide = k + 1 < tokens.size() && width(tokens, first, k + 2) > max_chars;
        bool pause = ends_sentence(tokens[k].last) || (pause_after(tokens[k].last) && count >= 2);
        if (full || wide || pause || k + 1 == tokens.size()) {
            phrases.emplace_back(first, k + 1);
            first = k + 1;
        }
    }

    for (std::size_t p = 0; p < phrases.size(); ++p) {
        auto [a, b] = phrases[p];
        Cue cue;
        cue.start = at(from[a]);
        // Shown until the next phrase begins, so the captions do not flicker between phrases.
        cue.end = p + 1 < phrases.size() ? at(from[phrases[p + 1].first]) : begin + spoken;
        if (cue.start >= limit) break;
        cue.end = std::min(cue.end, limit);
        close_directions(tokens, a, b);
        // Two lines when one would be too wide, broken where the longer line is shortest.
        if (width(tokens, a, b) <= static_cast<std::size_t>(layout.max_line) || b - a < 2) {
            cue.lines = {joined(tokens, a, b)};
        } else {
            std::size_t best = a + 1, best_w = SIZE_MAX;
            for (std::size_t m = a + 1; m < b; ++m) {
                std::size_t w = std::max(width(tokens, a, m), width(tokens, m, b));
                if (w < best_w) best = m, best_w = w;
            }
            cue.lines = {joined(tokens, a, best), joined(tokens, best, b)};
        }
        for (std::size_t k = a; k < b; ++k) {
            double end = std::min(k + 1 < b ? at(from[k + 1]) : cue.end, limit);
            cue.words.push_back(
                {tokens[k].text, tokens[k].space_before, std::min(at(from[k]), end), end});
        }
        cues.push_back(std::move(cue));
    }
    return cues;
}

} // namespace montavo::engine
