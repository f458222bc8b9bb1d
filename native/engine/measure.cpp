#include "measure.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace montavo::engine {

namespace {

// Each font file is opened once per process and kept: captions are laid out many times.
struct Faces {
    std::mutex lock;
    FT_Library library = nullptr;
    std::map<std::pair<std::string, int>, FT_Face> open;
    std::map<std::string, FcFontSet*> sorted; // by pattern text

    FT_Face face(const std::string& file, int index) {
        auto key = std::make_pair(file, index);
        auto it = open.find(key);
        if (it != open.end()) return it->second;
        if (!library && FT_Init_FreeType(&library)) throw std::runtime_error("FreeType failed");
        FT_Face f = nullptr;
        if (FT_New_Face(library, file.c_str(), index, &f)) f = nullptr;
        open[key] = f;
        return f;
    }

    // The fonts fontconfig offers for a family, best first, as libass asks for them.
    FcFontSet* fonts(const std::string& family, bool bold) {
        const std::string key = family + (bold ? ":bold" : ":regular");
        auto it = sorted.find(key);
        if (it != sorted.end()) return it->second;
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_MEDIUM);
        FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result;
        FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
        FcPatternDestroy(pattern);
        sorted[key] = set;
        return set;
    }
};

Faces& faces() {
    static Faces* f = [] {
        FcInit();
        return new Faces;
    }();
    return *f;
}

// The face that draws `c`: the first font of the family's list that has it, else the first.
FT_Face face_for(Faces& all, FcFontSet* set, char32_t c) {
    FT_Face first = nullptr;
    if (!set) return nullptr;
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* p = set->fonts[i];
        FcChar8* file = nullptr;
        int index = 0;
        FcCharSet* chars = nullptr;
        if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) continue;
        FcPatternGetInteger(p, FC_INDEX, 0, &index);
        bool has = FcPatternGetCharSet(p, FC_CHARSET, 0, &chars) == FcResultMatch &&
                   FcCharSetHasChar(chars, static_cast<FcChar32>(c));
        if (!has && first) continue;
        FT_Face f = all.face(reinterpret_cast<const char*>(file), index);
        if (!f) continue;
        if (has) return f;
        first = f;
    }
    return first;
}

// One run in one face, shaped, its advance in pixels at `size` as libass sets a font's size:
// the font's whole height (ascender to descender) is the size asked for.
double advance(FT_Face face, const std::u32string& run, double size) {
    // HarfBuzz takes a run's length as an int.
    if (run.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::domain_error("a text too long to measure");
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = static_cast<FT_Long>(size * 64);
    if (FT_Request_Size(face, &request)) return 0;
    hb_font_t* font = hb_ft_font_create_referenced(face);
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf32(buffer, reinterpret_cast<const uint32_t*>(run.data()),
                        static_cast<int>(run.size()), 0, static_cast<int>(run.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    // A buffer that could not grow holds no glyphs: it would measure as nothing.
    const bool whole = hb_buffer_allocation_successful(buffer);
    unsigned n = 0;
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
    // 26.6 fixed point in 64 bits: a long line's advances overflow HarfBuzz's 32.
    std::int64_t total = 0;
    for (unsigned k = 0; k < n; ++k)
        total += pos[k].x_advance;
    hb_buffer_destroy(buffer);
    hb_font_destroy(font);
    if (!whole) throw std::bad_alloc();
    return static_cast<double>(total) / 64.0;
}

} // namespace

bool is_emoji_char(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) ||
           c == 0x200D || c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0x1F1E6 && c <= 0x1F1FF) || c == 0x20E3;
}

std::vector<double> text_widths(const std::vector<std::string>& texts, const std::string& family,
                                const std::string& emoji_family, bool bold, double size) {
    Faces& all = faces();
    std::lock_guard<std::mutex> hold(all.lock);
    FcFontSet* main = all.fonts(family, bold);
    FcFontSet* emoji = all.fonts(emoji_family, false);
    std::vector<double> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        double width = 0;
        std::u32string run;
        FT_Face run_face = nullptr;
        for (std::size_t i = 0; i < text.size();) {
            const char32_t c = next_code_point(text, i);
            FT_Face f = face_for(all, is_emoji_char(c) ? emoji : main, c);
            if (f != run_face && !run.empty()) {
                if (run_face) width += advance(run_face, run, size);
                run.clear();
            }
            run_face = f;
            run.push_back(c);
        }
        if (run_face && !run.empty()) width += advance(run_face, run, size);
        out.push_back(width);
    }
    return out;
}

namespace {

bool covers(FcFontSet* set, char32_t c) {
    if (!set) return false;
    for (int i = 0; i < set->nfont; ++i) {
        FcCharSet* chars = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &chars) == FcResultMatch &&
            FcCharSetHasChar(chars, static_cast<FcChar32>(c)))
            return true;
    }
    return false;
}

// Characters no font is asked to draw: spaces, controls, joiners and direction marks,
// variation selectors.
bool drawn(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    const auto type = u_charType(u);
    return !(u_isUWhiteSpace(u) || type == U_CONTROL_CHAR || type == U_FORMAT_CHAR ||
             u_hasBinaryProperty(u, UCHAR_VARIATION_SELECTOR));
}

} // namespace

std::vector<char32_t> undrawn(std::string_view text, const std::string& family,
                              const std::string& emoji_family, bool bold) {
    Faces& all = faces();
    std::lock_guard<std::mutex> hold(all.lock);
    // libass falls back from either family to whatever font has the character.
    FcFontSet* main = all.fonts(family, bold);
    FcFontSet* emoji = all.fonts(emoji_family, false);
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (!drawn(c) || covers(main, c) || covers(emoji, c)) continue;
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
}

} // namespace montavo::engine
