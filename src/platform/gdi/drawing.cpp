// Device contexts and drawing into surfaces.
//
// Coordinates reaching GDI are the DC's own (client pixels for a window,
// bitmap pixels for a memory DC); the canvas adds the origin and keeps every
// pixel inside the clip and the surface.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "gdi/gdi_objects.h"
#include "vexplat/gdi.h"
#include "vexplat/testing.h"

namespace vexplat {
namespace {

struct Canvas {
    Surface* surface = nullptr;
    int originX = 0;
    int originY = 0;
    int left = 0;  // clip in surface coordinates, right and bottom exclusive
    int top = 0;
    int right = 0;
    int bottom = 0;

    void limitTo(int l, int t, int r, int b) {
        left = std::max(left, l);
        top = std::max(top, t);
        right = std::min(right, r);
        bottom = std::min(bottom, b);
    }
    bool empty() const { return left >= right || top >= bottom; }
    bool inside(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    void put(int x, int y, std::uint32_t pixel) {
        if (inside(x, y)) surface->setPixel(x, y, pixel);
    }
    // Records what a drawing may have changed, within the clip.
    void touch(int l, int t, int r, int b) const {
        surface->touch(std::max(l, left), std::max(t, top), std::min(r, right),
                       std::min(b, bottom));
    }
};

std::uint32_t pixelOf(COLORREF color) {
    return (GetRValue(color) << 16) | (GetGValue(color) << 8) | GetBValue(color);
}

std::optional<Canvas> canvasOf(const DcObject& dc) {
    Canvas canvas;
    if (dc.memory) {
        auto* bitmap = findGdi<BitmapObject>(dc.bitmap);
        if (!bitmap) return std::nullopt;
        canvas.surface = &bitmap->surface;
        canvas.right = bitmap->surface.width();
        canvas.bottom = bitmap->surface.height();
    } else {
        if (!dc.target.surface) return std::nullopt;
        canvas.surface = dc.target.surface;
        canvas.originX = dc.target.originX;
        canvas.originY = dc.target.originY;
        canvas.left = dc.target.clip.left;
        canvas.top = dc.target.clip.top;
        canvas.right = dc.target.clip.right;
        canvas.bottom = dc.target.clip.bottom;
        canvas.limitTo(0, 0, canvas.surface->width(), canvas.surface->height());
    }
    if (canvas.empty()) return std::nullopt;
    return canvas;
}

void fill(Canvas& canvas, int left, int top, int right, int bottom, std::uint32_t pixel) {
    Canvas area = canvas;
    area.limitTo(left, top, right, bottom);
    if (area.empty()) return;
    canvas.surface->fillRows(area.left, area.top, area.right, area.bottom, pixel);
    area.touch(area.left, area.top, area.right, area.bottom);
}

// A one-cell face writes the character itself; a surface without cells
// shows a written character as a pixel of the text colour.
void writeCells(Canvas& canvas, const std::vector<int>& cellX, int cellY, const char* text,
                std::uint32_t fore, std::uint32_t back, bool opaque) {
    for (std::size_t i = 0; i < cellX.size(); ++i) {
        if (!canvas.inside(cellX[i], cellY)) continue;
        canvas.surface->writeCell(cellX[i], cellY, static_cast<unsigned char>(text[i]), fore, back,
                                  opaque);
    }
}

constexpr int PATTERN_WIDTH = 8;
constexpr int MAX_GLYPH_ROWS = 64;  // the tallest face a font file may have

// Opaque cells of an 8-pixel face without overhang, side by side from
// `firstX`, on a surface without cell planes: recorded row by row, drawn
// when read (see Surface).
void drawPatterned(Canvas& canvas, int firstX, int cellY, const char* text, UINT count,
                   const std::shared_ptr<const GlyphSet>& face, std::uint32_t fore,
                   std::uint32_t back) {
    const GlyphSet& glyphs = *face;
    // The cells the clip shows, the first and last of them maybe in part.
    const long runRight = firstX + static_cast<long>(count) * PATTERN_WIDTH;
    const int left = std::max(canvas.left, firstX);
    const int right = static_cast<int>(std::min<long>(canvas.right, runRight));
    const int top = std::max(canvas.top, cellY);
    const int bottom = std::min(canvas.bottom, cellY + glyphs.height);
    if (left >= right || top >= bottom) return;
    const UINT firstCell = static_cast<UINT>((left - firstX) / PATTERN_WIDTH);
    const UINT endCell = static_cast<UINT>((right - firstX + PATTERN_WIDTH - 1) / PATTERN_WIDTH);
    const TextRun run{face,
                      fore,
                      back,
                      firstX + static_cast<int>(firstCell) * PATTERN_WIDTH,
                      left,
                      right,
                      std::string_view(text + firstCell, endCell - firstCell)};
    canvas.surface->drawText(run, top, bottom, top - cellY);
}

// The set pixels of one glyph in the text colour, clipped once per row.
void drawGlyph(Canvas& canvas, int cellX, int cellY, unsigned char c, const GlyphSet& glyphs,
               std::uint32_t fore) {
    // The glyph's columns inside the clip, as a mask of its 32-bit rows.
    const int from = std::max(0, canvas.left - cellX);
    const int to = std::min(32, canvas.right - cellX);
    if (from >= to) return;
    const std::uint32_t columns = (~0u >> from) & ~(to == 32 ? 0u : ~0u >> to);
    const int top = std::max(canvas.top, cellY);
    const int bottom = std::min(canvas.bottom, cellY + glyphs.height);
    for (int y = top; y < bottom; ++y)
        canvas.surface->drawGlyphRow(cellX, y, glyphs.row(c, y - cellY) & columns, fore);
}

}  // namespace

HDC createDeviceContext(const DrawTarget& target) {
    DcObject dc;
    dc.target = target;
    dc.font = stockOemFont();
    return addGdiObject({false, std::move(dc)});
}

void destroyDeviceContext(HDC dc) {
    if (findGdi<DcObject>(dc)) removeGdiObject(dc);
}

}  // namespace vexplat

using namespace vexplat;

extern "C" {

HDC CreateCompatibleDC(HDC /*reference: every display is alike*/) {
    DcObject dc;
    dc.memory = true;
    dc.font = stockOemFont();
    dc.bitmap = stockEmptyBitmap();
    return addGdiObject({false, std::move(dc)});
}

BOOL DeleteDC(HDC handle) {
    const auto* dc = findGdi<DcObject>(handle);
    if (!dc || !dc->memory) return FALSE16;
    removeGdiObject(handle);
    return TRUE16;
}

HGDIOBJ SelectObject(HDC handle, HGDIOBJ object) {
    auto* dc = findGdi<DcObject>(handle);
    GdiObject* selected = findGdiObject(object);
    if (!dc || !selected) return 0;
    if (std::holds_alternative<FontObject>(selected->value)) {
        return std::exchange(dc->font, object);
    }
    if (std::holds_alternative<BitmapObject>(selected->value) && dc->memory) {
        return std::exchange(dc->bitmap, object);
    }
    return 0;
}

COLORREF SetTextColor(HDC handle, COLORREF color) {
    auto* dc = findGdi<DcObject>(handle);
    return dc ? std::exchange(dc->textColor, color) : 0;
}

COLORREF SetBkColor(HDC handle, COLORREF color) {
    auto* dc = findGdi<DcObject>(handle);
    return dc ? std::exchange(dc->backColor, color) : 0;
}

DWORD GetTextExtent(HDC handle, const char* /*text: the faces are fixed-pitch*/,
                    std::int16_t count) {
    const auto* dc = findGdi<DcObject>(handle);
    if (!dc) return 0;
    const GlyphSet& glyphs = selectedGlyphs(*dc);
    // A run too wide for 16 bits reports the widest width, not a wrapped one.
    const long width = count > 0 ? static_cast<long>(count) * glyphs.width : 0;
    return MAKELONG(static_cast<WORD>(std::min<long>(width, 0xFFFF)),
                    static_cast<WORD>(glyphs.height));
}

BOOL ExtTextOut(HDC handle, std::int16_t x, std::int16_t y, UINT options, const RECT* rect,
                const char* text, UINT count, const std::int16_t* spacing) {
    const auto* dc = findGdi<DcObject>(handle);
    if (!dc) return FALSE16;
    auto canvas = canvasOf(*dc);
    if (!canvas) return TRUE16;
    const std::uint32_t back = pixelOf(dc->backColor);
    const std::uint32_t fore = pixelOf(dc->textColor);
    const bool opaque = (options & ETO_OPAQUE) != 0;
    const bool withText = text && count > 0;
    const auto& face = selectedFace(*dc);
    const GlyphSet& glyphs = *face;
    const int firstX = canvas->originX + x;
    const int cellY = canvas->originY + y;
    // Unspaced cells lie at even steps: their positions need no list.
    std::vector<int> cellX;
    int advance = firstX, leftmost = firstX, rightmost = firstX;
    if (withText && spacing) {
        cellX.resize(count);
        for (UINT i = 0; i < count; ++i) {
            cellX[i] = advance;
            advance += spacing[i];
        }
        const auto [low, high] = std::minmax_element(cellX.begin(), cellX.end());
        leftmost = *low;
        rightmost = *high;
    } else if (withText) {
        advance = static_cast<int>(firstX + static_cast<long>(count) * glyphs.width);
        const int last = advance - glyphs.width;
        leftmost = std::min(firstX, last);
        rightmost = std::max(firstX, last);
    }
    // Side by side cells that keep inside themselves: each of their pixels is
    // its own cell's background or glyph, whatever was drawn before.
    const bool patterned = withText && opaque && !spacing && glyphs.width == PATTERN_WIDTH &&
                           glyphs.height <= MAX_GLYPH_ROWS && !glyphs.cells && !glyphs.overhangs &&
                           !canvas->surface->hasCells();
    if (rect) {
        const int left = canvas->originX + rect->left, top = canvas->originY + rect->top;
        const int right = canvas->originX + rect->right, bottom = canvas->originY + rect->bottom;
        // Patterned cells over all of the rectangle paint every pixel the fill would.
        const bool coveredByCells = patterned && left >= firstX && right <= advance &&
                                    top >= cellY && bottom <= cellY + glyphs.height;
        if (opaque && !coveredByCells) fill(*canvas, left, top, right, bottom, back);
        if (options & ETO_CLIPPED) canvas->limitTo(left, top, right, bottom);
        if (canvas->empty()) return TRUE16;
    }
    if (!withText) return TRUE16;
    // Glyph rows are 32 bits wide, so a styled glyph can reach past its cell.
    canvas->touch(leftmost, cellY, rightmost + std::max(glyphs.width, glyphs.cells ? 1 : 32),
                  cellY + glyphs.height);
    if (patterned) {
        drawPatterned(*canvas, firstX, cellY, text, count, face, fore, back);
        return TRUE16;
    }
    if (cellX.empty()) {
        cellX.resize(count);
        for (UINT i = 0; i < count; ++i) cellX[i] = firstX + static_cast<int>(i) * glyphs.width;
    }
    if (glyphs.cells) {
        writeCells(*canvas, cellX, cellY, text, fore, back, opaque);
        return TRUE16;
    }
    // All cell backgrounds first, so an italic overhang survives the next cell.
    if (opaque) {
        for (UINT i = 0; i < count; ++i) {
            fill(*canvas, cellX[i], cellY, cellX[i] + glyphs.width, cellY + glyphs.height, back);
        }
    }
    for (UINT i = 0; i < count; ++i)
        drawGlyph(*canvas, cellX[i], cellY, static_cast<unsigned char>(text[i]), glyphs, fore);
    return TRUE16;
}

BOOL DrawIcon(HDC handle, std::int16_t x, std::int16_t y, HICON iconHandle) {
    const auto* dc = findGdi<DcObject>(handle);
    const auto* icon = findGdi<IconObject>(iconHandle);
    if (!dc || !icon) return FALSE16;
    auto canvas = canvasOf(*dc);
    if (!canvas) return TRUE16;
    canvas->touch(canvas->originX + x, canvas->originY + y, canvas->originX + x + icon->width,
                  canvas->originY + y + icon->height);
    for (int row = 0; row < icon->height; ++row) {
        for (int column = 0; column < icon->width; ++column) {
            const std::uint32_t pixel =
                icon->pixels[static_cast<std::size_t>(row) * icon->width + column];
            if ((pixel >> 24) == 0) continue;  // alpha 0: transparent
            canvas->put(canvas->originX + x + column, canvas->originY + y + row, pixel & 0xFFFFFF);
        }
    }
    return TRUE16;
}

BOOL BitBlt(HDC destHandle, std::int16_t x, std::int16_t y, std::int16_t width, std::int16_t height,
            HDC sourceHandle, std::int16_t sx, std::int16_t sy, DWORD rop) {
    const auto* dest = findGdi<DcObject>(destHandle);
    const auto* source = findGdi<DcObject>(sourceHandle);
    if (!dest || !source || rop != SRCCOPY) return FALSE16;
    auto to = canvasOf(*dest);
    auto from = canvasOf(*source);
    if (!to || !from || width <= 0 || height <= 0) return TRUE16;
    // Read everything first: source and destination may share a surface.
    const bool cells = from->surface->hasCells() && to->surface->hasCells();
    std::vector<std::optional<Surface::Cell>> copied(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        const int fy = from->originY + sy + row;
        for (int column = 0; column < width; ++column) {
            const int fx = from->originX + sx + column;
            if (!from->inside(fx, fy)) continue;
            copied[static_cast<std::size_t>(row) * width + column] = from->surface->cellAt(fx, fy);
        }
    }
    to->touch(to->originX + x, to->originY + y, to->originX + x + width, to->originY + y + height);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const auto& cell = copied[static_cast<std::size_t>(row) * width + column];
            const int tx = to->originX + x + column, ty = to->originY + y + row;
            if (!cell || !to->inside(tx, ty)) continue;
            if (cells) {
                to->surface->setCell(tx, ty, *cell);
            } else {
                to->surface->setPixel(tx, ty, cell->pixel);
            }
        }
    }
    return TRUE16;
}

std::int16_t GetDeviceCaps(HDC /*dc*/, std::int16_t index) {
    return index == NUMCOLORS ? static_cast<std::int16_t>(screenColours()) : 0;
}
}
