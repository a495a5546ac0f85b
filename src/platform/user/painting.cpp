// Update regions, painting and window device contexts.
//
// The update region of a window is kept as the bounding box of everything
// invalidated: painting a little more than needed is harmless, and the
// control repaints whole rows anyway.
#include <cstdlib>

#include "user/scroll_bars.h"
#include "user/ui_state.h"
#include "user/window_table.h"

using namespace vexplat;
using namespace vexplat::user;

namespace {

void validate(Window& window) {
    window.hasUpdate = false;
    window.update = RECT{0, 0, 0, 0};
    window.erase = false;
}

// Removes `area` from the update box where the box stays a box.
void validatePart(Window& window, const RECT& area) {
    if (!window.hasUpdate) return;
    RECT& update = window.update;
    const RECT covered = intersect(area, update);
    if (isEmpty(covered)) return;
    const bool fullWidth = covered.left == update.left && covered.right == update.right;
    const bool fullHeight = covered.top == update.top && covered.bottom == update.bottom;
    if (fullWidth && fullHeight) {
        validate(window);
    } else if (fullWidth && covered.top == update.top) {
        update.top = covered.bottom;
    } else if (fullWidth && covered.bottom == update.bottom) {
        update.bottom = covered.top;
    } else if (fullHeight && covered.left == update.left) {
        update.left = covered.right;
    } else if (fullHeight && covered.right == update.right) {
        update.right = covered.left;
    }
}

void scrollUpdateRegion(Window& window, const RECT& area, int dx, int dy) {
    if (window.hasUpdate) {
        window.update = intersect(offset(window.update, dx, dy), window.clientRect());
        window.hasUpdate = !isEmpty(window.update);
    }
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (std::abs(dx) >= width || std::abs(dy) >= height) {
        invalidateClient(window, &area, true);
        return;
    }
    auto strip = [&](int left, int top, int right, int bottom) {
        const RECT r{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                     static_cast<std::int16_t>(right), static_cast<std::int16_t>(bottom)};
        invalidateClient(window, &r, true);
    };
    if (dx > 0) strip(area.left, area.top, area.left + dx, area.bottom);
    if (dx < 0) strip(area.right + dx, area.top, area.right, area.bottom);
    if (dy > 0) strip(area.left, area.top, area.right, area.top + dy);
    if (dy < 0) strip(area.left, area.bottom + dy, area.right, area.bottom);
}

// Where a window's client area lies on its top-level window's surface, in
// one walk up its parents (a device context is made for every painted line).
struct Placement {
    POINT origin;  // of the client area
    RECT clip;     // the client area as far as every parent shows it
    Window* top;   // whose surface it is
    bool shown;    // it and every parent are visible
};

Placement placementOf(Window& window) {
    if (!window.isChild()) return Placement{{0, 0}, window.clientRect(), &window, window.visible};
    Window* parent = windowTable().peek(window.parent);
    if (!parent) return Placement{{0, 0}, window.clientRect(), &window, false};
    const Placement above = placementOf(*parent);
    const POINT origin{static_cast<std::int16_t>(above.origin.x + window.x),
                       static_cast<std::int16_t>(above.origin.y + window.y)};
    return Placement{origin, intersect(offset(window.clientRect(), origin.x, origin.y), above.clip),
                     above.top, above.shown && window.visible};
}

}  // namespace

namespace vexplat {

DrawTarget clientDrawTarget(HWND handle) {
    DrawTarget target;
    target.window = handle;
    Window* window = windowTable().peek(handle);
    if (!window) return target;
    const Placement placement = placementOf(*window);
    target.originX = placement.origin.x;
    target.originY = placement.origin.y;
    const RECT surfaceArea{0, 0, static_cast<std::int16_t>(placement.top->width),
                           static_cast<std::int16_t>(placement.top->height)};
    target.clip = intersect(placement.clip, surfaceArea);
    if (placement.shown && placement.top->surface) target.surface = placement.top->surface.get();
    return target;
}

}  // namespace vexplat

