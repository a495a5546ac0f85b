#include "gdi/surface.h"

#include <algorithm>
#include <array>
#include <bit>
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
constexpr std::size_t MAX_RUNS_PER_ROW = 32;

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

// Glyph row `glyphRow` of a run over the columns [from, to) of its own;
// line[i] is the pixel of column origin + i.
template <typename Run>
void drawTextRow(std::uint32_t* line, int origin, const Run& run, int glyphRow, int from, int to) {
    from = std::max(from, run.left);
    to = std::min(to, run.right);
    if (from >= to) return;
    static RowPatterns patterns;
    const auto& rows = patterns.of(run.fore, run.back);
    const GlyphSet& glyphs = *run.glyphs;
    const std::size_t first = static_cast<std::size_t>((from - run.firstX) / PATTERN_WIDTH);
    const std::size_t end =
        std::min(run.text.size(),
                 static_cast<std::size_t>((to - run.firstX + PATTERN_WIDTH - 1) / PATTERN_WIDTH));
    for (std::size_t i = first; i < end; ++i) {
        const std::uint32_t bits =
            glyphs.row(static_cast<unsigned char>(run.text[i]), glyphRow) >> 24;
        const int cellLeft = run.firstX + static_cast<int>(i) * PATTERN_WIDTH;
        const auto& pattern = rows[bits];
        if (cellLeft >= from && cellLeft + PATTERN_WIDTH <= to) {
            std::memcpy(line + (cellLeft - origin), pattern.data(), sizeof(RowPatterns::Row));
            continue;
        }
        const int left = std::max(from, cellLeft) - cellLeft;
        const int right = std::min(to, cellLeft + PATTERN_WIDTH) - cellLeft;
        std::copy(pattern.begin() + left, pattern.begin() + right,
                  line + (cellLeft + left - origin));
    }
}

}  // namespace

bool cellSurfaces() { return newSurfacesHaveCells; }
void setCellSurfaces(bool on) { newSurfacesHaveCells = on; }
bool deferredText() { return deferring; }
void setDeferredText(bool on) { deferring = on; }

// ---- PixelPlanes

template <typename Fn>
void PixelPlanes::eachPlane(Fn&& fn) {
    fn(pixels_, savedPixels_);
    if (hasCells()) {
        fn(characters_, savedCharacters_);
        fn(foreground_, savedForeground_);
    }
}

void PixelPlanes::resize(int width, int height) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const int keepWidth = std::min(width_, width);
    const int keepHeight = std::min(height_, height);
    const bool whole = pixels_.size() >= static_cast<std::size_t>(width_) * height_;
    auto resized = [&](auto& plane) {
        std::remove_reference_t<decltype(plane)> out(count);
        if (whole && plane.size() == pixels_.size()) {
            for (int y = 0; y < keepHeight; ++y)
                std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(start(y)), keepWidth,
                            out.begin() + static_cast<std::ptrdiff_t>(y) * width);
        }
        return out;
    };
    auto characters = withCells_ ? resized(characters_) : std::vector<std::uint8_t>{};
    auto foreground = withCells_ ? resized(foreground_) : std::vector<std::uint32_t>{};
    pixels_ = resized(pixels_);
    characters_ = std::move(characters);
    foreground_ = std::move(foreground);
    rows_.clear();
    width_ = width;
    height_ = height;
}

void PixelPlanes::assign(int width, int height, std::vector<std::uint32_t> pixels) {
    width_ = width;
    height_ = height;
    pixels_ = std::move(pixels);
    pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    characters_.clear();
    foreground_.clear();
    rows_.clear();
}

void PixelPlanes::useCells(bool on) {
    withCells_ = on;
    characters_.assign(on ? pixels_.size() : 0, 0);
    foreground_.assign(on ? pixels_.size() : 0, 0);
}

