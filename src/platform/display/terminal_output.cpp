#include "display/terminal_output.h"

#include <array>
#include <cstring>

#include "display/backend.h"
#include "gdi/cp437.h"
#include "vexplat/text.h"

namespace vexplat::display {
namespace {

// Reference colours of the 16: the system palette the control paints with.
// clang-format off
constexpr std::array<std::uint32_t, 16> SIXTEEN = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};
// clang-format on
constexpr std::array<int, 6> CUBE_LEVELS = {0, 95, 135, 175, 215, 255};

int red(std::uint32_t rgb) { return static_cast<int>((rgb >> 16) & 0xFF); }
int green(std::uint32_t rgb) { return static_cast<int>((rgb >> 8) & 0xFF); }
int blue(std::uint32_t rgb) { return static_cast<int>(rgb & 0xFF); }

int distance(std::uint32_t a, std::uint32_t b) {
    const int dr = red(a) - red(b), dg = green(a) - green(b), db = blue(a) - blue(b);
    return dr * dr + dg * dg + db * db;
}

std::uint32_t colour256(int index) {
    if (index >= 232) {
        const std::uint32_t grey = 8 + (index - 232) * 10;
        return (grey << 16) | (grey << 8) | grey;
    }
    const int cube = index - 16;
    return (static_cast<std::uint32_t>(CUBE_LEVELS[cube / 36]) << 16) |
           (CUBE_LEVELS[(cube / 6) % 6] << 8) | CUBE_LEVELS[cube % 6];
}

bool contains(const char* text, const char* part) {
    return text != nullptr && std::strstr(text, part) != nullptr;
}

}  // namespace

ColorDepth colorDepthFor(const char* colorterm, const char* term) {
    if (contains(colorterm, "truecolor") || contains(colorterm, "24bit")) return ColorDepth::Direct;
    if (contains(term, "256")) return ColorDepth::Palette256;
    return ColorDepth::Palette16;
}

int nearest256(std::uint32_t rgb) {
    int best = 16;
    for (int index = 16; index < 256; ++index)
        if (distance(colour256(index), rgb) < distance(colour256(best), rgb)) best = index;
    return best;
}

int nearest16(std::uint32_t rgb) {
    int best = 0;
    for (int index = 1; index < 16; ++index)
        if (distance(SIXTEEN[index], rgb) < distance(SIXTEEN[best], rgb)) best = index;
    return best;
}

std::string sgrColor(std::uint32_t rgb, bool background, ColorDepth depth) {
    switch (depth) {
        case ColorDepth::Direct:
            return std::string(background ? "48;2;" : "38;2;") + std::to_string(red(rgb)) + ';' +
                   std::to_string(green(rgb)) + ';' + std::to_string(blue(rgb));
        case ColorDepth::Palette256:
            return std::string(background ? "48;5;" : "38;5;") + std::to_string(nearest256(rgb));
        case ColorDepth::Palette16: {
            const int index = nearest16(rgb);
            const int base = index < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
            return std::to_string(base + index % 8);
        }
    }
    return {};
}

void CellGrid::resize(int newWidth, int newHeight, const Cell& blank) {
    width = newWidth;
    height = newHeight;
    cells.assign(static_cast<std::size_t>(newWidth) * newHeight, blank);
}

char32_t shownCharacter(unsigned char oem) { return oem == 0 ? U' ' : CP437_UNICODE[oem]; }

std::string renderChanges(CellGrid& shown, const CellGrid& wanted, ColorDepth depth) {
    std::string out;
    bool colours = false;
    std::uint32_t text = 0, back = 0;
    int cursorX = -1, cursorY = -1;
    for (int y = 0; y < wanted.height; ++y) {
        for (int x = 0; x < wanted.width; ++x) {
            const Cell& cell = wanted.at(x, y);
            Cell& old = shown.at(x, y);
            if (cell == old) continue;
            if (cursorX != x || cursorY != y) {
                out += "\x1b[" + std::to_string(y + 1) + ';' + std::to_string(x + 1) + 'H';
            }
            if (!colours || cell.text != text || cell.back != back) {
                out += "\x1b[";
                if (!colours || cell.text != text) out += sgrColor(cell.text, false, depth);
                if (!colours || cell.back != back) {
                    if (!colours || cell.text != text) out += ';';
                    out += sgrColor(cell.back, true, depth);
                }
                out += 'm';
                colours = true;
                text = cell.text;
                back = cell.back;
            }
            text::appendUtf8(out, cell.character);
            old = cell;
            cursorX = x + 1;
            cursorY = y;
        }
    }
    return out;
}

}  // namespace vexplat::display
