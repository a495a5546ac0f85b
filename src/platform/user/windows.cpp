// Window classes, creation and destruction, geometry and the standard scroll bars.
#include <algorithm>

#include "user/post_queue.h"
#include "user/scroll_bars.h"
#include "user/ui_state.h"
#include "user/window_table.h"
#include "vexplat/testing.h"

using namespace vexplat;
using namespace vexplat::user;

namespace {

std::int16_t clampToRange(int pos, const ScrollBar& bar) {
    return static_cast<std::int16_t>(std::clamp<int>(pos, bar.minPos, bar.maxPos));
}

void markBarsStale(Window& window) {
    if (window.vertical.shown || window.horizontal.shown) window.barsStale = true;
    for (HWND handle : window.children)
        if (auto child = windowTable().find(handle)) markBarsStale(*child);
}

// Bars changed by a call: drawn now when asked, else with the next paint or frame.
void barsChanged(HWND handle, bool redraw) {
    auto window = windowTable().find(handle);
    if (!window) return;
    window->barsStale = true;
    pictureMayChange();
    if (redraw) drawScrollBars(*window);
}

// Shows or hides; answers whether the window was visible before.
bool changeVisibility(HWND handle, bool show) {
    auto window = windowTable().find(handle);
    if (!window) return false;
    const bool wasVisible = window->visible;
    if (wasVisible == show || window->destroying) return wasVisible;
    sendTo(handle, WM_SHOWWINDOW, show ? 1 : 0, 0);
    window = windowTable().find(handle);
    if (!window || window->visible == show) return wasVisible;
    if (!show) invalidateParentUnder(*window);
    window->visible = show;
    pictureMayChange();
    if (show) {
        // Hidden windows draw nothing, so what a shown window has on its surface is stale.
        invalidateClient(*window, nullptr, true);
        markBarsStale(*window);
        if (!window->isChild()) uiState().lastShownTopLevel = handle;
    }
    return wasVisible;
}

RECT rectAt(int x, int y, int width, int height) {
    return RECT{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                static_cast<std::int16_t>(x + width), static_cast<std::int16_t>(y + height)};
}

bool placeWindow(HWND handle, int x, int y, int width, int height, bool move, bool size,
                 bool repaint) {
    auto window = windowTable().find(handle);
    if (!window || window->destroying) return false;
    width = std::max(0, width);
    height = std::max(0, height);
    const bool moved = move && (x != window->x || y != window->y);
    const bool resized = size && (width != window->width || height != window->height);
    if (!moved && !resized) {
        if (repaint) invalidateClient(*window, nullptr, true);
        return true;
    }
    const int oldClientWidth = window->clientWidth();
    const int oldClientHeight = window->clientHeight();
    const RECT oldPlace = rectAt(window->x, window->y, window->width, window->height);
    if (moved) {
        window->x = x;
        window->y = y;
    }
    if (resized) {
        window->width = width;
        window->height = height;
    }
    pictureMayChange();
    // What a child no longer covers is its parent's to repaint; a child that
    // moved must draw itself afresh at its new place.
    if (moved) {
        invalidateParentArea(*window, oldPlace);
    } else {
        invalidateParentArea(*window, rectAt(oldPlace.left + width, oldPlace.top,
                                             oldPlace.right - oldPlace.left - width,
                                             oldPlace.bottom - oldPlace.top));
        invalidateParentArea(
            *window, rectAt(oldPlace.left, oldPlace.top + height, oldPlace.right - oldPlace.left,
                            oldPlace.bottom - oldPlace.top - height));
    }
    if (repaint || (moved && window->isChild())) invalidateClient(*window, nullptr, true);
    applyGeometry(handle, oldClientWidth, oldClientHeight, resized);
    barsChanged(handle, true);
    return true;
}

}  // namespace