void PixelPlanes::fillRow(int y, int left, int right, std::uint32_t pixel) {
    const auto at = static_cast<std::ptrdiff_t>(start(y) + static_cast<std::size_t>(left));
    std::fill_n(pixels_.begin() + at, right - left, pixel);
    if (hasCells()) std::fill_n(characters_.begin() + at, right - left, 0);
}

int PixelPlanes::consecutiveRows(int y) const {
    if (rows_.empty()) return height_ - y;
    int count = 1;
    while (y + count < height_ &&
           rows_[static_cast<std::size_t>(y + count)] == rows_[static_cast<std::size_t>(y)] + count)
        ++count;
    return count;
}

void PixelPlanes::planeRows(int top, int bottom, std::vector<int>& out) const {
    out.resize(static_cast<std::size_t>(bottom - top));
    if (rows_.empty())
        std::iota(out.begin(), out.end(), top);
    else
        std::copy(rows_.begin() + top, rows_.begin() + bottom, out.begin());
}

void PixelPlanes::move(int fromX, int toX, int fromY, int toY, int dx, int dy) {
    eachPlane([&](auto& plane, auto&) {
        const auto bytes = static_cast<std::size_t>(toX - fromX) * sizeof(plane[0]);
        auto at = [&](int x, int y) { return plane.data() + start(y) + x; };
        // Rows are walked against the motion, so each is read before it is overwritten.
        if (dy > 0) {
            for (int y = toY - 1; y >= fromY; --y)
                std::memmove(at(fromX + dx, y + dy), at(fromX, y), bytes);
        } else {
            for (int y = fromY; y < toY; ++y)
                std::memmove(at(fromX + dx, y + dy), at(fromX, y), bytes);
        }
    });
}

void PixelPlanes::saveSides(int left, int right, int top, int count) {
    eachPlane([&](auto& plane, auto& saved) {
        saved.clear();
        for (int y = top; y < top + count; ++y) {
            const auto line = plane.begin() + static_cast<std::ptrdiff_t>(start(y));
            saved.insert(saved.end(), line, line + left);
            saved.insert(saved.end(), line + right, line + width_);
        }
    });
}

void PixelPlanes::rotateRows(int top, int bottom, int dy) {
    if (rows_.empty()) {
        rows_.resize(static_cast<std::size_t>(height_));
        std::iota(rows_.begin(), rows_.end(), 0);
    }
    const int distance = std::abs(dy);
    const auto begin = rows_.begin() + top, end = rows_.begin() + bottom;
    // A copy of the few entries that wrap round, a move of the rest.
    if (dy < 0) {
        wrapped_.assign(begin, begin + distance);
        std::copy(begin + distance, end, begin);
        std::copy(wrapped_.begin(), wrapped_.end(), end - distance);
    } else {
        wrapped_.assign(end - distance, end);
        std::copy_backward(begin, end - distance, end);
        std::copy(wrapped_.begin(), wrapped_.end(), begin);
    }
}

void PixelPlanes::copyRow(int from, int to, int skipLeft, int skipRight) {
    if (skipLeft == 0 && skipRight == width_ && !hasCells()) return;
    const std::size_t source = start(from), target = start(to);
    std::copy_n(pixels_.begin() + static_cast<std::ptrdiff_t>(source), skipLeft,
                pixels_.begin() + static_cast<std::ptrdiff_t>(target));
    std::copy(pixels_.begin() + static_cast<std::ptrdiff_t>(source + skipRight),
              pixels_.begin() + static_cast<std::ptrdiff_t>(source + width_),
              pixels_.begin() + static_cast<std::ptrdiff_t>(target + skipRight));
    if (hasCells()) {
        std::memcpy(characters_.data() + target, characters_.data() + source, width_);
        std::memcpy(foreground_.data() + target, foreground_.data() + source,
                    static_cast<std::size_t>(width_) * sizeof(std::uint32_t));
    }
}

