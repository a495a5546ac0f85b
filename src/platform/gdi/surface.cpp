#include "gdi/surface.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "gdi/bitmap_font.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat {
namespace {

bool newSurfacesHaveCells = false;
bool deferring = true;

constexpr int PATTERN_WIDTH = 8;
// Beyond this many runs on a row they are drawn: overlapping runs do not replace each other.
constexpr std::size_t MAX_DEFERRED_PER_ROW = 32;

// The pixels of every 8-pixel glyph row in one pair of colours, for a few
// pairs at a time: a run of cells is mostly one pair.
class RowPatterns {
public:
    using Row = std::array<std::uint32_t, PATTERN_WIDTH>;
    const std::array<Row, 256>& of(std::uint32_t fore, std::uint32_t back) {
        for (Entry& entry : entries_)
            if (entry.filled && entry.fore == fore && entry.back == back) return entry.rows;
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        entry.filled = true;
        entry.fore = fore;
        entry.back = back;
        for (unsigned bits = 0; bits < 256; ++bits)
            for (int column = 0; column < PATTERN_WIDTH; ++column)
                entry.rows[bits][column] = (bits & (0x80u >> column)) ? fore : back;
        return entry.rows;
    }

private:
    struct Entry {
        bool filled = false;
        std::uint32_t fore = 0;
        std::uint32_t back = 0;
        std::array<Row, 256> rows{};
    };
    std::array<Entry, 8> entries_{};
    std::size_t next_ = 0;
};

// One glyph row of a run into `line`, the pixels of its row.
void drawTextRow(std::uint32_t* line, const DeferredText& run, int glyphRow) {
    static RowPatterns patterns;
    const auto& rows = patterns.of(run.fore, run.back);
    const GlyphSet& glyphs = *run.glyphs;
    for (std::size_t i = 0; i < run.text.size(); ++i) {
        const std::uint32_t bits =
            glyphs.row(static_cast<unsigned char>(run.text[i]), glyphRow) >> 24;
        const int cellLeft = run.firstX + static_cast<int>(i) * PATTERN_WIDTH;
        const auto& pattern = rows[bits];
        if (cellLeft >= run.left && cellLeft + PATTERN_WIDTH <= run.right) {
            std::memcpy(line + cellLeft, pattern.data(), sizeof(RowPatterns::Row));
            continue;
        }
        const int from = std::max(run.left, cellLeft) - cellLeft;
        const int to = std::min(run.right, cellLeft + PATTERN_WIDTH) - cellLeft;
        std::copy(pattern.begin() + from, pattern.begin() + to, line + cellLeft + from);
    }
}

// Rows are read through the row table and written top first.
template <typename T>
void resizePlane(std::vector<T>& plane, const Surface& surface, int newWidth, int newHeight,
                 T blank) {
    std::vector<T> resized(static_cast<std::size_t>(newWidth) * newHeight, blank);
    const int keepWidth = std::min(surface.width, newWidth);
    const int keepHeight = std::min(surface.height, newHeight);
    if (plane.size() >= static_cast<std::size_t>(surface.width) * surface.height) {
        for (int y = 0; y < keepHeight; ++y) {
            std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(surface.rowStart(y)), keepWidth,
                        resized.begin() + static_cast<std::ptrdiff_t>(y) * newWidth);
        }
    }
    plane = std::move(resized);
}

template <typename T>
void scrollPlane(std::vector<T>& plane, const Surface& surface, int fromX, int toX, int fromY,
                 int toY, int dx, int dy) {
    const auto rowBytes = static_cast<std::size_t>(toX - fromX) * sizeof(T);
    auto rowAt = [&](int x, int y) { return plane.data() + surface.index(x, y); };
    // Walk rows against the motion so a row is read before it is overwritten.
    if (dy > 0) {
        for (int y = toY - 1; y >= fromY; --y)
            std::memmove(rowAt(fromX + dx, y + dy), rowAt(fromX, y), rowBytes);
    } else {
        for (int y = fromY; y < toY; ++y)
            std::memmove(rowAt(fromX + dx, y + dy), rowAt(fromX, y), rowBytes);
    }
}

template <typename T>
void copyRow(std::vector<T>& plane, const Surface& surface, int from, int to) {
    std::memcpy(plane.data() + surface.rowStart(to), plane.data() + surface.rowStart(from),
                static_cast<std::size_t>(surface.width) * sizeof(T));
}