extern "C" {

void InvalidateRect(HWND window, const RECT* rect, BOOL erase) {
    if (Window* found = windowTable().peek(window)) invalidateClient(*found, rect, erase != 0);
}

void ValidateRect(HWND window, const RECT* rect) {
    Window* found = windowTable().peek(window);
    if (!found) return;
    if (rect == nullptr) {
        validate(*found);
    } else {
        validatePart(*found, *rect);
    }
}

void UpdateWindow(HWND window) {
    Window* found = windowTable().peek(window);
    if (!found || !found->hasUpdate || !shownOnScreen(*found)) return;
    sendTo(window, WM_PAINT, 0, 0);
}

HDC BeginPaint(HWND window, PAINTSTRUCT* ps) {
    Window* found = windowTable().peek(window);
    if (!found || ps == nullptr) return 0;
    const RECT area = found->hasUpdate ? found->update : RECT{0, 0, 0, 0};
    const bool eraseAsked = found->erase;
    validate(*found);
    // The painting is not clipped around children, so their bars may be covered.
    markChildBarsStale(*found, area);
    if (found->barsStale) drawScrollBars(*found);

    // The caret stays out of the picture while it is painted, as on the original system.
    CaretState& caret = uiState().caret;
    if (caret.owner == window && !found->caretHiddenForPaint) {
        ++caret.hideCount;
        found->caretHiddenForPaint = true;
        found->caretSerialForPaint = uiState().caretSerial;
    }

    vexplat::DrawTarget target = vexplat::clientDrawTarget(window);
    target.clip = intersect(target.clip, offset(area, target.originX, target.originY));
    const HDC dc = vexplat::createDeviceContext(target);
    *ps = PAINTSTRUCT{dc, FALSE16, area};
    if (eraseAsked) {
        const LRESULT erased = sendTo(window, WM_ERASEBKGND, dc, 0);
        ps->fErase = erased != 0 ? FALSE16 : TRUE16;
    }
    return dc;
}

void EndPaint(HWND window, const PAINTSTRUCT* ps) {
    if (ps != nullptr && ps->hdc != 0) vexplat::destroyDeviceContext(ps->hdc);
    Window* found = windowTable().peek(window);
    if (!found || !found->caretHiddenForPaint) return;
    found->caretHiddenForPaint = false;
    UiState& state = uiState();
    if (state.caret.owner == window && state.caretSerial == found->caretSerialForPaint &&
        state.caret.hideCount > 0) {
        --state.caret.hideCount;
    }
}

void ScrollWindow(HWND window, std::int16_t dx, std::int16_t dy, const RECT* scroll,
                  const RECT* clip) {
    Window* found = windowTable().peek(window);
    if (!found || (dx == 0 && dy == 0)) return;
    RECT area = found->clientRect();
    if (scroll != nullptr) area = intersect(area, *scroll);
    if (clip != nullptr) area = intersect(area, *clip);
    if (isEmpty(area)) return;

    vexplat::DrawTarget target = vexplat::clientDrawTarget(window);
    if (target.surface != nullptr) {
        const RECT onSurface = intersect(offset(area, target.originX, target.originY), target.clip);
        if (!isEmpty(onSurface)) target.surface->scroll(onSurface, dx, dy);
    }
    scrollUpdateRegion(*found, area, dx, dy);

    CaretState& caret = uiState().caret;
    const bool caretInArea = scroll == nullptr || (caret.x >= area.left && caret.x < area.right &&
                                                   caret.y >= area.top && caret.y < area.bottom);
    if (caret.owner == window && caretInArea) {
        caret.x += dx;
        caret.y += dy;
    }
}

HDC GetDC(HWND window) {
    // Window 0: a device context that measures but draws nowhere.
    if (window == 0) return vexplat::createDeviceContext(vexplat::DrawTarget{});
    if (!windowTable().peek(window)) return 0;
    return vexplat::createDeviceContext(vexplat::clientDrawTarget(window));
}

std::int16_t ReleaseDC(HWND, HDC dc) {
    if (dc == 0) return 0;
    vexplat::destroyDeviceContext(dc);
    return 1;
}

}  // extern "C"
