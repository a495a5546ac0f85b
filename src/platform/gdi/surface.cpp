#include "gdi/surface.h"

#include <algorithm>
#include <cstring>

#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat {

void Surface::resize(int newWidth, int newHeight) {
    newWidth = std::max(0, newWidth);
    newHeight = std::max(0, newHeight);
    if (newWidth == width && newHeight == height) return;
    std::vector<std::uint32_t> resized(static_cast<std::size_t>(newWidth) * newHeight, 0);
    const int keepWidth = std::min(width, newWidth);
    const int keepHeight = std::min(height, newHeight);
    for (int y = 0; y < keepHeight; ++y) {
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(y) * width, keepWidth,
                    resized.begin() + static_cast<std::ptrdiff_t>(y) * newWidth);
    }
    pixels = std::move(resized);
    width = newWidth;
    height = newHeight;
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
    const auto rowBytes = static_cast<std::size_t>(toX - fromX) * sizeof(std::uint32_t);
    auto rowAt = [&](int x, int y) {
        return surface.pixels.data() + static_cast<std::size_t>(y) * surface.width + x;
    };
    // Walk rows against the motion so a row is read before it is overwritten.
    if (dy > 0) {
        for (int y = toY - 1; y >= fromY; --y)
            std::memmove(rowAt(fromX + dx, y + dy), rowAt(fromX, y), rowBytes);
    } else {
        for (int y = fromY; y < toY; ++y)
            std::memmove(rowAt(fromX + dx, y + dy), rowAt(fromX, y), rowBytes);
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
