// The desktop display: one SDL window per shown top-level window, showing
// its surface at an integer zoom. A frame clock at the screen's refresh rate
// takes SDL's events and presents the windows whose surface or caret
// changed, so painting never waits for the screen.
#if VEXPLAT_HAVE_SDL2

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "display/backend.h"
#include "display/display_state.h"
#include "display/input_router.h"
#include "display/keys.h"
#include "user/clock.h"
#include "user/ui_state.h"
#include "user/window_table.h"
#include "vexplat/text.h"
#include "vexplat/user.h"

namespace vexplat::display {
namespace {

constexpr user::Millis CARET_BLINK_MS = 530;
constexpr int MAX_ZOOM = 8;

// SDL key codes that are not characters, with the virtual key and what they type.
struct SpecialKey {
    SDL_Keycode code;
    WPARAM virtualKey;
    char character;
};
// clang-format off
constexpr SpecialKey SPECIAL_KEYS[] = {
    {SDLK_RETURN,    VK_RETURN, '\r'},  {SDLK_KP_ENTER, VK_RETURN, '\r'},
    {SDLK_ESCAPE,    VK_ESCAPE, 0x1B},  {SDLK_BACKSPACE, VK_BACK, 0x08},
    {SDLK_TAB,       VK_TAB,    '\t'},
    {SDLK_LEFT,      VK_LEFT,   0},     {SDLK_UP,       VK_UP,     0},
    {SDLK_RIGHT,     VK_RIGHT,  0},     {SDLK_DOWN,     VK_DOWN,   0},
    {SDLK_DELETE,    VK_DELETE, 0},     {SDLK_INSERT,   VK_INSERT, 0},
    {SDLK_HOME,      VK_HOME,   0},     {SDLK_END,      VK_END,    0},
    {SDLK_PAGEUP,    VK_PRIOR,  0},     {SDLK_PAGEDOWN, VK_NEXT,   0},
    {SDLK_F1, VK_F1, 0}, {SDLK_F2, VK_F2, 0}, {SDLK_F3, VK_F3, 0}, {SDLK_F4, VK_F4, 0},
    {SDLK_F5, 0x74, 0},  {SDLK_F6, 0x75, 0},  {SDLK_F7, 0x76, 0},  {SDLK_F8, 0x77, 0},
    {SDLK_F9, 0x78, 0},  {SDLK_F10, 0x79, 0}, {SDLK_F11, 0x7A, 0}, {SDLK_F12, 0x7B, 0},
    {SDLK_LSHIFT, VK_SHIFT, 0}, {SDLK_RSHIFT, VK_SHIFT, 0},
    {SDLK_LCTRL, 0x11, 0}, {SDLK_RCTRL, 0x11, 0}, {SDLK_LALT, 0x12, 0}, {SDLK_RALT, 0x12, 0},
};
// clang-format on

int zoomFor(const DisplayOptions& options) {
    if (options.zoom > 0) return std::min(options.zoom, MAX_ZOOM);
    if (const char* text = std::getenv("VEXLINK_ZOOM")) {
        const int zoom = std::atoi(text);
        if (zoom > 0) return std::min(zoom, MAX_ZOOM);
    }
    float dpi = 0;
    if (SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr) == 0 && dpi >= 192) return 2;
    return 1;
}

int framePeriodMs() {
    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0)
        return std::max(1, 1000 / mode.refresh_rate);
    return 16;
}

// A printable key whose character comes in the SDL_TEXTINPUT that follows it.
bool typesText(const SDL_Keysym& key) {
    if ((key.mod & (KMOD_CTRL | KMOD_ALT)) != 0) return false;
    return key.sym >= SDLK_SPACE && key.sym < SDLK_DELETE;
}

