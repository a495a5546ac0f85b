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
// A surface has two planes of its own. The pixel planes keep their rows in
// the order of a row table, so a vertical scroll of a wide band moves row
// numbers rather than pixels. The run recorder keeps opaque runs of an
// 8-pixel face per plane row instead of drawing them (a headless display
// never looks at most of them, and a later run over the same cells replaces
// them). Reading composes the two without changing either; drawnRow() and
// flush() draw the recorded runs into the pixels for readers of whole rows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexplat/types.h"

namespace vexplat {

struct GlyphSet;

// Cells of one opaque run of an 8-pixel face without overhang, as drawn.
struct TextRun {
    const std::shared_ptr<const GlyphSet>& glyphs;
    std::uint32_t fore = 0;
    std::uint32_t back = 0;
    int firstX = 0;  // surface x of the first cell of `text`
    int left = 0;    // the columns drawn, right exclusive
    int right = 0;
    std::string_view text;
};

// Off: runs are drawn at once (the reference the recorder is tested against).
bool deferredText();
void setDeferredText(bool on);

// Whether new surfaces are cell surfaces (true while the text terminal is the display).
bool cellSurfaces();
void setCellSurfaces(bool on);

// Pixels (0x00RRGGBB), and on a cell surface a character (CP437; 0 shows the
// pixel's colour alone) and a text colour for each, with one row table for all.
class PixelPlanes {
public:
    int width() const { return width_; }
    int height() const { return height_; }
    bool withCells() const { return withCells_; }
    // A surface filled in from pixels has no cell planes until useCells.
    bool hasCells() const { return withCells_ && characters_.size() == pixels_.size(); }
    // Keeps the overlapping pixels; the rows are top first afterwards.
    void resize(int width, int height);
    // Pixels top first, no cell planes.
    void assign(int width, int height, std::vector<std::uint32_t> pixels);
    void useCells(bool on);
    bool topFirst() const { return rows_.empty(); }

    int planeRow(int y) const { return rows_.empty() ? y : rows_[static_cast<std::size_t>(y)]; }
    std::size_t start(int y) const {
        return static_cast<std::size_t>(planeRow(y)) * static_cast<std::size_t>(width_);
    }
    std::uint32_t* pixelLine(int plane) {
        return pixels_.data() + static_cast<std::size_t>(plane) * width_;
    }
    const std::uint32_t* pixelLine(int plane) const {
        return pixels_.data() + static_cast<std::size_t>(plane) * width_;
    }
    std::uint32_t pixel(std::size_t at) const { return pixels_[at]; }
    std::uint8_t character(std::size_t at) const { return hasCells() ? characters_[at] : 0; }
    std::uint32_t text(std::size_t at) const { return hasCells() ? foreground_[at] : 0; }
    void setPixel(std::size_t at, std::uint32_t pixel) {
        pixels_[at] = pixel;
        if (hasCells()) characters_[at] = 0;
    }
    void setBack(std::size_t at, std::uint32_t pixel) { pixels_[at] = pixel; }
    void setCell(std::size_t at, std::uint8_t character, std::uint32_t text) {
        characters_[at] = character;
        foreground_[at] = text;
    }
    void fillRow(int y, int left, int right, std::uint32_t pixel);
    // How many rows from `y` on lie one after the other.
    int consecutiveRows(int y) const;
    // The plane rows of rows [top, bottom), into `out`.
    void planeRows(int top, int bottom, std::vector<int>& out) const;

    // Moves the pixels of [fromX, toX) x [fromY, toY) by dx, dy.
    void move(int fromX, int toX, int fromY, int toY, int dx, int dy);
    // The columns outside [left, right) of `count` rows from `top` are kept aside.
    void saveSides(int left, int right, int top, int count);
    // Turns the row table of [top, bottom) by dy rows: row y shows what row y - dy showed.
    void rotateRows(int top, int bottom, int dy);
    // Copies row `from` to row `to`, the pixels of [skipLeft, skipRight) left out.
    void copyRow(int from, int to, int skipLeft, int skipRight);
    // After rotateRows, the columns beside the band [left, right) x [top, bottom)
    // went along with their rows: each row gets its own back.
    void putSidesBack(int left, int right, int top, int bottom, int dy);

private:
    template <typename Fn>
    void eachPlane(Fn&& fn);

