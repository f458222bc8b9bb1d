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

bool is_space(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000 || c == 0xA0;
}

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
        // A word runs to the next space; a run of CJK within it is cut into short chunks.
        const bool cjk = is_cjk(c);
        const bool fresh = out.empty() || space || cjk != is_cjk(out.back().last) ||
                           (cjk && out.back().chars >= kCjkChunk);
        if (fresh) out.push_back({"", space && !out.empty(), 0, 0});
        Token& t = out.back();
        t.text.append(text.substr(at, i - at));
        t.chars += 1;
        t.last = c;
        space = false;
    }
    return out;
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