// The X server going away: Xlib calls its I/O error handler, or, when a
// server on its way out answers a request with a protocol error first (a
// drawable already gone), its error handler. Xlib's defaults print a dump
// of the failed request and exit, and exit()'s static destructors would
// reach SDL and wait on the dead connection; letting the handlers return
// instead leaves SDL's X11 code working on replies that never come, and it
// crashes. Nothing more can be shown either way, so both handlers say in
// one line that the display went away and end the program at once. They
// are set as soon as SDL has connected, before the first window: the
// server can go while it is made. GLX reads its replies without Xlib and
// crashes on one that never came; a crash while the connection is hung up
// is the same loss, said the same way. Xlib is SDL's, loaded at run time,
// so its entry points are looked up.
using XDisplay = void;
using ErrorHandler = int (*)(XDisplay*, void*);
using SetErrorHandler = ErrorHandler (*)(ErrorHandler);
using IoErrorHandler = int (*)(XDisplay*);
using SetIoErrorHandler = IoErrorHandler (*)(IoErrorHandler);
using ConnectionNumber = int (*)(XDisplay*);

// Made before any handler can run: they only write it.
std::string lostLine;
int serverFd = -1;
struct sigaction faultHandlers[2];  // what SIGSEGV and SIGBUS did before

[[noreturn]] void endForTheLostServer() {
    if (::write(STDERR_FILENO, lostLine.data(), lostLine.size()) < 0) {
        // Nowhere else to say it.
    }
    _exit(1);
}

int onIoError(XDisplay*) { endForTheLostServer(); }

int onProtocolError(XDisplay*, void*) { endForTheLostServer(); }

void onFault(int signal, siginfo_t*, void*) {
    pollfd connection{serverFd, 0, 0};
    if (serverFd >= 0 && poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR)))
        endForTheLostServer();
    // Any other crash is the previous handler's: the fault comes again when this returns.
    sigaction(signal, &faultHandlers[signal == SIGBUS ? 1 : 0], nullptr);
}

// Before SDL connects; the library stays loaded, with the handlers, for SDL to use.
void watchServer() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    lostLine = "vexterm: the desktop display went away (lost the connection to the X server " +
               std::string(name) + ")\n";
    void* xlib = dlopen("libX11.so.6", RTLD_NOW);
    if (xlib == nullptr) return;
    if (auto setHandler = reinterpret_cast<SetIoErrorHandler>(dlsym(xlib, "XSetIOErrorHandler")))
        setHandler(onIoError);
    if (auto setHandler = reinterpret_cast<SetErrorHandler>(dlsym(xlib, "XSetErrorHandler")))
        setHandler(onProtocolError);
}

// The first window's connection, for the fault handler to look at.
void watchConnection(SDL_Window* window) {
    if (serverFd >= 0) return;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
    void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (xlib == nullptr) return;
    auto number = reinterpret_cast<ConnectionNumber>(dlsym(xlib, "XConnectionNumber"));
    if (number != nullptr) serverFd = number(info.info.x11.display);
    dlclose(xlib);
    if (serverFd < 0) return;
    struct sigaction fault {};
    fault.sa_sigaction = onFault;
    fault.sa_flags = SA_SIGINFO;
    sigemptyset(&fault.sa_mask);
    sigaction(SIGSEGV, &fault, &faultHandlers[0]);
    sigaction(SIGBUS, &fault, &faultHandlers[1]);
}

struct Shown {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    int width = 0;  // the texture's, in surface pixels
    int height = 0;
    std::string title;
    bool stale = true;          // present even without a change (exposed, new)
    std::optional<RECT> caret;  // the inverted area on screen now
    HWND focusInside = 0;       // the focus to give back when the window is active again
};

class DesktopBackend : public Backend {
public:
    explicit DesktopBackend(int zoom)
        : zoom_(zoom), clock_(framePeriodMs(), [this] { present(); }) {}

