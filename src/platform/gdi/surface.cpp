#include "gdi/surface.h"

#include <algorithm>
#include <cstring>

#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat {
namespace {

bool newSurfacesHaveCells = false;

template <typename T>
void resizePlane(std::vector<T>& plane, int width, int height, int newWidth, int newHeight,
                 T blank) {
    std::vector<T> resized(static_cast<std::size_t>(newWidth) * newHeight, blank);
    const int keepWidth = std::min(width, newWidth);
    const int keepHeight = std::min(height, newHeight);
    if (plane.size() >= static_cast<std::size_t>(width) * height) {
        for (int y = 0; y < keepHeight; ++y) {
            std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(y) * width, keepWidth,
                        resized.begin() + static_cast<std::ptrdiff_t>(y) * newWidth);
        }
    }
    plane = std::move(resized);
}

template <typename T>
void scrollPlane(std::vector<T>& plane, int width, int fromX, int toX, int fromY, int toY, int dx,
                 int dy) {
    const auto rowBytes = static_cast<std::size_t>(toX - fromX) * sizeof(T);
    auto rowAt = [&](int x, int y) { return plane.data() + static_cast<std::size_t>(y) * width + x; };
    // Walk rows against the motion so a row is read before it is overwritten.
    if (dy > 0) {
        for (int y = toY - 1; y >= fromY; --y)
            std::memmove(rowAt(fromX + dx, y + dy), rowAt(fromX, y), rowBytes);
    } else {
        for (int y = fromY; y < toY; ++y)
            std::memmove(rowAt(fromX + dx, y + dy), rowAt(fromX, y), rowBytes);
    }
}

}  // namespace

bool cellSurfaces() { return newSurfacesHaveCells; }
void setCellSurfaces(bool on) { newSurfacesHaveCells = on; }

void Surface::resize(int newWidth, int newHeight) {
    newWidth = std::max(0, newWidth);
    newHeight = std::max(0, newHeight);
    if (newWidth == width && newHeight == height) return;
    const bool withCells = cells;
    resizePlane<std::uint32_t>(pixels, width, height, newWidth, newHeight, 0);
    if (withCells) {
        resizePlane<std::uint8_t>(characters, width, height, newWidth, newHeight, 0);
        resizePlane<std::uint32_t>(foreground, width, height, newWidth, newHeight, 0);
    }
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
    scrollPlane(surface.pixels, surface.width, fromX, toX, fromY, toY, dx, dy);
    if (surface.hasCells()) {
        scrollPlane(surface.characters, surface.width, fromX, toX, fromY, toY, dx, dy);
        scrollPlane(surface.foreground, surface.width, fromX, toX, fromY, toY, dx, dy);
    }
    surface.touch(left, top, right, bottom);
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