// Each row's old columns now stand `dy` rows away, except those of the rows
// whose lines were reused for the uncovered strip, which saveSides kept; the
// strip itself was copied whole from the rows that show its old content, so
// its columns are right. One pass, in the order that reads every row before
// it is written.
void PixelPlanes::putSidesBack(int left, int right, int top, int bottom, int dy) {
    const int distance = std::abs(dy);
    const std::size_t width = static_cast<std::size_t>(width_);
    const std::size_t rightSide = width - static_cast<std::size_t>(right);
    eachPlane([&](auto& plane, const auto& saved) {
        auto line = [&](int y) { return plane.data() + start(y); };
        auto copySides = [&](const auto* from, auto* to) {
            std::copy_n(from, left, to);
            std::copy_n(from + right, rightSide, to + right);
        };
        auto fromSaved = [&](int index, auto* to) {
            const auto* from = saved.data() + static_cast<std::size_t>(index) *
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
    });
}

// ---- RunRecorder

void RunRecorder::reset(int planeRows) {
    rows_.assign(static_cast<std::size_t>(planeRows), {});
    kept_.clear();
    unusedRuns_.clear();
    lists_.clear();
    unusedLists_.clear();
    recordedRows_ = 0;
}

std::uint32_t RunRecorder::keep(const TextRun& run) {
    std::uint32_t number;
    if (unusedRuns_.empty()) {
        number = static_cast<std::uint32_t>(kept_.size());
        kept_.emplace_back();
    } else {
        number = unusedRuns_.back();
        unusedRuns_.pop_back();
    }
    Kept& kept = kept_[number];
    if (kept.glyphs != run.glyphs) kept.glyphs = run.glyphs;
    kept.fore = run.fore;
    kept.back = run.back;
    kept.firstX = run.firstX;
    kept.left = run.left;
    kept.right = run.right;
    kept.text.assign(run.text);
    kept.uses = 0;
    return number;
}

std::uint32_t RunRecorder::newList() {
    if (unusedLists_.empty()) {
        lists_.emplace_back();
        return static_cast<std::uint32_t>(lists_.size() - 1);
    }
    const std::uint32_t number = unusedLists_.back();
    unusedLists_.pop_back();
    return number;
}

void RunRecorder::release(int plane) {
    RowRuns& recorded = row(plane);
    if (recorded.list == NO_LIST) return;
    List& list = lists_[recorded.list];
    if (--list.rows == 0) {
        for (const Entry& entry : list.entries) drop(entry);
        list.entries.clear();
        unusedLists_.push_back(recorded.list);
    }
    recorded = RowRuns{};
    --recordedRows_;
}

void RunRecorder::own(int plane) {
    const std::uint32_t shared = row(plane).list;
    if (lists_[shared].rows == 1) return;
    // Storage of the new list may move the others: look them up again after.
    const std::uint32_t number = newList();
    List& list = lists_[number];
    List& from = lists_[shared];
    list.entries = from.entries;
    list.rows = 1;
    --from.rows;
    for (const Entry& entry : list.entries) ++kept_[entry.run].uses;
    row(plane).list = number;
}

bool RunRecorder::add(List& list, std::uint32_t run, int glyphRow) {
    Kept& added = kept_[run];
    const Entry entry{run, glyphRow, added.left, added.right};
    // The common case, a row drawn again over the same cells.
    if (list.entries.size() == 1 && within(list.entries.front(), added.left, added.right)) {
        ++added.uses;
        drop(list.entries.front());
        list.entries.front() = entry;
        return true;
    }
    // Earlier runs inside this one would be drawn over entirely.
    std::erase_if(list.entries, [&](const Entry& earlier) {
        if (!within(earlier, entry.left, entry.right)) return false;
        drop(earlier);
        return true;
    });
    if (list.entries.size() >= MAX_RUNS_PER_ROW) return false;
    ++kept_[run].uses;
    list.entries.push_back(entry);
    return true;
}

bool RunRecorder::record(int plane, std::uint32_t run, int glyphRow) {
    if (row(plane).list == NO_LIST) {
        const std::uint32_t number = newList();
        List& list = lists_[number];
        list.rows = 1;
        list.entries.push_back(Entry{run, glyphRow, kept_[run].left, kept_[run].right});
        ++kept_[run].uses;
        row(plane) = RowRuns{number, 0};
        ++recordedRows_;
        return true;
    }
    own(plane);
    const RowRuns& recorded = row(plane);
    return add(lists_[recorded.list], run, glyphRow - recorded.offset);
}

bool RunRecorder::recordBand(std::span<const int> band, std::uint32_t run, int firstGlyphRow) {
    const int count = static_cast<int>(band.size());
    const RowRuns head = row(band.front());
    if (head.list == NO_LIST) {
        for (const int plane : band)
            if (row(plane).list != NO_LIST) return false;
        const std::uint32_t number = newList();
        List& list = lists_[number];
        list.rows = count;
        list.entries.push_back(Entry{run, firstGlyphRow, kept_[run].left, kept_[run].right});
        ++kept_[run].uses;
        for (int i = 0; i < count; ++i) row(band[static_cast<std::size_t>(i)]) = RowRuns{number, i};
        recordedRows_ += count;
        return true;
    }
    for (int i = 1; i < count; ++i) {
        const RowRuns& recorded = row(band[static_cast<std::size_t>(i)]);
        if (recorded.list != head.list || recorded.offset != head.offset + i) return false;
    }
    std::uint32_t number = head.list;
    if (lists_[number].rows != count) {
        // Rows elsewhere hold it too (a scroll's copy, part of a band): the band gets its own.
        number = newList();
        List& list = lists_[number];
        List& from = lists_[head.list];
        list.entries = from.entries;
        list.rows = count;
        from.rows -= count;
        for (const Entry& entry : list.entries) ++kept_[entry.run].uses;
        for (const int plane : band) row(plane).list = number;
    }
    return add(lists_[number], run, firstGlyphRow - head.offset);
}

void RunRecorder::shareBand(std::span<const int> band) {
    const RowRuns head = row(band.front());
    if (head.list == NO_LIST) return;
    const std::vector<Entry>& entries = lists_[head.list].entries;
    for (std::size_t i = 1; i < band.size(); ++i) {
        const RowRuns& recorded = row(band[i]);
        if (recorded.list == NO_LIST) return;
        if (recorded.list == head.list) {
            if (recorded.offset != head.offset + static_cast<int>(i)) return;
            continue;
        }
        const std::vector<Entry>& theirs = lists_[recorded.list].entries;
        if (theirs.size() != entries.size()) return;
        for (std::size_t at = 0; at < entries.size(); ++at)
            if (theirs[at].run != entries[at].run ||
                theirs[at].glyphRow + recorded.offset !=
                    entries[at].glyphRow + head.offset + static_cast<int>(i))
                return;
    }
    for (std::size_t i = 1; i < band.size(); ++i) {
        if (row(band[i]).list == head.list) continue;
        release(band[i]);
        ++lists_[head.list].rows;
        row(band[i]) = RowRuns{head.list, head.offset + static_cast<int>(i)};
        ++recordedRows_;
    }
}

bool RunRecorder::mustDrawBeforeWrite(int plane, int left, int right) {
    if (row(plane).list == NO_LIST) return false;
    const std::vector<Entry>& entries = lists_[row(plane).list].entries;
    std::size_t covered = 0;
    for (const Entry& entry : entries) {
        if (within(entry, left, right))
            ++covered;
        else if (entry.left < right && entry.right > left)
            return true;
    }
    if (covered == 0) return false;
    if (covered == entries.size()) {
        release(plane);
        return false;
    }
    // What remains lies beside the write: order between them does not matter.
    own(plane);
    std::erase_if(lists_[row(plane).list].entries, [&](const Entry& entry) {
        if (!within(entry, left, right)) return false;
        drop(entry);
        return true;
    });
    return false;
}

void RunRecorder::drawEntry(const Entry& entry, int offset, std::uint32_t* line, int origin,
                            int from, int to) const {
    drawTextRow(line, origin, kept_[entry.run], entry.glyphRow + offset, from, to);
}

void RunRecorder::draw(int plane, std::uint32_t* line) {
    const RowRuns recorded = row(plane);
    if (recorded.list == NO_LIST) return;
    for (const Entry& entry : lists_[recorded.list].entries)
        drawEntry(entry, recorded.offset, line, 0, entry.left, entry.right);
    release(plane);
}

void RunRecorder::compose(int plane, int x, int count, std::uint32_t* out) const {
    const RowRuns& recorded = row(plane);
    if (recorded.list == NO_LIST) return;
    for (const Entry& entry : lists_[recorded.list].entries)
        drawEntry(entry, recorded.offset, out, x, x, x + count);
}

bool RunRecorder::reachesBeyond(int plane, int left, int right) const {
    const RowRuns& recorded = row(plane);
    if (recorded.list == NO_LIST) return false;
    const auto& entries = lists_[recorded.list].entries;
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return !within(entry, left, right); });
}

