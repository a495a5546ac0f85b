// Bitmap fonts: PSF console fonts read into 256 glyphs in code-page-437
// order, and the styled variants GDI draws with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexplat {

struct GlyphSet {
    int width = 8;    // cell width; drawn glyphs may overhang it (italic)
    int height = 16;  // cell height
    // The 1 x 1 face of a character-cell display: text is written into cells.
    bool cells = false;
    // 256 * height rows, glyph by glyph; bit 31 is the leftmost pixel.
    std::vector<std::uint32_t> rows;
    // Some row has pixels right of the cell (italic). Whoever fills `rows`
    // keeps it true then: drawing takes a faster path for faces that fit.
    bool overhangs = false;

    std::uint32_t row(unsigned char c, int y) const {
        return rows[static_cast<std::size_t>(c) * height + y];
    }
};

struct LoadedFont {
    GlyphSet glyphs;
    // The character each byte's glyph stands for in the font's own table
    // (0: the font has no table or does not list it).
    std::array<char32_t, 256> unicode{};
};

// Reads a PSF1 or PSF2 font, gzip-compressed or not. When the font carries a
// Unicode table, glyphs are picked by CP437 character, else taken in order.
std::optional<LoadedFont> loadPsfFont(const std::string& path, std::string& error);

// The console face of `height` pixels (16 or 9), read once from the font
// directory ($VEXLINK_FONT_DIR, else /usr/share/consolefonts). A font that
// cannot be read is reported on stderr once and drawn as blank cells, so
// metrics stay valid.
std::shared_ptr<const GlyphSet> consoleFace(int height);

// The face with synthesised styles: bold ORs each row with itself shifted
// one pixel right, italic shears the rows, underline sets the second-to-last row.
std::shared_ptr<const GlyphSet> styledFace(int height, bool bold, bool italic, bool underline);

// The face of one character per cell.
std::shared_ptr<const GlyphSet> cellFace();

}  // namespace vexplat
