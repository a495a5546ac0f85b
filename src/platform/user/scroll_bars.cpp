#include "user/scroll_bars.h"

#include <algorithm>

#include "vexplat/user.h"

namespace vexplat::user {
namespace {

constexpr std::uint32_t FACE = 0xC0C0C0;
constexpr std::uint32_t HIGHLIGHT = 0xFFFFFF;
constexpr std::uint32_t SHADOW = 0x808080;
constexpr std::uint32_t FRAME = 0x000000;

// CP437 pictures for the one-cell bars.
constexpr unsigned char CELL_UP = 0x18, CELL_DOWN = 0x19, CELL_RIGHT = 0x1A, CELL_LEFT = 0x1B;
constexpr unsigned char CELL_TRACK = 0xB0, CELL_THUMB = 0xDB;

RECT rectOf(int left, int top, int right, int bottom) {
    return RECT{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                static_cast<std::int16_t>(right), static_cast<std::int16_t>(bottom)};
}

// Draws in a window's outer coordinates, clipped to what of it shows on its surface.
class Painter {
public:
    Painter(Window& window, Surface& surface) : surface_(surface) {
        origin_ = clientOriginOnSurface(window);
        clip_ = rectOf(origin_.x, origin_.y, origin_.x + window.width, origin_.y + window.height);
        for (const Window* current = &window; current->isChild();) {
            auto parent = windowTable().find(current->parent);
            if (!parent) break;
            const POINT parentOrigin = clientOriginOnSurface(*parent);
            clip_ = intersect(clip_, offset(parent->clientRect(), parentOrigin.x, parentOrigin.y));
            current = parent.get();
        }
        clip_ = intersect(clip_, rectOf(0, 0, surface.width(), surface.height()));
    }