void RunRecorder::copy(int from, int to, int& coveredLeft, int& coveredRight) {
    const RowRuns source = row(from);
    coveredLeft = coveredRight = 0;
    if (source.list != NO_LIST) {
        // Held first, so that releasing the target cannot let it go.
        ++lists_[source.list].rows;
        const Entry& first = lists_[source.list].entries.front();
        coveredLeft = first.left;
        coveredRight = first.right;
    }
    release(to);
    row(to) = source;
    if (source.list != NO_LIST) ++recordedRows_;
}

// ---- Surface

Surface::Surface() { planes_.useCells(cellSurfaces()); }

Surface Surface::fromPixels(int width, int height, std::vector<std::uint32_t> pixels) {
    Surface surface;
    const bool cells = surface.wantsCells();
    surface.planes_.assign(std::max(0, width), std::max(0, height), std::move(pixels));
    surface.runs_.reset(surface.height());
    if (cells) surface.planes_.useCells(true);
    surface.touchAll();
    return surface;
}

void Surface::resize(int newWidth, int newHeight) {
    newWidth = std::max(0, newWidth);
    newHeight = std::max(0, newHeight);
    if (newWidth == width() && newHeight == height()) return;
    flush();
    planes_.resize(newWidth, newHeight);
    runs_.reset(newHeight);
    touchAll();
}