    ~DesktopBackend() override {
        for (auto& [handle, shown] : shown_) destroy(shown);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    DisplayKind kind() const override { return DisplayKind::Desktop; }

    void present() override {
        takeEvents();
        routeTick();
        prepareFrame();
        reconcile();
        const auto caret = visibleCaret();
        for (auto& [handle, shown] : shown_) presentWindow(handle, shown, caret);
    }

    bool copyToClipboard(const std::string& text) override {
        return SDL_SetClipboardText(oemToUtf8(text).c_str()) == 0;
    }

    std::optional<std::string> pasteFromClipboard() override {
        char* text = SDL_GetClipboardText();
        if (text == nullptr) return std::nullopt;
        std::string oem = utf8ToOem(text);
        SDL_free(text);
        return oem;
    }

    bool copyToSelection(const std::string& text) override {
        return SDL_SetPrimarySelectionText(oemToUtf8(text).c_str()) == 0;
    }

    std::optional<std::string> pasteFromSelection() override {
        char* text = SDL_GetPrimarySelectionText();
        if (text == nullptr) return std::nullopt;
        std::string oem = utf8ToOem(text);
        SDL_free(text);
        return oem;
    }

private:
    std::optional<CaretArea> visibleCaret() {
        auto caret = shownCaret();
        const CaretState state = user::uiState().caret;
        const bool moved = state.owner != blinkOwner_ || state.x != blinkX_ || state.y != blinkY_;
        const user::Millis now = user::realNow();
        // A caret that moves shows at once and starts its blinking again.
        if (moved || !caret) {
            blinkOwner_ = state.owner;
            blinkX_ = state.x;
            blinkY_ = state.y;
            blinkStart_ = now;
        }
        if (!caret) return std::nullopt;
        if (((now - blinkStart_) / CARET_BLINK_MS) % 2 == 1) return std::nullopt;
        return caret;
    }

    void reconcile() {
        for (auto it = shown_.begin(); it != shown_.end();) {
            auto window = user::windowTable().find(it->first);
            if (!window || !window->visible || window->destroying) {
                destroy(it->second);
                it = shown_.erase(it);
            } else {
                ++it;
            }
        }
        for (HWND handle : user::windowTable().inCreationOrder()) {
            auto window = user::windowTable().find(handle);
            if (!window || window->isChild() || !window->visible || !window->surface) continue;
            auto [it, added] = shown_.try_emplace(handle);
            Shown& shown = it->second;
            if (added && !create(*window, shown)) {
                shown_.erase(it);
                continue;
            }
            if (shown.title != window->title) {
                shown.title = window->title;
                SDL_SetWindowTitle(shown.window, shown.title.c_str());
            }
            const Surface& surface = *window->surface;
            if (surface.width() != shown.width || surface.height() != shown.height) {
                resizeTexture(shown, surface.width(), surface.height());
                int w = 0, h = 0;
                SDL_GetWindowSize(shown.window, &w, &h);
                if (w != surface.width() * zoom_ || h != surface.height() * zoom_)
                    SDL_SetWindowSize(shown.window, std::max(1, surface.width() * zoom_),
                                      std::max(1, surface.height() * zoom_));
            }
        }
    }

    bool create(const user::Window& window, Shown& shown) {
        shown.window = SDL_CreateWindow(window.title.c_str(), window.x * zoom_, window.y * zoom_,
                                        std::max(1, window.width * zoom_),
                                        std::max(1, window.height * zoom_), SDL_WINDOW_RESIZABLE);
        if (shown.window == nullptr) return false;
        watchConnection(shown.window);
        shown.renderer = SDL_CreateRenderer(shown.window, -1, 0);
        if (shown.renderer == nullptr)
            shown.renderer = SDL_CreateRenderer(shown.window, -1, SDL_RENDERER_SOFTWARE);
        if (shown.renderer == nullptr) {
            SDL_DestroyWindow(shown.window);
            return false;
        }
        shown.title = window.title;
        resizeTexture(shown, window.surface->width(), window.surface->height());
        return true;
    }

    void resizeTexture(Shown& shown, int width, int height) {
        if (shown.texture != nullptr) SDL_DestroyTexture(shown.texture);
        shown.texture = nullptr;
        shown.width = width;
        shown.height = height;
        shown.stale = true;
        shown.caret.reset();
        if (width > 0 && height > 0) {
            // 0x00RRGGBB words, as the surface keeps them.
            shown.texture = SDL_CreateTexture(shown.renderer, SDL_PIXELFORMAT_RGB888,
                                              SDL_TEXTUREACCESS_STREAMING, width, height);
        }
    }

    static void destroy(Shown& shown) {
        if (shown.texture != nullptr) SDL_DestroyTexture(shown.texture);
        if (shown.renderer != nullptr) SDL_DestroyRenderer(shown.renderer);
        if (shown.window != nullptr) SDL_DestroyWindow(shown.window);
    }

    static void upload(Shown& shown, Surface& surface, const RECT& area, bool inverted) {
        const int width = area.right - area.left, height = area.bottom - area.top;
        if (width <= 0 || height <= 0) return;
        const SDL_Rect rect{area.left, area.top, width, height};
        if (!inverted) {
            surface.flush(area.top, area.bottom);  // the uploads read rows past drawnRow(y)
            // One upload per run of rows that lie one after the other in the surface.
            for (int y = area.top; y < area.bottom;) {
                const int count = std::min(surface.consecutiveRows(y), area.bottom - y);
                const SDL_Rect run{area.left, y, width, count};
                SDL_UpdateTexture(shown.texture, &run, surface.drawnRow(y) + area.left,
                                  surface.width() * 4);
                y += count;
            }
            return;
        }
        std::vector<std::uint32_t> patch(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                patch[static_cast<std::size_t>(y) * width + x] =
                    surface.at(area.left + x, area.top + y) ^ 0xFFFFFF;
        SDL_UpdateTexture(shown.texture, &rect, patch.data(), width * 4);
    }

    void presentWindow(HWND handle, Shown& shown, const std::optional<CaretArea>& caret) {
        auto window = user::windowTable().find(handle);
        if (!window || !window->surface || shown.texture == nullptr) return;
        Surface& surface = *window->surface;
        std::optional<RECT> caretHere;
        if (caret && caret->topLevel == handle) caretHere = caret->onSurface;
        const bool caretChanged =
            caretHere.has_value() != shown.caret.has_value() ||
            (caretHere && std::memcmp(&*caretHere, &*shown.caret, sizeof(RECT)) != 0);
        if (!surface.hasDirty() && !shown.stale && !caretChanged) return;
        const RECT all{0, 0, static_cast<std::int16_t>(surface.width()),
                       static_cast<std::int16_t>(surface.height())};
        const RECT dirty = surface.takeDirty();
        upload(shown, surface, shown.stale ? all : dirty, false);
        if (shown.caret) upload(shown, surface, *shown.caret, false);
        if (caretHere) upload(shown, surface, *caretHere, true);
        shown.caret = caretHere;
        shown.stale = false;
        SDL_SetRenderDrawColor(shown.renderer, 0, 0, 0, 255);
        SDL_RenderClear(shown.renderer);
        const SDL_Rect target{0, 0, surface.width() * zoom_, surface.height() * zoom_};
        SDL_RenderCopy(shown.renderer, shown.texture, nullptr, &target);
        SDL_RenderPresent(shown.renderer);
        countFrame();
    }

    HWND windowOf(std::uint32_t id) const {
        SDL_Window* window = SDL_GetWindowFromID(id);
        for (const auto& [handle, shown] : shown_)
            if (shown.window == window) return handle;
        return 0;
    }

    void takeEvents() {
        SDL_Event event;
        while (SDL_PollEvent(&event)) handle(event);
        flushPendingKey();
    }

    void handle(const SDL_Event& event) {
        if (event.type != SDL_TEXTINPUT) flushPendingKey();
        switch (event.type) {
            case SDL_WINDOWEVENT:
                windowEvent(event.window);
                break;
            case SDL_KEYDOWN:
                keyDown(event.key);
                break;
            case SDL_KEYUP:
                keyUp(event.key);
                break;
            case SDL_TEXTINPUT:
                textInput(event.text);
                break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                if (event.button.button == SDL_BUTTON_LEFT)
                    mouse(event.button.windowID,
                          event.type == SDL_MOUSEBUTTONDOWN ? MouseAction::Down : MouseAction::Up,
                          event.button.x, event.button.y);
                if (event.button.button == SDL_BUTTON_MIDDLE) {
                    if (const HWND handle = windowOf(event.button.windowID))
                        routeMiddleButton(handle, event.type == SDL_MOUSEBUTTONDOWN,
                                          unzoom(event.button.x), unzoom(event.button.y));
                }
                break;
            case SDL_MOUSEWHEEL:
                wheel(event.wheel);
                break;
            case SDL_MOUSEMOTION:
                mouse(event.motion.windowID, MouseAction::Move, event.motion.x, event.motion.y);
                break;
            default:
                break;
        }
    }

    void windowEvent(const SDL_WindowEvent& event) {
        const HWND handle = windowOf(event.windowID);
        if (handle == 0) return;
        Shown& shown = shown_[handle];
        switch (event.event) {
            case SDL_WINDOWEVENT_EXPOSED:
                shown.stale = true;
                break;
            case SDL_WINDOWEVENT_SIZE_CHANGED: {
                const int width = event.data1 / zoom_, height = event.data2 / zoom_;
                if (width != shown.width || height != shown.height) {
                    SetWindowPos(handle, 0, 0, 0, static_cast<std::int16_t>(width),
                                 static_cast<std::int16_t>(height),
                                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
                }
                shown.stale = true;
                break;
            }
            case SDL_WINDOWEVENT_FOCUS_GAINED: {
                const HWND focus =
                    user::windowTable().find(shown.focusInside) ? shown.focusInside : handle;
                if (GetFocus() != focus) SetFocus(focus);
                break;
            }
            case SDL_WINDOWEVENT_FOCUS_LOST: {
                const HWND focus = GetFocus();
                auto focused = user::windowTable().find(focus);
                if (focused && user::topLevelOf(*focused)->handle == handle) {
                    shown.focusInside = focus;
                    SetFocus(0);
                }
                break;
            }
            case SDL_WINDOWEVENT_CLOSE:
                PostMessage(handle, WM_CLOSE, 0, 0);
                break;
            default:
                break;
        }
    }

    void keyDown(const SDL_KeyboardEvent& event) {
        const HWND handle = windowOf(event.windowID);
        if (handle == 0) return;
        const SDL_Keysym& key = event.keysym;
        const LPARAM modifiers = ((key.mod & KMOD_SHIFT) != 0 ? KEY_WITH_SHIFT : 0) |
                                 ((key.mod & KMOD_CTRL) != 0 ? KEY_WITH_CONTROL : 0);
        for (const SpecialKey& special : SPECIAL_KEYS) {
            if (special.code == key.sym) {
                routeKeyDown(handle, special.virtualKey, special.character, modifiers);
                return;
            }
        }
        if (key.sym >= SDLK_SPACE && key.sym < SDLK_DELETE) {
            const Key typed = keyForCharacter(static_cast<unsigned char>(key.sym));
            if (typesText(key)) {
                pending_ = PendingKey{handle, typed.virtualKey};
                return;
            }
            // Ctrl with a letter types its control code.
            char character = 0;
            if ((key.mod & KMOD_CTRL) != 0 && key.sym >= SDLK_a && key.sym <= SDLK_z)
                character = static_cast<char>(key.sym - SDLK_a + 1);
            routeKeyDown(handle, typed.virtualKey, character, modifiers);
        }
    }

    void keyUp(const SDL_KeyboardEvent& event) {
        const HWND handle = windowOf(event.windowID);
        if (handle == 0) return;
        const SDL_Keycode sym = event.keysym.sym;
        for (const SpecialKey& special : SPECIAL_KEYS) {
            if (special.code == sym) {
                routeKeyUp(handle, special.virtualKey);
                return;
            }
        }
        if (sym >= SDLK_SPACE && sym < SDLK_DELETE)
            routeKeyUp(handle, keyForCharacter(static_cast<unsigned char>(sym)).virtualKey);
    }

    // The characters typed: the first rides on the key that typed it.
    void textInput(const SDL_TextInputEvent& event) {
        const HWND handle = pending_ ? pending_->window : windowOf(event.windowID);
        text::Utf8Decoder decoder;
        auto typed = [&](char32_t code) {
            const auto oem = code == text::Utf8Decoder::INVALID ? std::nullopt : oemOf(code);
            if (!oem) {
                // A character the code page lacks goes as itself.
                if (handle != 0 && code >= 0xA0 && code != text::Utf8Decoder::INVALID)
                    routeUnicodeCharacter(handle, code);
                pending_.reset();
                return;
            }
            const char c = static_cast<char>(*oem);
            const WPARAM virtualKey =
                pending_ ? pending_->virtualKey
                         : keyForCharacter(static_cast<unsigned char>(c)).virtualKey;
            if (handle != 0) routeKeyDown(handle, virtualKey, c);
            pending_.reset();
        };
        decoder.feed(event.text, typed);
        decoder.flush(typed);
        pending_.reset();
    }

    void flushPendingKey() {
        if (!pending_) return;
        routeKeyDown(pending_->window, pending_->virtualKey, 0);
        pending_.reset();
    }

    void mouse(std::uint32_t windowId, MouseAction action, int x, int y) {
        const HWND handle = windowOf(windowId);
        if (handle == 0) return;
        const bool shift = (SDL_GetModState() & KMOD_SHIFT) != 0;
        const bool held = (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0;
        routeMouse(handle, action, unzoom(x), unzoom(y), shift, held && action != MouseAction::Up);
    }

    void wheel(const SDL_MouseWheelEvent& event) {
        const HWND handle = windowOf(event.windowID);
        if (handle == 0 || event.y == 0) return;
        const int notches = event.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.y : event.y;
        routeWheel(handle, unzoom(event.mouseX), unzoom(event.mouseY), notches * WHEEL_DELTA);
    }

    // Floor division, so points left of or above the window stay outside it.
    int unzoom(int v) const { return v >= 0 ? v / zoom_ : -((-v + zoom_ - 1) / zoom_); }

    struct PendingKey {
        HWND window;
        WPARAM virtualKey;
    };

    int zoom_;
    std::map<HWND, Shown> shown_;
    std::optional<PendingKey> pending_;
    HWND blinkOwner_ = 0;
    int blinkX_ = 0;
    int blinkY_ = 0;
    user::Millis blinkStart_ = 0;
    FrameClock clock_;
};

}  // namespace

std::unique_ptr<Backend> startDesktop(const DisplayOptions& options, std::string& error) {
    // The program's own signal handling stays; SDL would turn SIGINT into SDL_QUIT.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    watchServer();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error = std::string("no desktop to show the display on: ") + SDL_GetError();
        return nullptr;
    }
    return std::make_unique<DesktopBackend>(zoomFor(options));
}

}  // namespace vexplat::display

#else

#include "display/backend.h"

namespace vexplat::display {

std::unique_ptr<Backend> startDesktop(const DisplayOptions&, std::string& error) {
    error = "this build has no desktop display (SDL2 was missing when it was built)";
    return nullptr;
}

}  // namespace vexplat::display

#endif

namespace vexplat {

#if VEXPLAT_HAVE_SDL2
bool desktopDisplayBuilt() { return true; }
#else
bool desktopDisplayBuilt() { return false; }
#endif

}  // namespace vexplat
