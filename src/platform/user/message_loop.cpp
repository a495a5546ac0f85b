// Message retrieval and the program side of the loop.
//
// What a retrieval finds, in this order: a posted message (then input), a
// WM_PAINT for a shown window with an update region, a WM_TIMER for a due
// timer, and WM_QUIT only once nothing else waits. Paints and timers are
// never queued; they are made when asked for, so a killed timer or a
// validated window yields nothing.
#include <algorithm>
#include <climits>
#include <optional>
#include <set>

#include "user/clock.h"
#include "user/descriptors.h"
#include "user/post_queue.h"
#include "user/ui_state.h"
#include "user/window_table.h"
#include "vexplat/loop.h"

using namespace vexplat;
using namespace vexplat::user;

namespace {

struct Filter {
    HWND window = 0;
    UINT first = 0;
    UINT last = 0;

    bool inRange(UINT message) const {
        return (first == 0 && last == 0) || (message >= first && message <= last);
    }
    bool accepts(HWND hwnd, UINT message) const {
        return (window == 0 || hwnd == window) && inRange(message);
    }
};

struct Retrieval {
    bool remove = true;
    Millis timerCutoff = 0;  // timers due at or before it count
    bool allowQuit = true;
    const std::set<HWND>* paintedAlready = nullptr;
};

MSG made(HWND hwnd, UINT message, WPARAM wParam) {
    return MSG{hwnd, message, wParam, 0, static_cast<DWORD>(now()), POINT{0, 0}};
}

std::optional<MSG> retrieve(const Filter& filter, const Retrieval& how) {
    if (auto posted = postQueue().first(
            how.remove, [&](const MSG& m) { return filter.accepts(m.hwnd, m.message); })) {
        return posted;
    }
    if (filter.inRange(WM_PAINT)) {
        for (HWND handle : windowTable().inCreationOrder()) {
            auto window = windowTable().find(handle);
            if (!window->hasUpdate || window->destroying || !shownOnScreen(*window)) continue;
            if (!filter.accepts(handle, WM_PAINT)) continue;
            if (how.paintedAlready != nullptr && how.paintedAlready->contains(handle)) continue;
            return made(handle, WM_PAINT, 0);
        }
    }
    UiState& state = uiState();
    if (filter.inRange(WM_TIMER)) {
        const auto due = state.timers.takeDue(how.timerCutoff, now(), how.remove, [&](HWND hwnd) {
            return filter.accepts(hwnd, WM_TIMER);
        });
        if (due) return made(due->window, WM_TIMER, due->id);
    }
    if (how.allowQuit && state.quitPending && filter.inRange(WM_QUIT)) {
        if (how.remove) state.quitPending = false;
        return made(0, WM_QUIT, state.quitCode);
    }
    return std::nullopt;
}

// When the next timer `filter` takes comes due; none when it takes none.
std::optional<Millis> timerDeadline(const Filter& filter) {
    if (!filter.inRange(WM_TIMER)) return std::nullopt;
    return uiState().timers.nextDeadline([&](HWND hwnd) { return filter.accepts(hwnd, WM_TIMER); });
}

// Time to wait from `current` for that timer: 0 when it is due already (the
// clock moved on since the look for a message), -1 only without one.
int timerWaitMs(const Filter& filter, Millis current) {
    const auto next = timerDeadline(filter);
    if (!next) return -1;
    if (*next <= current) return 0;
    return static_cast<int>(std::min<Millis>(*next - current, INT_MAX));
}

bool anythingWaits() {
    waitAndService(0);
    return retrieve(Filter{}, Retrieval{false, now(), true, nullptr}).has_value();
}

// Dispatches what waits, each timer at most once. A window whose WM_PAINT
// leaves it invalid is not painted again until something else has run, so a
// paint handler that never validates cannot hold the pump for ever.
// With `allowQuit` a WM_QUIT ends it and is reported in `sawQuit`.
int dispatchWaiting(bool allowQuit, bool* sawQuit) {
    const Millis cutoff = now();
    std::set<HWND> painted;
    int count = 0;
    for (;;) {
        waitAndService(0);
        auto msg = retrieve(Filter{}, Retrieval{true, cutoff, allowQuit, &painted});
        if (!msg) break;
        if (msg->message == WM_QUIT) {
            if (sawQuit != nullptr) *sawQuit = true;
            break;
        }
        if (msg->message == WM_PAINT) {
            painted.insert(msg->hwnd);
        } else {
            painted.clear();
        }
        TranslateMessage(&*msg);
        DispatchMessage(&*msg);
        ++count;
    }
    return count;
}

}  // namespace

extern "C" {

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return sendTo(window, message, wParam, lParam);
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const MSG msg{window, message, wParam, lParam, static_cast<DWORD>(now()), POINT{0, 0}};
    return postQueue().post(msg) ? TRUE16 : FALSE16;
}

