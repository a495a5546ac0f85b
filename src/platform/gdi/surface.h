// Internal seam between windows (user/) and drawing (gdi/).
//
// Every top-level window owns a Surface; a child window draws into its
// top-level window's surface at its own offset. USER builds a DrawTarget for
// GetDC and BeginPaint, GDI turns it into a device context.
#pragma once

#include <cstdint>
#include <vector>

#include "vexplat/types.h"

namespace vexplat {

struct Surface {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows top first

    void resize(int newWidth, int newHeight);  // keeps the overlapping pixels
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct DrawTarget {
    HWND window = 0;
    Surface* surface = nullptr;  // null: nothing is drawn (hidden window)
    int originX = 0;             // client (0, 0) in surface coordinates
    int originY = 0;
    RECT clip{};                 // surface coordinates; drawing stays inside
};

// GDI side: a device context with default attributes for the target.
HDC createDeviceContext(const DrawTarget& target);
void destroyDeviceContext(HDC dc);

// Moves the pixels of `area` (surface coordinates) by dx, dy inside `area`.
void scrollSurface(Surface& surface, const RECT& area, int dx, int dy);

// USER side: the draw target of a window's client area, for GetDC.
DrawTarget clientDrawTarget(HWND window);

}  // namespace vexplat
