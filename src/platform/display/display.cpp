// The display in use, the caret's place in the picture, pictures and the
// clipboard of the displays that have none of their own.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "display/backend.h"
#include "display/display_state.h"
#include "display/input_router.h"
#include "gdi/cp437.h"
#include "gdi/surface.h"
#include "user/scroll_bars.h"
#include "user/ui_state.h"
#include "user/window_table.h"
#include "vexplat/loop.h"
#include "vexplat/text.h"

namespace vexplat {
namespace {

std::unique_ptr<display::Backend>& activeBackend() {
    static std::unique_ptr<display::Backend> backend;
    return backend;
}

std::uint64_t frames = 0;
std::string ownClipboard;
std::string ownSelection;
std::optional<std::string> lostReason;

RECT rectOf(int left, int top, int right, int bottom) {
    return RECT{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                static_cast<std::int16_t>(right), static_cast<std::int16_t>(bottom)};
}

}  // namespace

namespace display {

void countFrame() { ++frames; }

void markLost(std::string reason) {
    if (!lostReason) lostReason = std::move(reason);
}

FrameClock::FrameClock(int periodMs, std::function<void()> tick, Pace pace)
    : periodNs_(static_cast<long>(std::max(periodMs, 1)) * 1000000L), tick_(std::move(tick)) {
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) return;
    if (pace == Pace::Steady) {
        const timespec period{periodNs_ / 1000000000L, periodNs_ % 1000000000L};
        const itimerspec spec{period, period};
        timerfd_settime(fd_, 0, &spec, nullptr);
        armed_ = true;
    }
    watchDescriptor(fd_, [this, pace] {
        std::uint64_t expirations = 0;
        if (read(fd_, &expirations, sizeof expirations) <= 0) return;
        if (pace == Pace::OnRequest) armed_ = false;
        tick_();
    });
}

void FrameClock::request() {
    if (armed_ || fd_ < 0) return;
    const itimerspec once{{0, 0}, {periodNs_ / 1000000000L, periodNs_ % 1000000000L}};
    armed_ = timerfd_settime(fd_, 0, &once, nullptr) == 0;
}

FrameClock::~FrameClock() {
    if (fd_ < 0) return;
    unwatchDescriptor(fd_);
    close(fd_);
}

std::optional<CaretArea> shownCaret() {
    const CaretState& caret = user::uiState().caret;
    if (caret.owner == 0 || caret.hideCount > 0) return std::nullopt;
    auto owner = user::windowTable().find(caret.owner);
    if (!owner || owner->destroying) return std::nullopt;
    const DrawTarget target = clientDrawTarget(caret.owner);
    if (target.surface == nullptr) return std::nullopt;
    const int x = target.originX + caret.x, y = target.originY + caret.y;
    const RECT area = user::intersect(rectOf(x, y, x + caret.width, y + caret.height), target.clip);
    if (user::isEmpty(area)) return std::nullopt;
    return CaretArea{user::topLevelOf(*owner)->handle, area, x, y};
}

std::optional<unsigned char> oemOf(char32_t c) {
    if (c < 0x80) return static_cast<unsigned char>(c);
    for (int byte = 0x80; byte < 0x100; ++byte)
        if (CP437_UNICODE[byte] == c) return static_cast<unsigned char>(byte);
    for (int byte = 1; byte < 0x20; ++byte)
        if (CP437_UNICODE[byte] == c) return static_cast<unsigned char>(byte);
    if (c == CP437_UNICODE[0x7F]) return static_cast<unsigned char>(0x7F);
    return std::nullopt;
}

// Line ends and tabs stay what they are; other control codes become their pictures.
std::string oemToUtf8(const std::string& text) {
    std::string out;
    for (char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\r' || c == '\n' || c == '\t') {
            out += byte;
        } else if (c != 0) {
            text::appendUtf8(out, CP437_UNICODE[c]);
        }
    }
    return out;
}

std::string utf8ToOem(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) {
            out += '?';
            ++i;
            continue;
        }
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) code = (code << 6) | (text[i + k] & 0x3F);
        const auto oem = oemOf(code);
        out += oem ? static_cast<char>(*oem) : '?';
        i += length;
    }
    return out;
}

