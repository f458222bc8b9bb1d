// How wide a caption's text is drawn, found as libass finds it: fontconfig's fallback list for
// the family, each run shaped by HarfBuzz in the face that has its characters.
#pragma once

#include <string>
#include <vector>

namespace montavo::engine {

// Pictographs, with what joins and modifies them, and the flags' letters: drawn from the emoji
// font.
bool is_emoji_char(char32_t c);

// Each text's advance in pixels at font size `size` (as in an ASS style), emoji in
// `emoji_family`.
std::vector<double> text_widths(const std::vector<std::string>& texts, const std::string& family,
                                const std::string& emoji_family, bool bold, double size);

} // namespace montavo::engine
