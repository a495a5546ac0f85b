#include "user/window_table.h"

#include <algorithm>
#include <cctype>

#include "user/post_queue.h"
#include "user/ui_state.h"

namespace vexplat::user {

int Window::clientWidth() const {
    const int bar = vertical.shown ? GetSystemMetrics(SM_CXVSCROLL) : 0;
    return std::max(0, width - bar);
}

int Window::clientHeight() const {
    const int bar = horizontal.shown ? GetSystemMetrics(SM_CYHSCROLL) : 0;
    return std::max(0, height - bar);
}

RECT Window::clientRect() const {
    return RECT{0, 0, static_cast<std::int16_t>(clientWidth()),
                static_cast<std::int16_t>(clientHeight())};
}

HWND WindowTable::add(std::shared_ptr<Window> window) {
    for (std::uint32_t tried = 0; tried < 0xFFFF; ++tried) {
        const auto handle = static_cast<HWND>(next_);
        next_ = next_ == 0xFFFF ? 1 : next_ + 1;
        if (slots_[handle]) continue;
        window->handle = handle;
        slots_[handle] = std::move(window);
        order_.push_back(handle);
        return handle;
    }
    return 0;
}

void WindowTable::remove(HWND handle) {
    slots_[handle].reset();
    std::erase(order_, handle);
}

namespace {
// Constant-initialized, so that a look-up needs no guard.
constinit WindowTable table;
}  // namespace

WindowTable& windowTable() { return table; }

std::map<std::string, WindowClass>& windowClasses() {
    static std::map<std::string, WindowClass> classes;
    return classes;
}

std::string classKey(const char* name) {
    std::string key = name == nullptr ? "" : name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

bool shownOnScreen(const Window& window) {
    if (!window.visible) return false;
    if (!window.isChild()) return true;
    auto parent = windowTable().peek(window.parent);
    return parent && shownOnScreen(*parent);
}

Window* topLevelOf(Window& window) {
    Window* current = &window;
    while (current->isChild()) {
        auto parent = windowTable().peek(current->parent);
        if (!parent) break;
        current = parent;
    }
    return current;
}

POINT clientOriginOnScreen(const Window& window) {
    POINT origin{static_cast<std::int16_t>(window.x), static_cast<std::int16_t>(window.y)};
    if (!window.isChild()) return origin;
    auto parent = windowTable().peek(window.parent);
    if (!parent) return origin;
    const POINT base = clientOriginOnScreen(*parent);
    return POINT{static_cast<std::int16_t>(base.x + window.x),
                 static_cast<std::int16_t>(base.y + window.y)};
}

POINT clientOriginOnSurface(const Window& window) {
    if (!window.isChild()) return POINT{0, 0};
    auto parent = windowTable().peek(window.parent);
    if (!parent) return POINT{0, 0};
    const POINT base = clientOriginOnSurface(*parent);
    return POINT{static_cast<std::int16_t>(base.x + window.x),
                 static_cast<std::int16_t>(base.y + window.y)};
}

RECT intersect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (isEmpty(r)) return RECT{0, 0, 0, 0};
    return r;
}

RECT unite(const RECT& a, const RECT& b) {
    return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

RECT offset(const RECT& r, int dx, int dy) {
    return RECT{static_cast<std::int16_t>(r.left + dx), static_cast<std::int16_t>(r.top + dy),
                static_cast<std::int16_t>(r.right + dx), static_cast<std::int16_t>(r.bottom + dy)};
}

bool isEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

namespace {

RECT rectInParent(const Window& child) {
    return RECT{static_cast<std::int16_t>(child.x), static_cast<std::int16_t>(child.y),
                static_cast<std::int16_t>(child.x + child.width),
                static_cast<std::int16_t>(child.y + child.height)};
}

}  // namespace

void invalidateClient(Window& window, const RECT* area, bool erase) {
    const RECT client = window.clientRect();
    const RECT added = area == nullptr ? client : intersect(*area, client);
    if (isEmpty(added)) return;
    window.update = window.hasUpdate ? unite(window.update, added) : added;
    window.hasUpdate = true;
    window.erase = window.erase || erase;
    for (HWND handle : window.children) {
        auto child = windowTable().find(handle);
        if (!child || !child->visible) continue;
        const RECT under = intersect(added, rectInParent(*child));
        if (isEmpty(under)) continue;
        const RECT inChild = offset(under, -child->x, -child->y);
        invalidateClient(*child, &inChild, erase);
    }
}

void invalidateParentArea(const Window& child, const RECT& areaInParent) {
    if (!child.isChild() || !child.visible || isEmpty(areaInParent)) return;
    auto parent = windowTable().find(child.parent);
    if (!parent || parent->destroying) return;
    invalidateClient(*parent, &areaInParent, true);
}

void invalidateParentUnder(const Window& child) {
    invalidateParentArea(child, rectInParent(child));
}

void applyGeometry(HWND handle, int oldClientWidth, int oldClientHeight, bool sizeChanged) {
    auto window = windowTable().find(handle);
    if (!window) return;
    if (sizeChanged && window->surface) window->surface->resize(window->width, window->height);
    const int width = window->clientWidth();
    const int height = window->clientHeight();
    if (width > oldClientWidth) {
        const RECT strip{static_cast<std::int16_t>(oldClientWidth), 0,
                         static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)};
        invalidateClient(*window, &strip, true);
    }
    if (height > oldClientHeight) {
        const RECT strip{0, static_cast<std::int16_t>(oldClientHeight),
                         static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)};
        invalidateClient(*window, &strip, true);
    }
    if (sizeChanged || width != oldClientWidth || height != oldClientHeight) {
        sendTo(handle, WM_SIZE, 0,
               static_cast<LPARAM>(MAKELONG(static_cast<WORD>(width), static_cast<WORD>(height))));
    }
}

bool destroyWindowTree(HWND handle) {
    auto window = windowTable().find(handle);
    if (!window) return false;
    // DestroyWindow again from inside WM_DESTROY: the first call finishes the job.
    if (window->destroying) return true;
    window->destroying = true;
    invalidateParentUnder(*window);
    sendTo(handle, WM_DESTROY, 0, 0);
    const std::vector<HWND> children = window->children;
    for (HWND child : children) destroyWindowTree(child);
    // Windows it owns (popups and dialogs made with it as their parent) go with it.
    std::vector<HWND> owned;
    for (HWND other : windowTable().inCreationOrder()) {
        auto candidate = windowTable().find(other);
        if (candidate && !candidate->isChild() && candidate->parent == handle)
            owned.push_back(other);
    }
    for (HWND other : owned) destroyWindowTree(other);

    window->visible = false;
    pictureMayChange();
    releaseWindowReferences(handle);
    postQueue().setLive(handle, false);
    postQueue().discardFor(handle);
    if (auto parent = windowTable().find(window->parent); parent && window->isChild()) {
        std::erase(parent->children, handle);
    }
    windowTable().remove(handle);
    return true;
}

namespace {
void (*pictureHook)() = nullptr;
}  // namespace

void onPictureChange(void (*hook)()) { pictureHook = hook; }

void pictureMayChange() {
    if (pictureHook) pictureHook();
}

LRESULT sendTo(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = windowTable().find(handle);
    if (!window || window->proc == nullptr) return 0;
    // `window` keeps the object alive while the procedure may destroy it.
    return window->proc(handle, message, wParam, lParam);
}

}  // namespace vexplat::user
