// Windows and window classes.
//
// A window has no border: its outer rectangle is what SetWindowPos sets, and
// its client area is that rectangle less the standard scroll bars shown at
// the right and bottom. Child windows (WS_CHILD) sit in their parent's client
// coordinates and draw into the surface of their top-level window, which
// owns one Surface as large as its outer rectangle.
//
// Handles come from a rotating 16-bit counter that skips live handles, so a
// freed handle returns only after the counter has gone all the way round.
// Windows are held by shared_ptr: code that calls out to a window procedure
// keeps its own reference and looks the handle up again afterwards, because
// the procedure may have destroyed the window.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gdi/surface.h"
#include "vexplat/user.h"

namespace vexplat::user {

struct ScrollBar {
    bool shown = false;
    std::int16_t minPos = 0;
    std::int16_t maxPos = 0;
    std::int16_t pos = 0;
};

struct Window {
    HWND handle = 0;
    WNDPROC proc = nullptr;
    std::string className;
    std::string title;
    DWORD style = 0;
    HWND parent = 0;  // the owner, for a window that is not WS_CHILD
    HINSTANCE instance = 0;
    HMENU menu = 0;
    std::vector<HWND> children;  // WS_CHILD windows only
    int x = 0;                   // in the parent's client area, or on the screen
    int y = 0;
    int width = 0;  // outer size
    int height = 0;
    bool visible = false;
    bool destroying = false;
    std::intptr_t userData = 0;
    ScrollBar horizontal;
    ScrollBar vertical;
    bool hasUpdate = false;
    RECT update{};  // client coordinates, bounding box of every invalidation
    bool erase = false;
    bool barsStale = false;  // the scroll bars need drawing again
    bool caretHiddenForPaint = false;
    std::uint32_t caretSerialForPaint = 0;
    std::unique_ptr<Surface> surface;  // top-level windows only

    bool isChild() const { return (style & WS_CHILD) != 0; }
    int clientWidth() const;
    int clientHeight() const;
    RECT clientRect() const;
    ScrollBar& bar(int which) { return which == SB_VERT ? vertical : horizontal; }
};

class WindowTable {
public:
    std::shared_ptr<Window> find(HWND handle) const {
        return handle == 0 ? nullptr : slots_[handle];
    }
    // For look-ups that send nothing, so the window cannot go while it is used.
    Window* peek(HWND handle) const { return handle == 0 ? nullptr : slots_[handle].get(); }
    // 0 when every handle is in use.
    HWND add(std::shared_ptr<Window> window);
    void remove(HWND handle);
    // Live windows, oldest first; parents are always older than their children.
    const std::vector<HWND>& inCreationOrder() const { return order_; }

private:
    std::array<std::shared_ptr<Window>, 0x10000> slots_{};
    std::vector<HWND> order_;
    std::uint32_t next_ = 1;
};

WindowTable& windowTable();

struct WindowClass {
    WNDCLASS info{};
    std::string name;
    ATOM atom = 0;
};
// Keyed by the lower-cased name: class names ignore case.
std::map<std::string, WindowClass>& windowClasses();
std::string classKey(const char* name);

// Geometry.
bool shownOnScreen(const Window& window);  // it and every parent it sits in are visible
Window* topLevelOf(Window& window);
POINT clientOriginOnScreen(const Window& window);
POINT clientOriginOnSurface(const Window& window);  // in its top-level window's surface
RECT intersect(const RECT& a, const RECT& b);
RECT unite(const RECT& a, const RECT& b);
RECT offset(const RECT& r, int dx, int dy);
bool isEmpty(const RECT& r);

// Adds a client rectangle (null: all of it) to the update region. Children
// under it are invalidated too: a parent's painting is not clipped around them.
void invalidateClient(Window& window, const RECT* area, bool erase);

// A visible child that moves, hides or goes leaves its old place to repaint.
void invalidateParentUnder(const Window& child);
void invalidateParentArea(const Window& child, const RECT& areaInParent);

// Applies a new outer size or scroll-bar set-up: resizes the surface,
// invalidates what was uncovered and sends WM_SIZE when the client size changed.
// May destroy the window (through WM_SIZE).
void applyGeometry(HWND handle, int oldClientWidth, int oldClientHeight, bool sizeChanged);

// Destroys a window and its children (WM_DESTROY to each, parent first).
bool destroyWindowTree(HWND handle);

LRESULT sendTo(HWND handle, UINT message, WPARAM wParam, LPARAM lParam);
// Called when the picture may change otherwise than by drawing on a surface
// (Surface::onFirstChange has those): a window shown, hidden, moved, resized
// or destroyed, scroll bars changed, the caret changed. Null: none.
void onPictureChange(void (*hook)());
void pictureMayChange();

}  // namespace vexplat::user
