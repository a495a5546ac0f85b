#include "user/timers.h"

#include <algorithm>

namespace vexplat::user {

UINT TimerTable::set(HWND window, UINT id, UINT periodMs, Millis current) {
    // Period 0 would come due on every pass of the loop; one millisecond keeps it a timer.
    const Millis period = std::max<Millis>(periodMs, 1);
    for (Timer& timer : timers_) {
        if (timer.window == window && timer.id == id) {
            timer.period = period;
            timer.due = current + period;
            return id;
        }
    }
    if (static_cast<int>(timers_.size()) >= limit_) return 0;
    timers_.push_back(Timer{window, id, period, current + period});
    return id;
}

bool TimerTable::kill(HWND window, UINT id) {
    return std::erase_if(timers_,
                         [&](const Timer& t) { return t.window == window && t.id == id; }) != 0;
}

void TimerTable::killAllOf(HWND window) {
    std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
}

void TimerTable::clear() { timers_.clear(); }

std::optional<Millis> TimerTable::nextDeadline() const {
    return nextDeadline([](HWND) { return true; });
}

void TimerTable::rebase(Millis oldNow, Millis newNow) {
    for (Timer& timer : timers_) {
        const Millis remaining = timer.due > oldNow ? timer.due - oldNow : 0;
        timer.due = newNow + remaining;
    }
}

}  // namespace vexplat::user