void Surface::useCells(bool on) {
    flush();
    planes_.useCells(on);
    touchAll();
}

std::uint32_t Surface::at(int x, int y) const {
    std::uint32_t pixel = 0;
    readRow(y, x, 1, &pixel);
    return pixel;
}

void Surface::readRow(int y, int x, int count, std::uint32_t* out) const {
    const int plane = planes_.planeRow(y);
    std::copy_n(planes_.pixelLine(plane) + x, count, out);
    if (!runs_.empty() && runs_.recorded(plane)) runs_.compose(plane, x, count, out);
}

std::vector<std::uint32_t> Surface::picture() const {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width()) * height());
    for (int y = 0; y < height(); ++y)
        readRow(y, 0, width(), pixels.data() + static_cast<std::size_t>(y) * width());
    return pixels;
}

Surface::Cell Surface::cellAt(int x, int y) const {
    const std::size_t at = planes_.start(y) + static_cast<std::size_t>(x);
    return Cell{this->at(x, y), planes_.character(at), planes_.text(at)};
}

int Surface::consecutiveRows(int y) const { return planes_.consecutiveRows(y); }

const std::uint32_t* Surface::drawnRow(int y) {
    drawRuns(y);
    return planes_.pixelLine(planes_.planeRow(y));
}

void Surface::drawRuns(int y) {
    const int plane = planes_.planeRow(y);
    if (!runs_.empty() && runs_.recorded(plane)) runs_.draw(plane, planes_.pixelLine(plane));
}