BOOL PeekMessage(MSG* msg, HWND window, UINT first, UINT last, UINT flags) {
    const bool remove = (flags & PM_REMOVE) != 0;
    waitAndService(0);
    if (auto found =
            retrieve(Filter{window, first, last}, Retrieval{remove, now(), true, nullptr})) {
        if (msg != nullptr) *msg = *found;
        // WM_QUIT comes only once nothing else waits, and a wait that pumps
        // puts it back: the virtual clock moves on (by the least step) as if
        // idle, or such a wait never reaches its deadline.
        if (found->message == WM_QUIT && remove && currentClockKind() == ClockKind::Virtual) {
            moveVirtualTo(now() + 1);
        }
        return TRUE16;
    }
    // An idle wait: the virtual clock goes to what would end it, so a caller
    // that pumps until a deadline gets there at once.
    if (remove && currentClockKind() == ClockKind::Virtual) {
        const auto next = uiState().timers.nextDeadline();
        const Millis current = now();
        moveVirtualTo(next && *next > current ? *next : current + 1);
    }
    return FALSE16;
}

BOOL GetMessage(MSG* msg, HWND window, UINT first, UINT last) {
    const Filter filter{window, first, last};
    for (;;) {
        waitAndService(0);
        // One reading of the clock for both the look and the wait, so a timer
        // cannot come due in between and be taken for none.
        const Millis current = now();
        if (auto found = retrieve(filter, Retrieval{true, current, true, nullptr})) {
            if (msg != nullptr) *msg = *found;
            return found->message == WM_QUIT ? FALSE16 : TRUE16;
        }
        const int wait = timerWaitMs(filter, current);
        if (currentClockKind() == ClockKind::Virtual && wait >= 0) {
            moveVirtualTo(*timerDeadline(filter));
            continue;
        }
        waitAndService(wait);
    }
}

LRESULT DispatchMessage(const MSG* msg) {
    if (msg == nullptr || msg->hwnd == 0) return 0;
    // The typed character rides above the key message's 32 bits for
    // TranslateMessage only; the window sees the key message as defined.
    const LPARAM lParam = msg->message == WM_KEYDOWN ? (msg->lParam & 0xFFFFFFFF) : msg->lParam;
    return sendTo(msg->hwnd, msg->message, msg->wParam, lParam);
}

void PostQuitMessage(std::int16_t exitCode) {
    UiState& state = uiState();
    state.quitPending = true;
    state.quitCode = static_cast<WPARAM>(exitCode);
}

UINT SetTimer(HWND window, UINT id, UINT periodMs, void*) {
    auto found = windowTable().find(window);
    // Without a callback a timer needs a window to receive WM_TIMER, and id 0 reads as failure.
    if (!found || found->destroying || id == 0) return 0;
    return uiState().timers.set(window, id, periodMs, now());
}

BOOL KillTimer(HWND window, UINT id) {
    return uiState().timers.kill(window, id) ? TRUE16 : FALSE16;
}

}  // extern "C"

namespace vexplat {

void useClock(ClockKind kind, std::uint32_t start) {
    const Millis before = now();
    const Millis after = switchClock(kind, start);
    uiState().timers.rebase(before, after);
}

ClockKind clockKind() { return currentClockKind(); }

int pumpPending() { return dispatchWaiting(false, nullptr); }

void advance(std::uint32_t ms) {
    const Millis target = now() + ms;
    if (currentClockKind() == ClockKind::Virtual) {
        for (;;) {
            dispatchWaiting(false, nullptr);
            const auto next = uiState().timers.nextDeadline();
            if (!next || *next > target) break;
            moveVirtualTo(*next);
        }
        moveVirtualTo(target);
        dispatchWaiting(false, nullptr);
        return;
    }
    for (;;) {
        dispatchWaiting(false, nullptr);
        const Millis current = now();
        if (current >= target) break;
        Millis until = target;
        if (const auto next = uiState().timers.nextDeadline(); next && *next < until) {
            until = std::max(*next, current);
        }
        waitAndService(static_cast<int>(std::min<Millis>(until - current, INT_MAX)));
    }
}

bool pumpOnce(int timeoutMs) {
    if (!anythingWaits() && timeoutMs != 0) {
        if (currentClockKind() == ClockKind::Virtual) {
            waitAndService(timeoutMs);
        } else {
            const Millis deadline = realNow() + static_cast<Millis>(std::max(timeoutMs, 0));
            for (;;) {
                const Millis real = realNow();
                if (timeoutMs >= 0 && real >= deadline) break;
                int wait = timeoutMs < 0 ? -1 : static_cast<int>(deadline - real);
                const int timer = timerWaitMs(Filter{}, now());
                if (timer >= 0) wait = wait < 0 ? timer : std::min(wait, timer);
                waitAndService(wait);
                if (anythingWaits()) break;
            }
        }
    }
    bool sawQuit = false;
    dispatchWaiting(true, &sawQuit);
    return !sawQuit;
}

int runLoop() {
    MSG msg{};
    while (GetMessage(&msg, 0, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    return static_cast<std::int16_t>(msg.wParam);
}

void setTimerLimit(int limit) { uiState().timers.setLimit(limit); }

void resetForTests() {
    const std::vector<HWND> windows = windowTable().inCreationOrder();
    for (HWND handle : windows) {
        auto window = windowTable().find(handle);
        if (window && !window->isChild()) destroyWindowTree(handle);
    }
    for (HWND handle : std::vector<HWND>(windowTable().inCreationOrder())) {
        destroyWindowTree(handle);
    }
    postQueue().clear();
    UiState& state = uiState();
    state.timers.clear();
    state.timers.resetLimit();
    state.focus = 0;
    state.capture = 0;
    state.lastShownTopLevel = 0;
    state.caret = CaretState{};
    state.quitPending = false;
    state.quitCode = 0;
    switchClock(ClockKind::Real, 0);
}

}  // namespace vexplat