// The columns outside [left, right) of `count` rows from `top`, as the row
// table stands, into `saved`.
template <typename T>
void saveSides(const std::vector<T>& plane, const Surface& surface, int left, int right, int top,
               int count, std::vector<T>& saved) {
    saved.clear();
    for (int y = top; y < top + count; ++y) {
        const T* line =
            plane.data() + static_cast<std::size_t>(surface.planeRow(y)) * surface.width;
        saved.insert(saved.end(), line, line + left);
        saved.insert(saved.end(), line + right, line + surface.width);
    }
}

// After the band's rows were renumbered by `dy`, the columns beside the band
// went along with them: each row gets its own back. Each row's old columns
// now stand `dy` rows away, except those of the rows whose lines were reused
// for the uncovered strip, which `saved` holds; the strip itself was copied
// whole from the rows that show its old content, so its columns are right.
// One pass, in the order that reads every row before it is written.
template <typename T>
void putSidesBack(std::vector<T>& plane, const Surface& surface, int left, int right, int top,
                  int bottom, int dy, const std::vector<T>& saved) {
    const int distance = std::abs(dy);
    const std::size_t width = static_cast<std::size_t>(surface.width);
    const std::size_t rightSide = width - static_cast<std::size_t>(right);
    auto line = [&](int y) {
        return plane.data() + static_cast<std::size_t>(surface.planeRow(y)) * width;
    };
    auto copySides = [&](const T* from, T* to) {
        std::copy_n(from, left, to);
        std::copy_n(from + right, rightSide, to + right);
    };
    auto fromSaved = [&](int index, T* to) {
        const T* from = saved.data() + static_cast<std::size_t>(index) *
                                           (static_cast<std::size_t>(left) + rightSide);
        std::copy_n(from, left, to);
        std::copy_n(from + left, rightSide, to + right);
    };
    if (dy < 0) {
        for (int y = bottom - distance - 1; y >= top + distance; --y)
            copySides(line(y - distance), line(y));
        for (int y = top; y < top + distance; ++y) fromSaved(y - top, line(y));
    } else {
        for (int y = top + distance; y < bottom - distance; ++y)
            copySides(line(y + distance), line(y));
        for (int y = bottom - distance; y < bottom; ++y)
            fromSaved(y - (bottom - distance), line(y));
    }
}