void Surface::flush(int top, int bottom) {
    if (runs_.empty()) return;
    for (int y = std::max(top, 0); y < std::min(bottom, height()); ++y) drawRuns(y);
}

std::size_t Surface::prepareWrite(int y, int left, int right) {
    const int plane = planes_.planeRow(y);
    if (!runs_.empty() && runs_.mustDrawBeforeWrite(plane, left, right))
        runs_.draw(plane, planes_.pixelLine(plane));
    return planes_.start(y);
}

void Surface::setPixel(int x, int y, std::uint32_t pixel) {
    planes_.setPixel(prepareWrite(y, x, x + 1) + static_cast<std::size_t>(x), pixel);
}

void Surface::setCell(int x, int y, const Cell& cell) {
    const std::size_t at = prepareWrite(y, x, x + 1) + static_cast<std::size_t>(x);
    planes_.setBack(at, cell.pixel);
    if (hasCells()) planes_.setCell(at, cell.character, cell.text);
}

void Surface::writeCell(int x, int y, unsigned char character, std::uint32_t text,
                        std::uint32_t back, bool opaque) {
    const std::size_t at = prepareWrite(y, x, x + 1) + static_cast<std::size_t>(x);
    if (hasCells()) {
        planes_.setCell(at, character, text);
        if (opaque) planes_.setBack(at, back);
    } else if (character != 0 && character != ' ') {
        planes_.setBack(at, text);
    } else if (opaque) {
        planes_.setBack(at, back);
    }
}

void Surface::drawGlyphRow(int x, int y, std::uint32_t bits, std::uint32_t fore) {
    if (bits == 0) return;
    // The glyph writes some pixels only: every run under it shows first.
    drawRuns(y);
    const std::size_t start = planes_.start(y) + static_cast<std::size_t>(x);
    while (bits != 0) {
        const int column = std::countl_zero(bits);
        bits &= ~(0x80000000u >> column);
        planes_.setPixel(start + static_cast<std::size_t>(column), fore);
    }
}

void Surface::fillRows(int left, int top, int right, int bottom, std::uint32_t pixel) {
    for (int y = top; y < bottom; ++y) {
        prepareWrite(y, left, right);
        planes_.fillRow(y, left, right, pixel);
    }
}

void Surface::drawText(const TextRun& run, int top, int bottom, int firstGlyphRow) {
    if (top >= bottom) return;
    if (!deferredText()) {
        for (int y = top; y < bottom; ++y) {
            prepareWrite(y, run.left, run.right);
            drawTextRow(planes_.pixelLine(planes_.planeRow(y)), 0, run, firstGlyphRow + (y - top),
                        run.left, run.right);
        }
        return;
    }
    const std::uint32_t kept = runs_.keep(run);
    planes_.planeRows(top, bottom, band_);
    if (runs_.recordBand(band_, kept, firstGlyphRow)) return;
    for (int y = top; y < bottom; ++y) {
        const int plane = band_[static_cast<std::size_t>(y - top)];
        const int glyphRow = firstGlyphRow + (y - top);
        if (!runs_.record(plane, kept, glyphRow)) {
            runs_.draw(plane, planes_.pixelLine(plane));
            runs_.record(plane, kept, glyphRow);
        }
    }
    runs_.shareBand(band_);
}

void Surface::fill(const RECT& area, std::uint32_t pixel) {
    const int left = std::max<int>(area.left, 0), top = std::max<int>(area.top, 0);
    const int right = std::min<int>(area.right, width());
    const int bottom = std::min<int>(area.bottom, height());
    if (left >= right || top >= bottom) return;
    fillRows(left, top, right, bottom, pixel);
    touch(left, top, right, bottom);
}

void Surface::putCell(int x, int y, unsigned char character, std::uint32_t text,
                      std::uint32_t back) {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return;
    setCell(x, y, Cell{back, character, text});
    touch(x, y, x + 1, y + 1);
}

