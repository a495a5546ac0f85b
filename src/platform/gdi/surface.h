// Internal seam between windows (user/) and drawing (gdi/).
//
// Every top-level window owns a Surface; a child window draws into its
// top-level window's surface at its own offset. USER builds a DrawTarget for
// GetDC and BeginPaint, GDI turns it into a device context.
//
// On a character-cell display (the text terminal) a surface is also a grid
// of cells: each pixel carries a character byte and a text colour besides its
// colour, which is then the cell's background. Drawing records the box it
// changed, so a display presents only what changed since it last looked.
//
// The planes keep their rows in the order of a row table, so a vertical
// scroll of a full-width band moves row numbers rather than pixels: read a
// pixel through index(), at() or row(), never by counting rows in `pixels`.
//
// Opaque runs of an 8-pixel face are recorded per plane row rather than drawn
// (a headless display never looks at most of them, and a later run over the
// same cells replaces them); the rows of a cell share one list of runs while
// they hold the same. rowStart(), and so every accessor above, draws a row's
// recorded runs first. Whoever reads `pixels` otherwise calls flush().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexplat/types.h"

namespace vexplat {

struct GlyphSet;

// Cells of one opaque run of an 8-pixel face without overhang.
struct DeferredText final {
    std::shared_ptr<const GlyphSet> glyphs;
    std::uint32_t fore = 0;
    std::uint32_t back = 0;
    int firstX = 0;  // surface x of the first cell of `text`
    int left = 0;    // the columns drawn, right exclusive
    int right = 0;
    std::string text;
    int uses = 0;  // the Counted that hold it

    // Runs are made and dropped a few times per line drawn: a dropped one is
    // kept, its text's storage with it, for the next.
    static std::unique_ptr<DeferredText> make();
    static void recycle(DeferredText* run);
};

// Shared ownership counted without atomics: GDI runs on the UI thread only,
// and a recorded run is shared by every row it covers. T counts in `uses`
// and takes back what is dropped in T::recycle.
template <typename T>
class Counted {
public:
    Counted() = default;
    explicit Counted(std::unique_ptr<T> owned) : held_(owned.release()) { held_->uses = 1; }
    Counted(const Counted& other) : held_(other.held_) {
        if (held_) ++held_->uses;
    }
    Counted(Counted&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    Counted& operator=(const Counted& other) {
        Counted copy(other);
        std::swap(held_, copy.held_);
        return *this;
    }
    Counted& operator=(Counted&& other) noexcept {
        std::swap(held_, other.held_);
        return *this;
    }
    ~Counted() {
        if (held_ && --held_->uses == 0) T::recycle(held_);
    }
    T* operator->() const { return held_; }
    T& operator*() const { return *held_; }
    T* get() const { return held_; }
    explicit operator bool() const { return held_ != nullptr; }
    int uses() const { return held_ ? held_->uses : 0; }

private:
    T* held_ = nullptr;
};

using SharedRun = Counted<DeferredText>;

// One glyph row of a recorded run.
struct DeferredRow {
    SharedRun text;
    int glyphRow = 0;
};

// The runs recorded for one or more plane rows, oldest first: the rows of a
// cell share one list, each drawing its glyph rows `offset` further on.
struct DeferredList final {
    std::vector<DeferredRow> runs;  // glyph rows as of offset 0
    int uses = 0;

    static std::unique_ptr<DeferredList> make();
    static void recycle(DeferredList* list);
};

struct RowRuns {
    Counted<DeferredList> list;  // empty: nothing recorded
    int offset = 0;
};

// Off: runs are drawn at once (the reference the deferred layer is tested against).
bool deferredText();
void setDeferredText(bool on);

// Whether new surfaces are cell surfaces (true while the text terminal is the display).
bool cellSurfaces();
void setCellSurfaces(bool on);

struct Surface {
    int width = 0;
    int height = 0;
    // 0x00RRGGBB, rows in the order of `rows`. Mutable: reading draws recorded runs.
    mutable std::vector<std::uint32_t> pixels;

    bool cells = cellSurfaces();
    std::vector<std::uint8_t> characters;   // CP437; 0 shows the pixel's colour alone
    std::vector<std::uint32_t> foreground;  // 0x00RRGGBB

    // Where each row's pixels start in the planes, in rows; empty: top first,
    // as in a surface filled in by hand.
    std::vector<int> rows;