// A vertical scroll of the rows [top, bottom) of the columns [left, right) by
// renumbering the rows. The uncovered strip keeps what it showed, as a move of
// the pixels leaves it: only those `distance` rows are copied. Columns beside
// the band went along with their rows and are put back. Worth it while that
// copies less than a move would.
bool scrollRows(Surface& surface, int left, int right, int top, int bottom, int dy) {
    const int distance = std::abs(dy);
    const int sides = surface.width - (right - left);
    if (distance == 0 || 2 * distance > bottom - top || 2 * sides >= right - left) return false;
    if (sides > 0 && surface.deferredRows != 0) {
        // Runs reaching beside the band are drawn: their pixels stay where they are.
        for (int y = top; y < bottom; ++y) {
            const int plane = surface.planeRow(y);
            const RowRuns& recorded = surface.deferred[static_cast<std::size_t>(plane)];
            if (recorded.list && std::any_of(recorded.list->runs.begin(), recorded.list->runs.end(),
                                             [&](const DeferredRow& row) {
                                                 return row.text->left < left ||
                                                        row.text->right > right;
                                             }))
                surface.drawDeferred(plane);
        }
    }
    thread_local std::vector<std::uint32_t> savedPixels, savedForeground;
    thread_local std::vector<std::uint8_t> savedCharacters;
    // The rows whose lines become the uncovered strip lose their side columns to it.
    const int reused = dy < 0 ? top : bottom - distance;
    if (sides > 0) {
        saveSides(surface.pixels, surface, left, right, reused, distance, savedPixels);
        if (surface.hasCells()) {
            saveSides(surface.characters, surface, left, right, reused, distance, savedCharacters);
            saveSides(surface.foreground, surface, left, right, reused, distance, savedForeground);
        }
    }
    if (surface.rows.empty()) {
        surface.rows.resize(static_cast<std::size_t>(surface.height));
        std::iota(surface.rows.begin(), surface.rows.end(), 0);
    }
    const auto first = surface.rows.begin() + top, last = surface.rows.begin() + bottom;
    // Each uncovered row is copied from the row that now shows its old content.
    auto restore = [&](int from, int to) {
        if (surface.deferredRows != 0) {
            // The runs go along with the pixels under them: the copy shows the same.
            auto& source = surface.deferred[static_cast<std::size_t>(surface.planeRow(from))];
            auto& target = surface.deferred[static_cast<std::size_t>(surface.planeRow(to))];
            surface.deferredRows += (source.list ? 1 : 0) - (target.list ? 1 : 0);
            target = source;
            // Under a run the pixels show nothing: only the columns beside the first are copied.
            int coveredLeft = 0, coveredRight = 0;
            if (source.list) {
                const DeferredText& first = *source.list->runs.front().text;
                coveredLeft = std::clamp(first.left, 0, surface.width);
                coveredRight = std::clamp(first.right, coveredLeft, surface.width);
            }
            std::uint32_t* const plane = surface.pixels.data();
            const std::size_t fromRow =
                static_cast<std::size_t>(surface.planeRow(from)) * surface.width;
            const std::size_t toRow =
                static_cast<std::size_t>(surface.planeRow(to)) * surface.width;
            std::copy_n(plane + fromRow, coveredLeft, plane + toRow);
            std::copy(plane + fromRow + coveredRight, plane + fromRow + surface.width,
                      plane + toRow + coveredRight);
        } else {
            copyRow(surface.pixels, surface, from, to);
        }
        if (surface.hasCells()) {
            copyRow(surface.characters, surface, from, to);
            copyRow(surface.foreground, surface, from, to);
        }
    };
    // Rotating the band's entries: a copy of the few that wrap round, a move of the rest.
    auto rotate = [](std::vector<int>::iterator begin, std::vector<int>::iterator middle,
                     std::vector<int>::iterator end) {
        if (middle - begin <= end - middle) {
            const std::vector<int> wrapped(begin, middle);
            std::copy(middle, end, begin);
            std::copy(wrapped.begin(), wrapped.end(), end - wrapped.size());
        } else {
            const std::vector<int> wrapped(middle, end);
            std::copy_backward(begin, middle, end);
            std::copy(wrapped.begin(), wrapped.end(), begin);
        }
    };
    if (dy < 0) {
        rotate(first, first + distance, last);
        for (int y = bottom - distance; y < bottom; ++y) restore(y - distance, y);
    } else {
        rotate(first, last - distance, last);
        for (int y = top; y < top + distance; ++y) restore(y + distance, y);
    }
    if (sides > 0) {
        putSidesBack(surface.pixels, surface, left, right, top, bottom, dy, savedPixels);
        if (surface.hasCells()) {
            putSidesBack(surface.characters, surface, left, right, top, bottom, dy,
                         savedCharacters);
            putSidesBack(surface.foreground, surface, left, right, top, bottom, dy,
                         savedForeground);
        }
    }
    return true;
}

// Objects dropped and kept for the next request. Never destroyed, so a
// surface released at exit still has somewhere to put its runs.
template <typename T>
std::vector<T*>& spares() {
    static auto* kept = new std::vector<T*>;
    return *kept;
}

constexpr std::size_t SPARES_KEPT = 4096;

template <typename T>
std::unique_ptr<T> takeSpare() {
    auto& kept = spares<T>();
    if (kept.empty()) return std::make_unique<T>();
    std::unique_ptr<T> spare(kept.back());
    kept.pop_back();
    return spare;
}

template <typename T>
void keepSpare(T* dropped) {
    auto& kept = spares<T>();
    if (kept.size() < SPARES_KEPT) {
        kept.push_back(dropped);
    } else {
        delete dropped;
    }
}

}  // namespace

std::unique_ptr<DeferredText> DeferredText::make() { return takeSpare<DeferredText>(); }

void DeferredText::recycle(DeferredText* run) {
    run->glyphs.reset();
    run->text.clear();
    run->uses = 0;
    keepSpare(run);
}

std::unique_ptr<DeferredList> DeferredList::make() { return takeSpare<DeferredList>(); }

void DeferredList::recycle(DeferredList* list) {
    list->runs.clear();
    list->uses = 0;
    keepSpare(list);
}

bool cellSurfaces() { return newSurfacesHaveCells; }
void setCellSurfaces(bool on) { newSurfacesHaveCells = on; }
bool deferredText() { return deferring; }
void setDeferredText(bool on) { deferring = on; }