// A vertical scroll of the rows [top, bottom) of the columns [left, right) by
// turning the row table. The uncovered strip keeps what it showed, as a move
// of the pixels leaves it: only those rows are copied. Columns beside the
// band went along with their rows and are put back. Worth it while that
// copies less than a move would.
bool Surface::scrollByRenumbering(int left, int right, int top, int bottom, int dy) {
    const int distance = std::abs(dy);
    const int sides = width() - (right - left);
    if (distance == 0 || 2 * distance > bottom - top || 2 * sides >= right - left) return false;
    if (sides > 0 && !runs_.empty()) {
        // Runs reaching beside the band are drawn: their pixels there stay where they are.
        for (int y = top; y < bottom; ++y)
            if (runs_.reachesBeyond(planes_.planeRow(y), left, right)) drawRuns(y);
    }
    // The rows whose lines become the uncovered strip lose their side columns to it.
    if (sides > 0) planes_.saveSides(left, right, dy < 0 ? top : bottom - distance, distance);
    planes_.rotateRows(top, bottom, dy);
    // Each uncovered row is copied from the row that now shows its old content;
    // the runs go along with the pixels under them, which show nothing under the first.
    const int strip = dy < 0 ? bottom - distance : top;
    for (int y = strip; y < strip + distance; ++y) {
        const int from = planes_.planeRow(y + dy), to = planes_.planeRow(y);
        int coveredLeft = 0, coveredRight = 0;
        if (!runs_.empty()) runs_.copy(from, to, coveredLeft, coveredRight);
        coveredLeft = std::clamp(coveredLeft, 0, width());
        coveredRight = std::clamp(coveredRight, coveredLeft, width());
        planes_.copyRow(y + dy, y, coveredLeft, coveredRight);
    }
    if (sides > 0) planes_.putSidesBack(left, right, top, bottom, dy);
    return true;
}

void Surface::scroll(const RECT& area, int dx, int dy) {
    const int left = std::max<int>(area.left, 0);
    const int top = std::max<int>(area.top, 0);
    const int right = std::min<int>(area.right, width());
    const int bottom = std::min<int>(area.bottom, height());
    // Source columns and rows whose destination stays inside the area.
    const int fromX = std::max(left, left - dx);
    const int toX = std::min(right, right - dx);
    const int fromY = std::max(top, top - dy);
    const int toY = std::min(bottom, bottom - dy);
    if (fromX >= toX || fromY >= toY) return;
    touch(left, top, right, bottom);
    if (dx == 0 && scrollByRenumbering(left, right, top, bottom, dy)) return;
    flush(top, bottom);
    planes_.move(fromX, toX, fromY, toY, dx, dy);
}

namespace {
void (*firstChangeHook)() = nullptr;
}  // namespace

void Surface::onFirstChange(void (*hook)()) { firstChangeHook = hook; }

void Surface::touch(int left, int top, int right, int bottom) {
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, width());
    bottom = std::min(bottom, height());
    if (left >= right || top >= bottom) return;
    const RECT box{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                   static_cast<std::int16_t>(right), static_cast<std::int16_t>(bottom)};
    if (!hasDirty_) {
        dirty_ = box;
        hasDirty_ = true;
        if (firstChangeHook) firstChangeHook();
        return;
    }
    dirty_.left = std::min(dirty_.left, box.left);
    dirty_.top = std::min(dirty_.top, box.top);
    dirty_.right = std::max(dirty_.right, box.right);
    dirty_.bottom = std::max(dirty_.bottom, box.bottom);
}

RECT Surface::takeDirty() {
    const RECT box = hasDirty_ ? dirty_ : RECT{0, 0, 0, 0};
    hasDirty_ = false;
    dirty_ = RECT{0, 0, 0, 0};
    return box;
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
        sy >= target.clip.bottom || sx < 0 || sy < 0 || sx >= target.surface->width() ||
        sy >= target.surface->height()) {
        return -1;
    }
    return target.surface->at(sx, sy);
}

}  // namespace vexplat
