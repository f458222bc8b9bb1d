// How wide a caption's text is drawn, found as libass finds it: fontconfig's fallback list for
// the family, each run shaped by HarfBuzz in the face that has its characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace montavo::engine {

// One code point from UTF-8 that Python produced, so it is well formed; `i` moves past it.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    return c;
}

// Pictographs, with what joins and modifies them, and the flags' letters: drawn from the emoji
// font.
bool is_emoji_char(char32_t c);

// Each text's advance in pixels at font size `size` (as in an ASS style), emoji in
// `emoji_family`.
std::vector<double> text_widths(const std::vector<std::string>& texts, const std::string& family,
                                const std::string& emoji_family, bool bold, double size);

// The characters of `text` that no font of the family's fallback list (or the emoji family's)
// has: each once, in order. Those would be drawn as empty boxes.
std::vector<char32_t> undrawn(std::string_view text, const std::string& family,
                              const std::string& emoji_family, bool bold);

} // namespace montavo::engine
