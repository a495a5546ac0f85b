#include "vexplat/text.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "gdi/cp437.h"

namespace vexplat::text {
namespace {

struct NearestGlyph {
    char32_t character;
    unsigned char oem;
};
struct CharacterRange {
    char32_t first;
    char32_t last;
};

#include "gdi/glyph_tables.inc"

template <std::size_t N>
bool within(const CharacterRange (&table)[N], char32_t c) {
    const auto* at =
        std::upper_bound(std::begin(table), std::end(table), c,
                         [](char32_t v, const CharacterRange& r) { return v < r.first; });
    return at != std::begin(table) && c <= std::prev(at)->last;
}

}  // namespace

char32_t oemCharacter(unsigned char oem) { return CP437_UNICODE[oem]; }

std::optional<unsigned char> nearestOem(char32_t c) {
    if (c < 0x80) {
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        return static_cast<unsigned char>(c);
    }
    const auto* at =
        std::lower_bound(std::begin(NEAREST_GLYPHS), std::end(NEAREST_GLYPHS), c,
                         [](const NearestGlyph& entry, char32_t v) { return entry.character < v; });
    if (at == std::end(NEAREST_GLYPHS) || at->character != c) return std::nullopt;
    return at->oem;
}

char oemAscii(unsigned char oem) { return OEM_ASCII[oem]; }

int cellWidth(char32_t c) {
    if (c < 0x300) return 1;
    if (within(ZERO_WIDTH_CHARACTERS, c)) return 0;
    return within(WIDE_CHARACTERS, c) ? 2 : 1;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool localeIsUtf8() {
    const locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user == static_cast<locale_t>(0)) return false;
    const char* codeset = nl_langinfo_l(CODESET, user);
    const bool utf8 = codeset != nullptr &&
                      (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    freelocale(user);
    return utf8;
}

void Utf8Decoder::start(unsigned char lead) {
    low_ = 0x80;
    high_ = 0xBF;
    need_ = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need_ = 1;
        code_ = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need_ = 2;
        code_ = lead & 0x0F;
        if (lead == 0xE0) low_ = 0xA0;   // shorter forms are overlong
        if (lead == 0xED) high_ = 0x9F;  // the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need_ = 3;
        code_ = lead & 0x07;
        if (lead == 0xF0) low_ = 0x90;
        if (lead == 0xF4) high_ = 0x8F;  // beyond U+10FFFF
    }
}

}  // namespace vexplat::text
