// What the text terminal writes: cells to positioned runs of UTF-8 text
// with SGR colours, only where the screen differs from what it shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexplat::display {

enum class ColorDepth { Direct, Palette256, Palette16 };

// COLORTERM truecolor/24bit: direct colour; a TERM naming 256 colours: the
// 256-colour palette; else the 16 colours.
ColorDepth colorDepthFor(const char* colorterm, const char* term);

int nearest256(std::uint32_t rgb);  // 16..255: the fixed cube and greys
int nearest16(std::uint32_t rgb);   // 0..15, ANSI order
// The SGR parameters that set a colour ("38;2;r;g;b", "48;5;n", "31", "101").
std::string sgrColor(std::uint32_t rgb, bool background, ColorDepth depth);

struct Cell {
    char32_t character = U' ';  // always printable
    std::uint32_t text = 0xC0C0C0;
    std::uint32_t back = 0x000000;
    bool operator==(const Cell&) const = default;
};

struct CellGrid {
    int width = 0;
    int height = 0;
    std::vector<Cell> cells;

    void resize(int newWidth, int newHeight, const Cell& blank = Cell{});
    Cell& at(int x, int y) { return cells[static_cast<std::size_t>(y) * width + x]; }
    const Cell& at(int x, int y) const { return cells[static_cast<std::size_t>(y) * width + x]; }
};

// The bytes that turn `shown` into `wanted` (same size): a cursor move and
// the run for each stretch of changed cells. The colours are set afresh at
// the first run. `shown` becomes `wanted`.
std::string renderChanges(CellGrid& shown, const CellGrid& wanted, ColorDepth depth);

// The character a CP437 byte shows as on the terminal (never a control code).
char32_t shownCharacter(unsigned char oem);

}  // namespace vexplat::display