    void fill(int left, int top, int right, int bottom, std::uint32_t pixel) {
        const RECT area =
            intersect(offset(rectOf(left, top, right, bottom), origin_.x, origin_.y), clip_);
        if (!isEmpty(area)) surface_.fill(area, pixel);
    }
    void cell(int x, int y, unsigned char character) {
        const int sx = origin_.x + x, sy = origin_.y + y;
        if (sx >= clip_.left && sx < clip_.right && sy >= clip_.top && sy < clip_.bottom)
            surface_.putCell(sx, sy, character, FRAME, FACE);
    }

private:
    Surface& surface_;
    POINT origin_{};
    RECT clip_{};
};

// A raised button: black frame, white top-left edge, grey bottom-right edge.
void drawButton(Painter& paint, const RECT& r) {
    paint.fill(r.left, r.top, r.right, r.bottom, FRAME);
    if (r.right - r.left < 3 || r.bottom - r.top < 3) return;
    paint.fill(r.left + 1, r.top + 1, r.right - 1, r.bottom - 1, SHADOW);
    paint.fill(r.left + 1, r.top + 1, r.right - 2, r.bottom - 2, HIGHLIGHT);
    paint.fill(r.left + 2, r.top + 2, r.right - 2, r.bottom - 2, FACE);
}

enum class Pointing { Up, Down, Left, Right };

// A solid triangle of four rows, its point towards `way`.
void drawArrow(Painter& paint, const RECT& r, Pointing way) {
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    for (int k = 0; k < 4; ++k) {
        switch (way) {
            case Pointing::Up:
                paint.fill(cx - k, cy - 2 + k, cx + k + 1, cy - 1 + k, FRAME);
                break;
            case Pointing::Down:
                paint.fill(cx - k, cy + 1 - k, cx + k + 1, cy + 2 - k, FRAME);
                break;
            case Pointing::Left:
                paint.fill(cx - 2 + k, cy - k, cx - 1 + k, cy + k + 1, FRAME);
                break;
            case Pointing::Right:
                paint.fill(cx + 1 - k, cy - k, cx + 2 - k, cy + k + 1, FRAME);
                break;
        }
    }
}

void drawBar(Window& window, Surface& surface, int which) {
    const RECT r = barRect(window, which);
    if (isEmpty(r)) return;
    const BarLayout layout = layoutBar(window, which);
    const bool vertical = which == SB_VERT;
    // Along-the-bar span [from, to) as a rectangle of the bar.
    auto span = [&](int from, int to) {
        return vertical ? rectOf(r.left, r.top + from, r.right, r.top + to)
                        : rectOf(r.left + from, r.top, r.left + to, r.bottom);
    };
    Painter paint(window, surface);
    if (surface.hasCells()) {
        for (int along = 0; along < layout.length; ++along) {
            unsigned char c = CELL_TRACK;
            const BarPart part = layout.partAt(along);
            if (part == BarPart::LineUp) c = vertical ? CELL_UP : CELL_LEFT;
            if (part == BarPart::LineDown) c = vertical ? CELL_DOWN : CELL_RIGHT;
            if (part == BarPart::Thumb) c = CELL_THUMB;
            const RECT at = span(along, along + 1);
            for (int y = at.top; y < at.bottom; ++y)
                for (int x = at.left; x < at.right; ++x) paint.cell(x, y, c);
        }
        return;
    }
    paint.fill(r.left, r.top, r.right, r.bottom, FRAME);
    const RECT track = span(layout.trackStart(), layout.trackEnd());
    if (vertical) {
        paint.fill(track.left + 1, track.top, track.right - 1, track.bottom, FACE);
    } else {
        paint.fill(track.left, track.top + 1, track.right, track.bottom - 1, FACE);
    }
    const RECT first = span(0, layout.arrow),
               last = span(layout.length - layout.arrow, layout.length);
    drawButton(paint, first);
    drawButton(paint, last);
    drawArrow(paint, first, vertical ? Pointing::Up : Pointing::Left);
    drawArrow(paint, last, vertical ? Pointing::Down : Pointing::Right);
    if (layout.thumbLength > 0)
        drawButton(paint, span(layout.thumbStart, layout.thumbStart + layout.thumbLength));
}

}  // namespace

BarPart BarLayout::partAt(int along) const {
    if (along < 0 || along >= length) return BarPart::None;
    if (along < arrow) return BarPart::LineUp;
    if (along >= length - arrow) return BarPart::LineDown;
    if (thumbLength == 0) return BarPart::None;
    if (along < thumbStart) return BarPart::PageUp;
    if (along >= thumbStart + thumbLength) return BarPart::PageDown;
    return BarPart::Thumb;
}

int BarLayout::positionForThumbAt(const ScrollBar& bar, int start) const {
    const int room = trackEnd() - trackStart() - thumbLength;
    if (room <= 0 || bar.maxPos <= bar.minPos) return bar.minPos;
    const int moved = std::clamp(start - trackStart(), 0, room);
    const long range = static_cast<long>(bar.maxPos) - bar.minPos;
    return static_cast<int>(bar.minPos + (moved * range + room / 2) / room);
}

RECT barRect(const Window& window, int which) {
    const ScrollBar& bar = which == SB_VERT ? window.vertical : window.horizontal;
    if (!bar.shown) return RECT{0, 0, 0, 0};
    const int clientWidth = window.clientWidth(), clientHeight = window.clientHeight();
    const RECT r = which == SB_VERT ? rectOf(clientWidth, 0, window.width, clientHeight)
                                    : rectOf(0, clientHeight, clientWidth, window.height);
    return isEmpty(r) ? RECT{0, 0, 0, 0} : r;
}

BarLayout layoutBar(const Window& window, int which) {
    const RECT r = barRect(window, which);
    BarLayout layout;
    if (isEmpty(r)) return layout;
    const bool vertical = which == SB_VERT;
    const ScrollBar& bar = vertical ? window.vertical : window.horizontal;
    layout.length = vertical ? r.bottom - r.top : r.right - r.left;
    layout.thickness = vertical ? r.right - r.left : r.bottom - r.top;
    const int square = GetSystemMetrics(vertical ? SM_CXVSCROLL : SM_CYHSCROLL);
    layout.arrow = std::min(square, layout.length / 2);
    const int track = layout.trackEnd() - layout.trackStart();
    if (bar.maxPos > bar.minPos && track >= square) {
        layout.thumbLength = square;
        const long room = track - square;
        const long range = static_cast<long>(bar.maxPos) - bar.minPos;
        layout.thumbStart = layout.arrow + static_cast<int>((bar.pos - bar.minPos) * room / range);
    }
    return layout;
}

void drawScrollBars(Window& window) {
    window.barsStale = false;
    if (!shownOnScreen(window) || window.destroying) return;
    Window* top = topLevelOf(window);
    if (!top->surface || (!window.vertical.shown && !window.horizontal.shown)) return;
    Surface& surface = *top->surface;
    drawBar(window, surface, SB_VERT);
    drawBar(window, surface, SB_HORZ);
    if (window.vertical.shown && window.horizontal.shown) {
        Painter paint(window, surface);
        const int x = window.clientWidth(), y = window.clientHeight();
        if (surface.hasCells()) {
            for (int cy = y; cy < window.height; ++cy)
                for (int cx = x; cx < window.width; ++cx) paint.cell(cx, cy, ' ');
        } else {
            paint.fill(x, y, window.width, window.height, FACE);
        }
    }
}

void drawStaleScrollBars() {
    for (HWND handle : windowTable().inCreationOrder()) {
        auto window = windowTable().find(handle);
        if (window && window->barsStale) drawScrollBars(*window);
    }
}

void markChildBarsStale(const Window& window, const RECT& area) {
    for (HWND handle : window.children) {
        auto child = windowTable().find(handle);
        if (!child || !child->visible) continue;
        const RECT inParent =
            rectOf(child->x, child->y, child->x + child->width, child->y + child->height);
        const RECT under = intersect(area, inParent);
        if (isEmpty(under)) continue;
        if (child->vertical.shown || child->horizontal.shown) child->barsStale = true;
        markChildBarsStale(*child, offset(under, -child->x, -child->y));
    }
}

}  // namespace vexplat::user