void Surface::drawDeferred(int plane) const {
    if (static_cast<std::size_t>(plane) >= deferred.size()) return;
    RowRuns& recorded = deferred[static_cast<std::size_t>(plane)];
    if (!recorded.list) return;
    std::uint32_t* line = pixels.data() + static_cast<std::size_t>(plane) * width;
    for (const DeferredRow& row : recorded.list->runs)
        drawTextRow(line, *row.text, row.glyphRow + recorded.offset);
    recorded = RowRuns{};
    --deferredRows;
}

void Surface::flush(int top, int bottom) const {
    if (deferredRows == 0) return;
    for (int y = std::max(top, 0); y < std::min(bottom, height); ++y) drawDeferred(planeRow(y));
}

namespace {

Counted<DeferredList> listOf(const SharedRun& text, int glyphRow) {
    auto list = DeferredList::make();
    list->runs.push_back(DeferredRow{text, glyphRow});
    return Counted<DeferredList>(std::move(list));
}

bool within(const DeferredRow& row, int left, int right) {
    return row.text->left >= left && row.text->right <= right;
}

// What a write over the columns [left, right) of a row makes of its runs:
// one it covers in part must be drawn first; the ones it covers whole can go.
enum class WriteOver { NoRun, SomeRuns, AllRuns, PartOfARun };

WriteOver writeOver(const std::vector<DeferredRow>& runs, int left, int right) {
    std::size_t covered = 0;
    for (const DeferredRow& row : runs) {
        if (within(row, left, right))
            ++covered;
        else if (row.text->left < right && row.text->right > left)
            return WriteOver::PartOfARun;
    }
    return covered == 0             ? WriteOver::NoRun
           : covered == runs.size() ? WriteOver::AllRuns
                                    : WriteOver::SomeRuns;
}

}  // namespace

void Surface::ownRuns(int plane) const {
    RowRuns& recorded = deferred[static_cast<std::size_t>(plane)];
    if (recorded.list.uses() == 1 && recorded.offset == 0) return;
    auto own = DeferredList::make();
    own->runs = recorded.list->runs;
    for (DeferredRow& row : own->runs) row.glyphRow += recorded.offset;
    recorded = RowRuns{Counted<DeferredList>(std::move(own)), 0};
}

bool Surface::bandShares(int top, int bottom) const {
    const RowRuns& head = runsOf(top);
    if (!head.list) return false;
    for (int y = top + 1; y < bottom; ++y) {
        const RowRuns& row = runsOf(y);
        if (row.list.get() != head.list.get() || row.offset != head.offset + (y - top))
            return false;
    }
    return true;
}

bool Surface::ownBand(int top, int bottom) const {
    if (!bandShares(top, bottom)) return false;
    const RowRuns& head = runsOf(top);
    // Rows elsewhere share it too (a scroll's copy, a copy of the surface): the band gets its own.
    if (head.list.uses() != bottom - top) {
        auto own = DeferredList::make();
        own->runs = head.list->runs;
        const Counted<DeferredList> list(std::move(own));
        const int offset = head.offset;
        for (int y = top; y < bottom; ++y) runsOf(y) = RowRuns{list, offset + (y - top)};
    }
    return true;
}

bool Surface::emptyBand(int top, int bottom) const {
    for (int y = top; y < bottom; ++y)
        if (runsOf(y).list) return false;
    return true;
}

void Surface::shareBand(int top, int bottom) const {
    const RowRuns& head = runsOf(top);
    if (!head.list) return;
    const std::vector<DeferredRow>& runs = head.list->runs;
    for (int y = top + 1; y < bottom; ++y) {
        const RowRuns& row = runsOf(y);
        if (!row.list || row.list->runs.size() != runs.size()) return;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const DeferredRow& theirs = row.list->runs[i];
            if (theirs.text.get() != runs[i].text.get() ||
                theirs.glyphRow + row.offset != runs[i].glyphRow + head.offset + (y - top))
                return;
        }
    }
    for (int y = top + 1; y < bottom; ++y) runsOf(y) = RowRuns{head.list, head.offset + (y - top)};
}

