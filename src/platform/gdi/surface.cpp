#include "gdi/surface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat {
namespace {

bool newSurfacesHaveCells = false;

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

// A vertical scroll of the rows [top, bottom) over the full width by
// renumbering them. The uncovered strip keeps what it showed, as a move of
// the pixels leaves it: only those `distance` rows are copied. Worth it while
// they are fewer than the rows a move would copy.
bool scrollRows(Surface& surface, int top, int bottom, int dy) {
    const int distance = std::abs(dy);
    if (distance == 0 || 2 * distance > bottom - top) return false;
    if (surface.rows.empty()) {
        surface.rows.resize(static_cast<std::size_t>(surface.height));
        std::iota(surface.rows.begin(), surface.rows.end(), 0);
    }
    const auto first = surface.rows.begin() + top, last = surface.rows.begin() + bottom;
    // Each uncovered row is copied from the row that now shows its old content.
    auto restore = [&](int from, int to) {
        copyRow(surface.pixels, surface, from, to);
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
    return true;
}

}  // namespace

bool cellSurfaces() { return newSurfacesHaveCells; }
void setCellSurfaces(bool on) { newSurfacesHaveCells = on; }

void Surface::resize(int newWidth, int newHeight) {
    newWidth = std::max(0, newWidth);
    newHeight = std::max(0, newHeight);
    if (newWidth == width && newHeight == height) return;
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
    cells = on;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    characters.assign(on ? count : 0, 0);
    foreground.assign(on ? count : 0, 0);
    touchAll();
}

int Surface::consecutiveRows(int y) const {
    if (rows.empty()) return height - y;
    int count = 1;
    while (y + count < height && rows[static_cast<std::size_t>(y + count)] == rows[static_cast<std::size_t>(y)] + count)
        ++count;
    return count;
}

void Surface::fillRow(int y, int left, int right, std::uint32_t pixel) {
    const std::size_t start = index(left, y);
    std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(start), right - left, pixel);
    if (hasCells()) std::fill_n(characters.begin() + static_cast<std::ptrdiff_t>(start), right - left, 0);
}

void Surface::fill(const RECT& area, std::uint32_t pixel) {
    const int left = std::max<int>(area.left, 0), top = std::max<int>(area.top, 0);
    const int right = std::min<int>(area.right, width), bottom = std::min<int>(area.bottom, height);
    if (left >= right || top >= bottom) return;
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
    if (dx == 0 && left == 0 && right == surface.width && scrollRows(surface, top, bottom, dy))
        return;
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