extern "C" {

ATOM RegisterClass(const WNDCLASS* wc) {
    static ATOM nextAtom = 0xC000;
    if (wc == nullptr || wc->lpfnWndProc == nullptr || wc->lpszClassName == nullptr ||
        *wc->lpszClassName == '\0') {
        return 0;
    }
    auto& classes = windowClasses();
    const std::string key = classKey(wc->lpszClassName);
    if (classes.contains(key)) return 0;
    WindowClass entry{*wc, wc->lpszClassName, nextAtom};
    entry.info.lpszClassName = nullptr;  // the caller's text need not outlive the call
    entry.info.lpszMenuName = nullptr;
    nextAtom = nextAtom == 0xFFFF ? 0xC000 : nextAtom + 1;
    const ATOM atom = entry.atom;
    classes.emplace(key, std::move(entry));
    return atom;
}

BOOL UnregisterClass(const char* className, HINSTANCE) {
    return windowClasses().erase(classKey(className)) != 0 ? TRUE16 : FALSE16;
}

HWND CreateWindow(const char* className, const char* title, DWORD style, std::int16_t x,
                  std::int16_t y, std::int16_t width, std::int16_t height, HWND parent, HMENU menu,
                  HINSTANCE instance, void* lpParam) {
    auto found = windowClasses().find(classKey(className));
    if (found == windowClasses().end()) return 0;
    auto parentWindow = windowTable().find(parent);
    if (parent != 0 && (!parentWindow || parentWindow->destroying)) return 0;
    if ((style & WS_CHILD) != 0 && !parentWindow) return 0;

    auto window = std::make_shared<Window>();
    window->proc = found->second.info.lpfnWndProc;
    window->className = found->second.name;
    window->title = title == nullptr ? "" : title;
    window->style = style & ~WS_VISIBLE;
    window->parent = parent;
    window->instance = instance;
    window->menu = menu;
    window->x = x;
    window->y = y;
    window->width = std::max<int>(0, width);
    window->height = std::max<int>(0, height);
    window->userData = reinterpret_cast<std::intptr_t>(lpParam);
    if (!window->isChild()) {
        window->surface = std::make_unique<vexplat::Surface>();
        window->surface->resize(window->width, window->height);
    }
    const HWND handle = windowTable().add(window);
    if (handle == 0) return 0;
    if (window->isChild()) parentWindow->children.push_back(handle);
    postQueue().setLive(handle, true);

    CREATESTRUCT create{lpParam,
                        instance,
                        menu,
                        parent,
                        height,
                        width,
                        y,
                        x,
                        style,
                        title,
                        found->second.name.c_str()};
    const LRESULT answer = sendTo(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create));
    if (!windowTable().find(handle)) return 0;
    if (answer == -1) {
        destroyWindowTree(handle);
        return 0;
    }
    if ((style & WS_VISIBLE) != 0) changeVisibility(handle, true);
    return windowTable().find(handle) ? handle : 0;
}

BOOL DestroyWindow(HWND window) { return destroyWindowTree(window) ? TRUE16 : FALSE16; }

BOOL IsWindow(HWND window) { return windowTable().peek(window) ? TRUE16 : FALSE16; }

BOOL ShowWindow(HWND window, std::int16_t command) {
    return changeVisibility(window, command != SW_HIDE) ? TRUE16 : FALSE16;
}

BOOL IsWindowVisible(HWND window) {
    Window* found = windowTable().peek(window);
    return found && shownOnScreen(*found) ? TRUE16 : FALSE16;
}

BOOL SetWindowPos(HWND window, HWND, std::int16_t x, std::int16_t y, std::int16_t cx,
                  std::int16_t cy, UINT flags) {
    return placeWindow(window, x, y, cx, cy, (flags & SWP_NOMOVE) == 0, (flags & SWP_NOSIZE) == 0,
                       false)
               ? TRUE16
               : FALSE16;
}

BOOL MoveWindow(HWND window, std::int16_t x, std::int16_t y, std::int16_t cx, std::int16_t cy,
                BOOL repaint) {
    return placeWindow(window, x, y, cx, cy, true, true, repaint != 0) ? TRUE16 : FALSE16;
}

void GetWindowRect(HWND window, RECT* rect) {
    if (rect == nullptr) return;
    *rect = RECT{0, 0, 0, 0};
    Window* found = windowTable().peek(window);
    if (!found) return;
    const POINT origin = clientOriginOnScreen(*found);
    *rect = RECT{origin.x, origin.y, static_cast<std::int16_t>(origin.x + found->width),
                 static_cast<std::int16_t>(origin.y + found->height)};
}

void GetClientRect(HWND window, RECT* rect) {
    if (rect == nullptr) return;
    Window* found = windowTable().peek(window);
    *rect = found ? found->clientRect() : RECT{0, 0, 0, 0};
}

HWND GetParent(HWND window) {
    Window* found = windowTable().peek(window);
    return found ? found->parent : 0;
}