void Surface::defer(int top, int bottom, const SharedRun& text, int firstGlyphRow) {
    if (deferred.size() != static_cast<std::size_t>(height)) {
        flush();
        deferred.assign(static_cast<std::size_t>(height), {});
        deferredRows = 0;
    }
    if (top >= bottom) return;
    auto rowAt = [&](int y) -> RowRuns& { return runsOf(y); };
    const int count = bottom - top;
    // The band as one list: a new one where no row has runs yet, or the one
    // its rows alone share, in order. Otherwise row by row, and shared again
    // where the rows came to hold the same runs.
    const RowRuns& head = rowAt(top);
    if (head.list ? !ownBand(top, bottom) : !emptyBand(top, bottom)) {
        for (int y = top; y < bottom; ++y) deferRow(y, text, firstGlyphRow + (y - top));
        shareBand(top, bottom);
        return;
    }
    auto fresh = [&] {
        const Counted<DeferredList> list = listOf(text, firstGlyphRow);
        for (int y = top; y < bottom; ++y) rowAt(y) = RowRuns{list, y - top};
        deferredRows += count;
    };
    if (!head.list) {
        fresh();
        return;
    }
    std::vector<DeferredRow>& runs = head.list->runs;
    const int glyphRow = firstGlyphRow - head.offset;
    auto inside = [&](const DeferredRow& row) { return within(row, text->left, text->right); };
    // The common case, a row drawn again over the same cells.
    if (runs.size() == 1 && inside(runs.front())) {
        runs.front().text = text;
        runs.front().glyphRow = glyphRow;
        return;
    }
    // Earlier runs inside this one would be drawn over entirely.
    std::erase_if(runs, inside);
    if (runs.size() >= MAX_DEFERRED_PER_ROW) {
        for (int y = top; y < bottom; ++y) drawDeferred(planeRow(y));
        fresh();
        return;
    }
    runs.push_back(DeferredRow{text, glyphRow});
}

void Surface::deferRow(int y, const SharedRun& text, int glyphRow) {
    const int plane = planeRow(y);
    RowRuns& recorded = deferred[static_cast<std::size_t>(plane)];
    if (!recorded.list) {
        recorded = RowRuns{listOf(text, glyphRow), 0};
        ++deferredRows;
        return;
    }
    ownRuns(plane);
    std::vector<DeferredRow>& runs = recorded.list->runs;
    std::erase_if(runs,
                  [&](const DeferredRow& row) { return within(row, text->left, text->right); });
    if (runs.size() >= MAX_DEFERRED_PER_ROW) {
        drawDeferred(plane);
        recorded = RowRuns{listOf(text, glyphRow), 0};
        ++deferredRows;
        return;
    }
    runs.push_back(DeferredRow{text, glyphRow});
}

void Surface::prepareWrites(int top, int bottom, int left, int right) {
    if (deferredRows == 0 || deferred.size() != static_cast<std::size_t>(height) || top >= bottom ||
        !ownBand(top, bottom))
        return;
    std::vector<DeferredRow>& runs = runsOf(top).list->runs;
    switch (writeOver(runs, left, right)) {
        case WriteOver::PartOfARun:
            for (int y = top; y < bottom; ++y) drawDeferred(planeRow(y));
            return;
        case WriteOver::AllRuns:
            for (int y = top; y < bottom; ++y) runsOf(y) = RowRuns{};
            deferredRows -= bottom - top;
            return;
        case WriteOver::SomeRuns:
            std::erase_if(runs, [&](const DeferredRow& row) { return within(row, left, right); });
            return;
        case WriteOver::NoRun:
            return;
    }
}

std::size_t Surface::prepareWrite(int y, int left, int right) {
    const int plane = planeRow(y);
    const std::size_t start = static_cast<std::size_t>(plane) * static_cast<std::size_t>(width);
    if (deferredRows == 0 || static_cast<std::size_t>(plane) >= deferred.size()) return start;
    RowRuns& recorded = deferred[static_cast<std::size_t>(plane)];
    if (!recorded.list) return start;
    switch (writeOver(recorded.list->runs, left, right)) {
        case WriteOver::PartOfARun:
            drawDeferred(plane);
            break;
        case WriteOver::AllRuns:
            recorded = RowRuns{};
            --deferredRows;
            break;
        case WriteOver::SomeRuns:
            // What remains lies beside the write: order between them does not matter.
            ownRuns(plane);
            std::erase_if(recorded.list->runs,
                          [&](const DeferredRow& row) { return within(row, left, right); });
            break;
        case WriteOver::NoRun:
            break;
    }
    return start;
}

void Surface::resize(int newWidth, int newHeight) {
    newWidth = std::max(0, newWidth);
    newHeight = std::max(0, newHeight);
    if (newWidth == width && newHeight == height) return;
    flush();
    deferred.clear();
    deferredRows = 0;
    const bool withCells = cells;
    resizePlane<std::uint32_t>(pixels, *this, newWidth, newHeight, 0);
    if (withCells) {
        resizePlane<std::uint8_t>(characters, *this, newWidth, newHeight, 0);
        resizePlane<std::uint32_t>(foreground, *this, newWidth, newHeight, 0);
    }
    rows.clear();
    width = newWidth;
    height = newHeight;
    touchAll();
}

