#include "gdi/bitmap_font.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "gdi/cp437.h"

namespace vexplat {
namespace {

constexpr std::size_t MAX_FONT_FILE = 4 << 20;
constexpr int MAX_GLYPH_WIDTH = 32;
constexpr int MAX_GLYPH_HEIGHT = 64;

std::optional<std::vector<unsigned char>> readCompressed(const std::string& path,
                                                         std::string& error) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[8192];
    int n;
    while ((n = gzread(file, chunk, sizeof chunk)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > MAX_FONT_FILE) break;
    }
    const bool failed = n < 0;
    gzclose(file);
    if (failed || bytes.size() > MAX_FONT_FILE) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

std::uint32_t readLe32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct RawFont {
    std::uint32_t count = 0;
    int width = 0;
    int height = 0;
    std::size_t bytesPerGlyph = 0;
    const unsigned char* glyphs = nullptr;
    std::vector<std::vector<char32_t>> unicode;  // per glyph, single characters only
};

void readPsf1Table(const unsigned char* p, const unsigned char* end, RawFont& font) {
    font.unicode.assign(font.count, {});
    std::uint32_t glyph = 0;
    bool inSequence = false;
    for (; p + 1 < end && glyph < font.count; p += 2) {
        const unsigned value = p[0] | (p[1] << 8);
        if (value == 0xFFFF) {
            ++glyph;
            inSequence = false;
        } else if (value == 0xFFFE) {
            inSequence = true;
        } else if (!inSequence) {
            font.unicode[glyph].push_back(value);
        }
    }
}

void readPsf2Table(const unsigned char* p, const unsigned char* end, RawFont& font) {
    font.unicode.assign(font.count, {});
    std::uint32_t glyph = 0;
    bool inSequence = false;
    while (p < end && glyph < font.count) {
        const unsigned char lead = *p;
        if (lead == 0xFF) {
            ++glyph;
            inSequence = false;
            ++p;
            continue;
        }
        if (lead == 0xFE) {
            inSequence = true;
            ++p;
            continue;
        }
        int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        if (extra < 0 || end - p <= extra) {
            ++p;
            continue;
        }
        char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int i = 1; i <= extra; ++i) value = (value << 6) | (p[i] & 0x3F);
        p += extra + 1;
        if (!inSequence) font.unicode[glyph].push_back(value);
    }
}

std::optional<RawFont> parsePsf(const std::vector<unsigned char>& bytes, std::string& error) {
    RawFont font;
    const unsigned char* data = bytes.data();
    const unsigned char* end = data + bytes.size();
    std::size_t glyphOffset;
    bool hasTable;
    bool psf2 = false;
    if (bytes.size() >= 4 && data[0] == 0x36 && data[1] == 0x04) {
        font.count = (data[2] & 0x01) ? 512 : 256;
        hasTable = (data[2] & 0x06) != 0;
        font.width = 8;
        font.height = data[3];
        font.bytesPerGlyph = data[3];
        glyphOffset = 4;
    } else if (bytes.size() >= 32 && readLe32(data) == 0x864AB572u) {
        psf2 = true;
        glyphOffset = readLe32(data + 8);
        hasTable = (readLe32(data + 12) & 0x01) != 0;
        font.count = readLe32(data + 16);
        font.bytesPerGlyph = readLe32(data + 20);
        font.height = static_cast<int>(std::min<std::uint32_t>(readLe32(data + 24), 0x10000));
        font.width = static_cast<int>(std::min<std::uint32_t>(readLe32(data + 28), 0x10000));
    } else {
        error = "not a PSF font";
        return std::nullopt;
    }
    const std::size_t rowBytes = (static_cast<std::size_t>(font.width) + 7) / 8;
    if (font.width < 1 || font.width > MAX_GLYPH_WIDTH || font.height < 1 ||
        font.height > MAX_GLYPH_HEIGHT || font.count == 0 || font.count > 0x10000 ||
        font.bytesPerGlyph < rowBytes * font.height) {
        error = "unsupported PSF glyph size";
        return std::nullopt;
    }
    const std::size_t glyphBytes = font.count * font.bytesPerGlyph;
    if (glyphOffset > bytes.size() || bytes.size() - glyphOffset < glyphBytes) {
        error = "truncated PSF font";
        return std::nullopt;
    }
    font.glyphs = data + glyphOffset;
    if (hasTable) {
        const unsigned char* table = font.glyphs + glyphBytes;
        if (psf2) {
            readPsf2Table(table, end, font);
        } else {
            readPsf1Table(table, end, font);
        }
    }
    return font;
}

std::uint32_t glyphIndexFor(const RawFont& font, unsigned byte,
                            const std::unordered_map<char32_t, std::uint32_t>& byCharacter,
                            char32_t& listedAs) {
    listedAs = 0;
    if (font.unicode.empty() || byte == 0) return byte < font.count ? byte : 0;
    const char32_t wanted = CP437_UNICODE[byte];
    if (byte < font.count) {
        for (char32_t c : font.unicode[byte]) {
            if (c == wanted) {
                listedAs = wanted;
                return byte;
            }
        }
    }
    if (auto it = byCharacter.find(wanted); it != byCharacter.end()) {
        listedAs = wanted;
        return it->second;
    }
    return byte < font.count ? byte : 0;
}

GlyphSet blankFace(int height) {
    GlyphSet set;
    set.width = 8;
    set.height = height;
    set.rows.assign(256 * static_cast<std::size_t>(height), 0);
    return set;
}

std::string fontDirectory() {
    const char* dir = std::getenv("VEXLINK_FONT_DIR");
    return dir && *dir ? dir : "/usr/share/consolefonts";
}

}  // namespace

