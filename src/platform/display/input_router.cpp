// A click on a standard scroll bar is tracked here until the button comes
// up: arrows and the track repeat while held, the thumb follows the mouse
// with SB_THUMBTRACK and lands with SB_THUMBPOSITION, and SB_ENDSCROLL
// closes every click. Meanwhile the window sees no mouse messages.
#include "display/input_router.h"

#include <optional>

#include "user/clock.h"
#include "user/input.h"
#include "user/scroll_bars.h"
#include "user/ui_state.h"
#include "user/window_table.h"
#include "vexplat/user.h"

namespace vexplat::display {
namespace {

using user::BarPart;

constexpr user::Millis FIRST_REPEAT_MS = 400;
constexpr user::Millis REPEAT_MS = 100;

struct BarClick {
    HWND window = 0;
    int bar = SB_VERT;
    BarPart part = BarPart::None;
    int grabOffset = 0;  // from the thumb's start to the mouse, along the bar
    int thumbPosition = 0;
    int along = 0;  // the mouse, along the bar
    user::Millis nextRepeat = 0;
};

std::optional<BarClick> click;
POINT lastMove{-32768, -32768};

RECT outerOnSurface(const user::Window& window) {
    const POINT origin = user::clientOriginOnSurface(window);
    return RECT{origin.x, origin.y, static_cast<std::int16_t>(origin.x + window.width),
                static_cast<std::int16_t>(origin.y + window.height)};
}

bool contains(const RECT& r, int x, int y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

HWND deepestAt(const user::Window& window, int x, int y) {
    const POINT origin = user::clientOriginOnSurface(window);
    if (!contains(user::offset(window.clientRect(), origin.x, origin.y), x, y))
        return window.handle;
    // Later children lie over earlier ones.
    for (auto it = window.children.rbegin(); it != window.children.rend(); ++it) {
        auto child = user::windowTable().find(*it);
        if (!child || !child->visible || child->destroying) continue;
        if (contains(outerOnSurface(*child), x, y)) return deepestAt(*child, x, y);
    }
    return window.handle;
}

UINT scrollMessage(int bar) { return bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL; }

void postScroll(const BarClick& c, WPARAM code, int position = 0) {
    user::postInputMessage(
        c.window, scrollMessage(c.bar), code,
        static_cast<LPARAM>(MAKELONG(static_cast<WORD>(static_cast<std::int16_t>(position)), 0)));
}

std::optional<WPARAM> codeOf(BarPart part) {
    switch (part) {
        case BarPart::LineUp:
            return SB_LINEUP;
        case BarPart::LineDown:
            return SB_LINEDOWN;
        case BarPart::PageUp:
            return SB_PAGEUP;
        case BarPart::PageDown:
            return SB_PAGEDOWN;
        default:
            return std::nullopt;
    }
}

// The bar of `window` under a surface point, and how far along it the point is.
std::optional<std::pair<int, int>> barAt(const user::Window& window, int x, int y) {
    const POINT origin = user::clientOriginOnSurface(window);
    for (int bar : {SB_VERT, SB_HORZ}) {
        const RECT r = user::barRect(window, bar);
        if (user::isEmpty(r) || !contains(user::offset(r, origin.x, origin.y), x, y)) continue;
        const int along = bar == SB_VERT ? y - origin.y - r.top : x - origin.x - r.left;
        return std::pair{bar, along};
    }
    return std::nullopt;
}

int alongOf(const user::Window& window, int bar, int x, int y) {
    const POINT origin = user::clientOriginOnSurface(window);
    const RECT r = user::barRect(window, bar);
    return bar == SB_VERT ? y - origin.y - r.top : x - origin.x - r.left;
}

void startBarClick(user::Window& window, int bar, int along) {
    const user::BarLayout layout = user::layoutBar(window, bar);
    BarClick c{window.handle, bar, layout.partAt(along), 0, window.bar(bar).pos, along, 0};
    if (c.part == BarPart::None) return;
    if (c.part == BarPart::Thumb) {
        c.grabOffset = along - layout.thumbStart;
        postScroll(c, SB_THUMBTRACK, c.thumbPosition);
    } else {
        postScroll(c, *codeOf(c.part));
        c.nextRepeat = user::realNow() + FIRST_REPEAT_MS;
    }
    click = c;
}

void trackBarClick(int x, int y) {
    auto window = user::windowTable().find(click->window);
    if (!window) {
        click.reset();
        return;
    }
    click->along = alongOf(*window, click->bar, x, y);
    if (click->part != BarPart::Thumb) return;
    const user::BarLayout layout = user::layoutBar(*window, click->bar);
    const int position =
        layout.positionForThumbAt(window->bar(click->bar), click->along - click->grabOffset);
    if (position == click->thumbPosition) return;
    click->thumbPosition = position;
    postScroll(*click, SB_THUMBTRACK, position);
}

void endBarClick() {
    if (click->part == BarPart::Thumb) postScroll(*click, SB_THUMBPOSITION, click->thumbPosition);
    postScroll(*click, SB_ENDSCROLL);
    click.reset();
}

HWND keyTarget(HWND topLevel) {
    const HWND focus = user::uiState().focus;
    return user::windowTable().find(focus) ? focus : topLevel;
}

}  // namespace

HWND windowAt(HWND topLevel, int x, int y) {
    auto top = user::windowTable().find(topLevel);
    if (!top || !contains(RECT{0, 0, static_cast<std::int16_t>(top->width),
                               static_cast<std::int16_t>(top->height)},
                          x, y)) {
        return 0;
    }
    return deepestAt(*top, x, y);
}

void routeMouse(HWND topLevel, MouseAction action, int x, int y, bool shift, bool buttonHeld) {
    if (click) {
        trackBarClick(x, y);
        if (click && action == MouseAction::Up) endBarClick();
        return;
    }
    const WPARAM keys = (shift ? MK_SHIFT : 0) | (buttonHeld ? MK_LBUTTON : 0);
    HWND target = windowAt(topLevel, x, y);
    if (action == MouseAction::Down && target != 0) {
        if (user::uiState().focus != target) SetFocus(target);
        auto window = user::windowTable().find(target);
        if (!window) return;
        if (auto bar = barAt(*window, x, y); bar && user::uiState().capture == 0) {
            startBarClick(*window, bar->first, bar->second);
            return;
        }
    }
    if (target == 0) target = topLevel;
    if (action == MouseAction::Move) {
        if (lastMove.x == x && lastMove.y == y) return;
        lastMove = POINT{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
    }
    auto window = user::windowTable().find(target);
    if (!window) return;
    const POINT origin = user::clientOriginOnSurface(*window);
    const UINT message = action == MouseAction::Down ? WM_LBUTTONDOWN
                         : action == MouseAction::Up ? WM_LBUTTONUP
                                                     : WM_MOUSEMOVE;
    user::postMouseMessage(target, message, keys, x - origin.x, y - origin.y);
}

namespace {

void routeAt(HWND topLevel, UINT message, WPARAM wParam, int x, int y) {
    HWND target = windowAt(topLevel, x, y);
    if (target == 0) target = topLevel;
    auto window = user::windowTable().find(target);
    if (!window) return;
    const POINT origin = user::clientOriginOnSurface(*window);
    user::postMouseMessage(target, message, wParam, x - origin.x, y - origin.y);
}

}  // namespace

void routeMiddleButton(HWND topLevel, bool down, int x, int y) {
    if (click) return;
    routeAt(topLevel, down ? WM_MBUTTONDOWN : WM_MBUTTONUP, down ? MK_MBUTTON : 0, x, y);
}

void routeWheel(HWND topLevel, int x, int y, int delta) {
    if (click || delta == 0) return;
    routeAt(topLevel, WM_MOUSEWHEEL, static_cast<WPARAM>(static_cast<std::int16_t>(delta)), x, y);
}

void routeTick() {
    if (!click || click->part == BarPart::Thumb) return;
    const user::Millis now = user::realNow();
    if (now < click->nextRepeat) return;
    click->nextRepeat = now + REPEAT_MS;
    auto window = user::windowTable().find(click->window);
    if (!window) {
        click.reset();
        return;
    }
    // Repeats only while the mouse stays on the part it pressed (a page
    // click stops once the thumb has come to the mouse).
    const BarPart under = user::layoutBar(*window, click->bar).partAt(click->along);
    if (under == click->part) postScroll(*click, *codeOf(click->part));
}

void routeKeyDown(HWND topLevel, WPARAM virtualKey, char character, LPARAM modifiers) {
    user::postKeyDown(keyTarget(topLevel), virtualKey, character, modifiers);
}

void routeKeyUp(HWND topLevel, WPARAM virtualKey) {
    user::postKeyUp(keyTarget(topLevel), virtualKey);
}

void routeUnicodeCharacter(HWND topLevel, char32_t character) {
    user::postInputMessage(keyTarget(topLevel), WM_UNICHAR, 0, static_cast<LPARAM>(character));
}

void resetRouting() {
    click.reset();
    lastMove = POINT{-32768, -32768};
}

}  // namespace vexplat::display