void Surface::useCells(bool on) {
    flush();
    cells = on;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    characters.assign(on ? count : 0, 0);
    foreground.assign(on ? count : 0, 0);
    touchAll();
}

int Surface::consecutiveRows(int y) const {
    if (rows.empty()) return height - y;
    int count = 1;
    while (y + count < height &&
           rows[static_cast<std::size_t>(y + count)] == rows[static_cast<std::size_t>(y)] + count)
        ++count;
    return count;
}

void Surface::fillRow(int y, int left, int right, std::uint32_t pixel) {
    const std::size_t start = prepareWrite(y, left, right) + static_cast<std::size_t>(left);
    std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(start), right - left, pixel);
    if (hasCells())
        std::fill_n(characters.begin() + static_cast<std::ptrdiff_t>(start), right - left, 0);
}

void Surface::fill(const RECT& area, std::uint32_t pixel) {
    const int left = std::max<int>(area.left, 0), top = std::max<int>(area.top, 0);
    const int right = std::min<int>(area.right, width), bottom = std::min<int>(area.bottom, height);
    if (left >= right || top >= bottom) return;
    prepareWrites(top, bottom, left, right);
    for (int y = top; y < bottom; ++y) fillRow(y, left, right, pixel);
    touch(left, top, right, bottom);
}

void Surface::putCell(int x, int y, unsigned char character, std::uint32_t text,
                      std::uint32_t back) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const std::size_t at = index(x, y);
    pixels[at] = back;
    if (hasCells()) {
        characters[at] = character;
        foreground[at] = text;
    }
    touch(x, y, x + 1, y + 1);
}

void Surface::touch(int left, int top, int right, int bottom) {
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, width);
    bottom = std::min(bottom, height);
    if (left >= right || top >= bottom) return;
    const RECT box{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                   static_cast<std::int16_t>(right), static_cast<std::int16_t>(bottom)};
    if (!hasDirty) {
        dirty = box;
        hasDirty = true;
        return;
    }
    dirty.left = std::min(dirty.left, box.left);
    dirty.top = std::min(dirty.top, box.top);
    dirty.right = std::max(dirty.right, box.right);
    dirty.bottom = std::max(dirty.bottom, box.bottom);
}

RECT Surface::takeDirty() {
    const RECT box = hasDirty ? dirty : RECT{0, 0, 0, 0};
    hasDirty = false;
    dirty = RECT{0, 0, 0, 0};
    return box;
}

void scrollSurface(Surface& surface, const RECT& area, int dx, int dy) {
    const int left = std::max<int>(area.left, 0);
    const int top = std::max<int>(area.top, 0);
    const int right = std::min<int>(area.right, surface.width);
    const int bottom = std::min<int>(area.bottom, surface.height);
    // Source columns and rows whose destination stays inside the area.
    const int fromX = std::max(left, left - dx);
    const int toX = std::min(right, right - dx);
    const int fromY = std::max(top, top - dy);
    const int toY = std::min(bottom, bottom - dy);
    if (fromX >= toX || fromY >= toY) return;
    surface.touch(left, top, right, bottom);
    if (dx == 0 && scrollRows(surface, left, right, top, bottom, dy)) return;
    scrollPlane(surface.pixels, surface, fromX, toX, fromY, toY, dx, dy);
    if (surface.hasCells()) {
        scrollPlane(surface.characters, surface, fromX, toX, fromY, toY, dx, dy);
        scrollPlane(surface.foreground, surface, fromX, toX, fromY, toY, dx, dy);
    }
}

std::int64_t clientPixel(HWND window, int x, int y) {
    const DrawTarget target = clientDrawTarget(window);
    if (!target.surface) return -1;
    RECT client{};
    GetClientRect(window, &client);
    if (x < 0 || y < 0 || x >= client.right || y >= client.bottom) return -1;
    const int sx = target.originX + x;
    const int sy = target.originY + y;
    if (sx < target.clip.left || sx >= target.clip.right || sy < target.clip.top ||
        sy >= target.clip.bottom || sx < 0 || sy < 0 || sx >= target.surface->width ||
        sy >= target.surface->height) {
        return -1;
    }
    return target.surface->at(sx, sy);
}

}  // namespace vexplat
