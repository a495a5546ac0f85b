// Window timers. A timer is not a queued message: the loop asks for a due
// timer only when nothing else waits, and delivering it schedules the next
// tick one period after the delivery, so ticks missed while the thread was
// busy merge into one.
#pragma once

#include <limits>
#include <optional>
#include <vector>

#include "user/clock.h"
#include "vexplat/types.h"

namespace vexplat::user {

struct DueTimer {
    HWND window;
    UINT id;
};

class TimerTable {
public:
    // No limit of its own: a program may keep a timer per port on every port
    // number at once. Tests lower it to see SetTimer fail.
    static constexpr int DEFAULT_LIMIT = std::numeric_limits<int>::max();

    // The id, or 0 when the limit is reached (a replaced timer never counts twice).
    UINT set(HWND window, UINT id, UINT periodMs, Millis current);
    bool kill(HWND window, UINT id);
    void killAllOf(HWND window);
    void clear();
    void setLimit(int limit) { limit_ = limit; }
    void resetLimit() { limit_ = DEFAULT_LIMIT; }

    // The earliest timer due at or before `cutoff` that `accepts` lets through.
    // With `consume` it is rescheduled one period after `current`.
    template <typename Accept>
    std::optional<DueTimer> takeDue(Millis cutoff, Millis current, bool consume, Accept&& accepts);

    std::optional<Millis> nextDeadline() const;
    // The same, among the timers `accepts` lets through.
    template <typename Accept>
    std::optional<Millis> nextDeadline(Accept&& accepts) const;
    // Keeps each timer's remaining time across a change of clock.
    void rebase(Millis oldNow, Millis newNow);

private:
    struct Timer {
        HWND window;
        UINT id;
        Millis period;
        Millis due;
    };
    std::vector<Timer> timers_;  // in order of creation, which breaks ties
    int limit_ = DEFAULT_LIMIT;
};

template <typename Accept>
std::optional<DueTimer> TimerTable::takeDue(Millis cutoff, Millis current, bool consume,
                                            Accept&& accepts) {
    Timer* best = nullptr;
    for (Timer& timer : timers_) {
        if (timer.due > cutoff || !accepts(timer.window)) continue;
        if (best == nullptr || timer.due < best->due) best = &timer;
    }
    if (best == nullptr) return std::nullopt;
    if (consume) best->due = current + best->period;
    return DueTimer{best->window, best->id};
}

template <typename Accept>
std::optional<Millis> TimerTable::nextDeadline(Accept&& accepts) const {
    std::optional<Millis> earliest;
    for (const Timer& timer : timers_) {
        if (!accepts(timer.window)) continue;
        if (!earliest || timer.due < *earliest) earliest = timer.due;
    }
    return earliest;
}

}  // namespace vexplat::user