    int width_ = 0;
    int height_ = 0;
    bool withCells_ = false;
    std::vector<std::uint32_t> pixels_;
    std::vector<std::uint8_t> characters_;
    std::vector<std::uint32_t> foreground_;
    // Where each row lies in the planes; empty: top first.
    std::vector<int> rows_;
    std::vector<std::uint32_t> savedPixels_, savedForeground_;
    std::vector<std::uint8_t> savedCharacters_;
    std::vector<int> wrapped_;
};

// Glyph rows of text runs recorded by plane row, oldest first, to be drawn
// into the row's pixels when they are needed. Every run is opaque, so the
// pixels under one are never seen. The rows of a band drawn together (the
// rows of a cell) share one list of runs while they hold the same, each
// drawing its glyph rows `offset` further on, so that a band is recorded
// once rather than row by row; a row changed on its own gets a list of its own.
class RunRecorder {
    // Ahead of the inline members that use them.
    struct Kept {
        std::shared_ptr<const GlyphSet> glyphs;
        std::uint32_t fore = 0;
        std::uint32_t back = 0;
        int firstX = 0;
        int left = 0;
        int right = 0;
        std::string text;
        int uses = 0;  // entries of lists that hold it; a run none holds goes
    };
    struct Entry {
        std::uint32_t run = 0;
        int glyphRow = 0;  // as of offset 0
        int left = 0;      // the run's columns, kept beside it: most looks need no more
        int right = 0;
    };
    struct List {
        std::vector<Entry> entries;
        int rows = 0;  // plane rows that hold it; a list none holds goes
    };
    static constexpr std::uint32_t NO_LIST = ~0u;
    struct RowRuns {
        std::uint32_t list = NO_LIST;
        int offset = 0;
    };

public:
    void reset(int planeRows);
    bool empty() const { return recordedRows_ == 0; }
    bool recorded(int plane) const {
        return rows_[static_cast<std::size_t>(plane)].list != NO_LIST;
    }
    // Keeps a copy of `run`; its number holds while a row records it, and
    // until the first row records it.
    std::uint32_t keep(const TextRun& run);
    // Adds a glyph row over the runs it covers whole. False when the row
    // holds too many (runs that overlap do not replace each other): draw it first.
    bool record(int plane, std::uint32_t run, int glyphRow);
    // Glyph rows firstGlyphRow on of `run` for the plane rows `band`, once
    // for all when they share one list in order or hold nothing. False when
    // they do not, or hold too many runs: record them row by row.
    bool recordBand(std::span<const int> band, std::uint32_t run, int firstGlyphRow);
    // The rows of `band` share the first one's list where they hold the same runs.
    void shareBand(std::span<const int> band);
    // A write over [left, right) of the row: the runs it covers whole go.
    // True when one it covers in part must be drawn first.
    bool mustDrawBeforeWrite(int plane, int left, int right);
    // Draws the row's runs into its pixels, `line`, and forgets them.
    void draw(int plane, std::uint32_t* line);
    // What the row shows over [x, x + count): `out` holds its pixels there.
    void compose(int plane, int x, int count, std::uint32_t* out) const;
    // Whether a run of the row reaches outside [left, right).
    bool reachesBeyond(int plane, int left, int right) const;
    // Row `to` records what row `from` does; the columns its first run
    // covers come back (empty when none).
    void copy(int from, int to, int& coveredLeft, int& coveredRight);

private:
    static bool within(const Entry& entry, int left, int right) {
        return entry.left >= left && entry.right <= right;
    }
    RowRuns& row(int plane) { return rows_[static_cast<std::size_t>(plane)]; }
    const RowRuns& row(int plane) const { return rows_[static_cast<std::size_t>(plane)]; }
    std::uint32_t newList();
    // The row no longer records anything.
    void release(int plane);
    // The row's list is its own to change.
    void own(int plane);
    // Adds `run` to a list over the entries it covers whole; false when the list is full.
    bool add(List& list, std::uint32_t run, int glyphRow);
    void drop(const Entry& entry) {
        if (--kept_[entry.run].uses == 0) unusedRuns_.push_back(entry.run);
    }
    void drawEntry(const Entry& entry, int offset, std::uint32_t* line, int origin, int from,
                   int to) const;