std::optional<LoadedFont> loadPsfFont(const std::string& path, std::string& error) {
    auto bytes = readCompressed(path, error);
    if (!bytes) return std::nullopt;
    auto raw = parsePsf(*bytes, error);
    if (!raw) {
        error = path + ": " + error;
        return std::nullopt;
    }
    std::unordered_map<char32_t, std::uint32_t> byCharacter;
    for (std::uint32_t glyph = 0; glyph < raw->unicode.size(); ++glyph) {
        for (char32_t c : raw->unicode[glyph]) byCharacter.emplace(c, glyph);
    }
    LoadedFont font;
    font.glyphs = blankFace(raw->height);
    font.glyphs.width = raw->width;
    const std::size_t rowBytes = (static_cast<std::size_t>(raw->width) + 7) / 8;
    const std::uint32_t widthMask = ~0u << (32 - raw->width);
    for (unsigned byte = 0; byte < 256; ++byte) {
        const std::uint32_t glyph = glyphIndexFor(*raw, byte, byCharacter, font.unicode[byte]);
        const unsigned char* bits = raw->glyphs + glyph * raw->bytesPerGlyph;
        for (int y = 0; y < raw->height; ++y) {
            std::uint32_t row = 0;
            for (std::size_t i = 0; i < rowBytes; ++i) {
                row |= static_cast<std::uint32_t>(bits[y * rowBytes + i]) << (24 - 8 * i);
            }
            font.glyphs.rows[byte * static_cast<std::size_t>(raw->height) + y] = row & widthMask;
        }
    }
    return font;
}

std::shared_ptr<const GlyphSet> consoleFace(int height) {
    static std::mutex mutex;
    static std::map<int, std::shared_ptr<const GlyphSet>> faces;
    std::lock_guard lock(mutex);
    auto& face = faces[height];
    if (!face) {
        const std::string path =
            fontDirectory() + "/default8x" + std::to_string(height) + ".psf.gz";
        std::string error;
        if (auto font = loadPsfFont(path, error)) {
            face = std::make_shared<const GlyphSet>(std::move(font->glyphs));
        } else {
            std::fprintf(stderr,
                         "vexplat: %s; text is drawn blank. Install the Debian package "
                         "console-data, or point VEXLINK_FONT_DIR at a directory holding "
                         "default8x%d.psf.gz\n",
                         error.c_str(), height);
            face = std::make_shared<const GlyphSet>(blankFace(height));
        }
    }
    return face;
}

std::shared_ptr<const GlyphSet> styledFace(int height, bool bold, bool italic, bool underline) {
    auto base = consoleFace(height);
    if (!bold && !italic && !underline) return base;
    static std::mutex mutex;
    static std::map<std::tuple<const GlyphSet*, bool, bool, bool>, std::shared_ptr<const GlyphSet>>
        styled;
    std::lock_guard lock(mutex);
    auto& face = styled[{base.get(), bold, italic, underline}];
    if (face) return face;
    GlyphSet set = *base;
    const std::uint32_t cellMask = ~0u << (32 - set.width);
    // Top rows lean right by up to maxShift pixels, the bottom row stays.
    const int maxShift = set.height >= 12 ? 3 : 2;
    const int span = std::max(1, set.height - 1);
    for (unsigned c = 0; c < 256; ++c) {
        for (int y = 0; y < set.height; ++y) {
            std::uint32_t& row = set.rows[c * static_cast<std::size_t>(set.height) + y];
            if (bold) row = (row | (row >> 1)) & cellMask;
            if (italic) row >>= (set.height - 1 - y) * maxShift / span;
            if (underline && y == set.height - 2) row |= cellMask;
            if (row & ~cellMask) set.overhangs = true;
        }
    }
    face = std::make_shared<const GlyphSet>(std::move(set));
    return face;
}

std::shared_ptr<const GlyphSet> cellFace() {
    static const auto face = [] {
        auto glyphs = std::make_shared<GlyphSet>();
        glyphs->width = 1;
        glyphs->height = 1;
        glyphs->cells = true;
        glyphs->rows.assign(256, 0);
        return std::shared_ptr<const GlyphSet>(std::move(glyphs));
    }();
    return face;
}

}  // namespace vexplat