std::optional<int> displayMetric(int index) {
    const auto& backend = activeBackend();
    return backend ? backend->metric(index) : std::nullopt;
}

void prepareFrame() { user::drawStaleScrollBars(); }

}  // namespace display

bool useDisplay(DisplayKind kind, const DisplayOptions& options, std::string* error) {
    if (kind == displayKind()) return true;
    std::string reason;
    std::unique_ptr<display::Backend> next;
    if (kind == DisplayKind::Desktop) next = display::startDesktop(options, reason);
    if (kind == DisplayKind::Terminal) {
        // The terminal's cells are its pixels: surfaces and fonts follow before it starts.
        const bool before = cellSurfaces();
        setCellSurfaces(true);
        next = display::startTerminal(options, reason);
        if (!next) setCellSurfaces(before);
    }
    if (kind != DisplayKind::Headless && !next) {
        if (error != nullptr) *error = reason;
        return false;
    }
    const bool cellsBefore = cellSurfaces();
    activeBackend().reset();
    display::resetRouting();
    setCellSurfaces(kind == DisplayKind::Terminal);
    if (cellsBefore != cellSurfaces() || kind == DisplayKind::Terminal) {
        for (HWND handle : user::windowTable().inCreationOrder()) {
            auto window = user::windowTable().find(handle);
            if (window->surface && window->surface->wantsCells() != cellSurfaces())
                window->surface->useCells(cellSurfaces());
            user::invalidateClient(*window, nullptr, true);
            window->barsStale = true;
        }
    }
    activeBackend() = std::move(next);
    lostReason.reset();
    return true;
}

DisplayKind displayKind() {
    const auto& backend = activeBackend();
    return backend ? backend->kind() : DisplayKind::Headless;
}

void closeDisplay() { useDisplay(DisplayKind::Headless); }

std::uint64_t presentedFrames() { return frames; }

std::optional<std::string> displayLost() { return lostReason; }

void presentNow() {
    display::prepareFrame();
    if (auto& backend = activeBackend()) backend->present();
}

Picture windowPicture(HWND handle) {
    Picture picture;
    auto window = user::windowTable().find(handle);
    if (!window) return picture;
    user::Window* top = user::topLevelOf(*window);
    if (!top->surface) return picture;
    display::prepareFrame();
    const Surface& surface = *top->surface;
    const POINT origin = user::clientOriginOnSurface(*window);
    picture.width = window->width;
    picture.height = window->height;
    picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
    // The columns of the picture that lie on the surface, copied row by row.
    const int fromX = std::max(0, -static_cast<int>(origin.x));
    const int toX = std::min(picture.width, surface.width() - origin.x);
    for (int y = 0; y < picture.height && fromX < toX; ++y) {
        const int sy = origin.y + y;
        if (sy < 0 || sy >= surface.height()) continue;
        surface.readRow(
            sy, origin.x + fromX, toX - fromX,
            picture.pixels.data() + static_cast<std::ptrdiff_t>(y) * picture.width + fromX);
    }
    if (auto caret = display::shownCaret(); caret && caret->topLevel == top->handle) {
        const RECT& area = caret->onSurface;
        for (int sy = area.top; sy < area.bottom; ++sy) {
            for (int sx = area.left; sx < area.right; ++sx) {
                const int x = sx - origin.x, y = sy - origin.y;
                if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) continue;
                picture.pixels[static_cast<std::size_t>(y) * picture.width + x] ^= 0xFFFFFF;
            }
        }
    }
    return picture;
}

bool copyToClipboard(const std::string& text) {
    ownClipboard = text;
    if (auto& backend = activeBackend()) backend->copyToClipboard(text);
    return true;
}

std::string pasteFromClipboard() {
    if (auto& backend = activeBackend()) {
        if (auto text = backend->pasteFromClipboard()) return *text;
    }
    return ownClipboard;
}

bool copyToSelection(const std::string& text) {
    ownSelection = text;
    if (auto& backend = activeBackend()) backend->copyToSelection(text);
    return true;
}

std::string pasteFromSelection() {
    if (auto& backend = activeBackend()) {
        if (auto text = backend->pasteFromSelection()) return *text;
    }
    return ownSelection;
}

}  // namespace vexplat