    std::vector<Kept> kept_;
    std::vector<std::uint32_t> unusedRuns_;  // numbers of kept_ that no list holds
    std::vector<List> lists_;
    std::vector<std::uint32_t> unusedLists_;  // numbers of lists_ that no row holds
    std::vector<RowRuns> rows_;
    int recordedRows_ = 0;
};

class Surface {
public:
    Surface();
    // A surface filled with `pixels`, top first (width x height of them).
    static Surface fromPixels(int width, int height, std::vector<std::uint32_t> pixels);

    int width() const { return planes_.width(); }
    int height() const { return planes_.height(); }
    void resize(int newWidth, int newHeight);  // keeps the overlapping pixels
    // Whether the surface is meant to have cell planes, and whether it has them.
    bool wantsCells() const { return planes_.withCells(); }
    bool hasCells() const { return planes_.hasCells(); }
    void useCells(bool on);
    // Rows in plane order as written: no vertical scroll renumbered them since the last resize.
    bool topFirst() const { return planes_.topFirst(); }

    // What the surface shows, recorded runs included; reading changes nothing.
    std::uint32_t at(int x, int y) const;
    void readRow(int y, int x, int count, std::uint32_t* out) const;
    struct Cell {
        std::uint32_t pixel = 0;
        std::uint8_t character = 0;
        std::uint32_t text = 0;
    };
    Cell cellAt(int x, int y) const;
    // Every pixel, top first.
    std::vector<std::uint32_t> picture() const;
    // The pixels of row `y`, its recorded runs drawn; rows that lie one after
    // the other (consecutiveRows) are read through one pointer once flushed.
    const std::uint32_t* drawnRow(int y);
    int consecutiveRows(int y) const;
    // Draws the recorded runs of rows [top, bottom), or of all rows.
    void flush(int top, int bottom);
    void flush() { flush(0, height()); }

    // Drawing; none of these records a change, except fill and putCell.
    // A pixel written as a colour shows no character.
    void setPixel(int x, int y, std::uint32_t pixel);
    void setCell(int x, int y, const Cell& cell);
    // A cell of a one-cell face: the character, its colour, and with `opaque` the background.
    void writeCell(int x, int y, unsigned char character, std::uint32_t text, std::uint32_t back,
                   bool opaque);
    // The set bits of a 32-bit glyph row (bit 31 leftmost) from x on, in the text colour.
    void drawGlyphRow(int x, int y, std::uint32_t bits, std::uint32_t fore);
    // Fills [left, right) x [top, bottom), inside the surface.
    void fillRows(int left, int top, int right, int bottom, std::uint32_t pixel);
    // Glyph rows of `run` for rows [top, bottom), the first of them
    // `firstGlyphRow`: recorded, or drawn at once when deferredText() is off.
    void drawText(const TextRun& run, int top, int bottom, int firstGlyphRow);
    // Fills `area` clipped to the surface and records it.
    void fill(const RECT& area, std::uint32_t pixel);
    void putCell(int x, int y, unsigned char character, std::uint32_t text, std::uint32_t back);
    // Moves the pixels of `area` by dx, dy inside `area`; records the change.
    void scroll(const RECT& area, int dx, int dy);

    // Records a change; the box is clipped to the surface.
    void touch(int left, int top, int right, int bottom);
    // Called at the first change of any surface since its last takeDirty (a
    // display that draws only on change); null: none.
    static void onFirstChange(void (*hook)());
    void touchAll() { touch(0, 0, width(), height()); }
    bool hasDirty() const { return hasDirty_; }
    // The box changed since the last call (empty when none).
    RECT takeDirty();

private:
    // Row `y` is about to be overwritten over [left, right): the runs it
    // covers go, those it covers in part are drawn. Returns where the row starts.
    std::size_t prepareWrite(int y, int left, int right);
    void drawRuns(int y);
    bool scrollByRenumbering(int left, int right, int top, int bottom, int dy);

    PixelPlanes planes_;
    RunRecorder runs_;
    std::vector<int> band_;  // plane rows of the rows a run is recorded for
    bool hasDirty_ = false;
    RECT dirty_{};  // surface coordinates, bounding box of every change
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

// USER side: the draw target of a window's client area, for GetDC.
DrawTarget clientDrawTarget(HWND window);

}  // namespace vexplat