HWND GetActiveWindow() {
    UiState& state = uiState();
    if (auto focus = windowTable().find(state.focus)) return topLevelOf(*focus)->handle;
    return windowTable().find(state.lastShownTopLevel) ? state.lastShownTopLevel : 0;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            // A window painted already has nothing left to validate or draw.
            if (auto found = windowTable().find(window);
                found && !found->hasUpdate && !found->erase && !found->barsStale) {
                return 0;
            }
            // Validates; an unanswered WM_PAINT would otherwise come back for ever.
            PAINTSTRUCT ps{};
            BeginPaint(window, &ps);
            EndPaint(window, &ps);
            return 0;
        }
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_SETTEXT:
            if (auto found = windowTable().find(window)) {
                const char* text = reinterpret_cast<const char*>(lParam);
                found->title = text == nullptr ? "" : text;
            }
            return 1;
        default:
            return 0;
    }
}

std::intptr_t GetWindowUserData(HWND window) {
    Window* found = windowTable().peek(window);
    return found ? found->userData : 0;
}

void SetWindowUserData(HWND window, std::intptr_t data) {
    if (Window* found = windowTable().peek(window)) found->userData = data;
}

void SetScrollRange(HWND window, std::int16_t bar, std::int16_t minPos, std::int16_t maxPos,
                    BOOL redraw) {
    auto found = windowTable().find(window);
    if (!found || (bar != SB_HORZ && bar != SB_VERT) || minPos > maxPos) return;
    const int oldClientWidth = found->clientWidth();
    const int oldClientHeight = found->clientHeight();
    ScrollBar& scrollBar = found->bar(bar);
    scrollBar.minPos = minPos;
    scrollBar.maxPos = maxPos;
    scrollBar.pos = clampToRange(scrollBar.pos, scrollBar);
    const bool show = minPos < maxPos;
    if (show == scrollBar.shown) {
        if (show) barsChanged(window, redraw != 0);
        return;
    }
    scrollBar.shown = show;
    applyGeometry(window, oldClientWidth, oldClientHeight, false);
    barsChanged(window, true);
}

std::int16_t SetScrollPos(HWND window, std::int16_t bar, std::int16_t pos, BOOL redraw) {
    auto found = windowTable().find(window);
    if (!found || (bar != SB_HORZ && bar != SB_VERT)) return 0;
    ScrollBar& scrollBar = found->bar(bar);
    const std::int16_t old = scrollBar.pos;
    scrollBar.pos = clampToRange(pos, scrollBar);
    if (scrollBar.pos != old && scrollBar.shown) barsChanged(window, redraw != 0);
    return old;
}

std::int16_t GetScrollPos(HWND window, std::int16_t bar) {
    Window* found = windowTable().peek(window);
    if (!found || (bar != SB_HORZ && bar != SB_VERT)) return 0;
    return found->bar(bar).pos;
}

void GetScrollRange(HWND window, std::int16_t bar, std::int16_t* minPos, std::int16_t* maxPos) {
    Window* found = windowTable().peek(window);
    const bool known = found && (bar == SB_HORZ || bar == SB_VERT);
    if (minPos != nullptr) *minPos = known ? found->bar(bar).minPos : 0;
    if (maxPos != nullptr) *maxPos = known ? found->bar(bar).maxPos : 0;
}

}  // extern "C"

namespace vexplat {

ScrollBarState scrollBarState(HWND window, int bar) {
    Window* found = windowTable().peek(window);
    if (!found || (bar != SB_HORZ && bar != SB_VERT)) return {};
    const ScrollBar& scrollBar = found->bar(bar);
    return ScrollBarState{scrollBar.shown, scrollBar.minPos, scrollBar.maxPos, scrollBar.pos};
}

}  // namespace vexplat

extern "C" {

BOOL EnableWindow(HWND window, BOOL enable) {
    auto found = windowTable().find(window);
    if (!found) return FALSE16;
    const bool wasDisabled = (found->style & WS_DISABLED) != 0;
    if (enable) {
        found->style &= ~WS_DISABLED;
    } else {
        found->style |= WS_DISABLED;
    }
    if (wasDisabled != !enable) invalidateClient(*found, nullptr, true);
    return wasDisabled ? TRUE16 : FALSE16;
}

BOOL IsWindowEnabled(HWND window) {
    auto found = windowTable().find(window);
    return found && (found->style & WS_DISABLED) == 0 ? TRUE16 : FALSE16;
}

void SetWindowText(HWND window, const char* text) {
    SendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

std::int16_t GetWindowText(HWND window, char* buffer, std::int16_t size) {
    if (buffer == nullptr || size <= 0) return 0;
    auto found = windowTable().find(window);
    const std::string text = found ? found->title : std::string();
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size - 1));
    text.copy(buffer, length);
    buffer[length] = '\0';
    return static_cast<std::int16_t>(length);
}
}