    bool hasDirty = false;
    RECT dirty{};  // surface coordinates, bounding box of every change

    void resize(int newWidth, int newHeight);  // keeps the overlapping pixels
    void useCells(bool on);
    // A surface filled in by hand (width, height, pixels) has no cell planes yet.
    bool hasCells() const { return cells && characters.size() == pixels.size(); }
    std::uint32_t at(int x, int y) const { return pixels[index(x, y)]; }
    int planeRow(int y) const { return rows.empty() ? y : rows[static_cast<std::size_t>(y)]; }
    // Where row `y` starts, its recorded runs drawn.
    std::size_t rowStart(int y) const {
        const int plane = planeRow(y);
        if (deferredRows != 0) drawDeferred(plane);
        return static_cast<std::size_t>(plane) * static_cast<std::size_t>(width);
    }
    std::size_t index(int x, int y) const { return rowStart(y) + static_cast<std::size_t>(x); }
    std::uint32_t* row(int y) { return pixels.data() + rowStart(y); }
    const std::uint32_t* row(int y) const { return pixels.data() + rowStart(y); }
    // Draws the recorded runs of rows [top, bottom), or of all rows.
    void flush(int top, int bottom) const;
    void flush() const { flush(0, height); }
    // Records glyph rows of `text` for rows [top, bottom), the first of them
    // `firstGlyphRow`, to be drawn when they are read.
    void defer(int top, int bottom, const SharedRun& text, int firstGlyphRow);
    void deferRow(int y, const SharedRun& text, int glyphRow);
    // Gives row `plane` a list of its own to change.
    void ownRuns(int plane) const;
    RowRuns& runsOf(int y) const { return deferred[static_cast<std::size_t>(planeRow(y))]; }
    // Whether rows [top, bottom) share one list, in order.
    bool bandShares(int top, int bottom) const;
    // The same, and then the list is theirs alone.
    bool ownBand(int top, int bottom) const;
    bool emptyBand(int top, int bottom) const;
    // Lets rows [top, bottom) share the first one's list where they hold the same runs.
    void shareBand(int top, int bottom) const;
    // Rows [top, bottom) are about to be overwritten over [left, right): as
    // prepareWrite for each, once for a band that shares its list.
    void prepareWrites(int top, int bottom, int left, int right);
    // Recorded runs by plane row; rows without any count for nothing.
    mutable std::vector<RowRuns> deferred;
    mutable int deferredRows = 0;  // plane rows with recorded runs
    void drawDeferred(int plane) const;
    // Row `y` is about to be overwritten over [left, right): runs it covers go,
    // runs it overlaps in part are drawn first. Returns where the row starts.
    std::size_t prepareWrite(int y, int left, int right);

    // How many rows from `y` on lie one after the other in the planes.
    int consecutiveRows(int y) const;

    // Pixel writes that keep the cell planes consistent: a pixel written as a
    // colour shows no character.
    void setPixel(std::size_t at, std::uint32_t pixel) {
        pixels[at] = pixel;
        if (hasCells()) characters[at] = 0;
    }
    void fillRow(int y, int left, int right, std::uint32_t pixel);
    // Fills `area` clipped to the surface and records it.
    void fill(const RECT& area, std::uint32_t pixel);
    void putCell(int x, int y, unsigned char character, std::uint32_t text, std::uint32_t back);

    // Records a change; the box is clipped to the surface.
    void touch(int left, int top, int right, int bottom);
    void touchAll() { touch(0, 0, width, height); }
    // The box changed since the last call (empty when none).
    RECT takeDirty();
};

struct DrawTarget {
    HWND window = 0;
    Surface* surface = nullptr;  // null: nothing is drawn (hidden window)
    int originX = 0;             // client (0, 0) in surface coordinates
    int originY = 0;
    RECT clip{};  // surface coordinates; drawing stays inside
};

// GDI side: a device context with default attributes for the target.
HDC createDeviceContext(const DrawTarget& target);
void destroyDeviceContext(HDC dc);

// Moves the pixels of `area` (surface coordinates) by dx, dy inside `area`.
void scrollSurface(Surface& surface, const RECT& area, int dx, int dy);

// USER side: the draw target of a window's client area, for GetDC.
DrawTarget clientDrawTarget(HWND window);

}  // namespace vexplat
