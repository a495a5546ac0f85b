/*
 * Gives milliseconds from the monotonic system clock or from a stored virtual value, as the
 * current kind selects.
 */
#include "user/clock.h"

#include <atomic>
#include <ctime>

#include "vexplat/kernel.h"

namespace vexplat::user {
namespace {

// Atomics, because PostMessage stamps messages with the time from any thread.
std::atomic<ClockKind> kind{ClockKind::Real};
std::atomic<Millis> virtualTime{0};

}  // namespace

Millis realNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Millis>(ts.tv_sec) * 1000 + static_cast<Millis>(ts.tv_nsec) / 1000000;
}

ClockKind currentClockKind() { return kind.load(); }

Millis now() { return kind.load() == ClockKind::Virtual ? virtualTime.load() : realNow(); }

void moveVirtualTo(Millis when) {
    Millis current = virtualTime.load();
    // A failed exchange reloads `current`, so the loop ends once the stored time is `when` or
    // later, whichever thread put it there.
    while (when > current && !virtualTime.compare_exchange_weak(current, when)) {
    }
}

Millis switchClock(ClockKind newKind, std::uint32_t start) {
    // Stored before the kind, so newly virtual readers find no stale time.
    virtualTime.store(start);
    kind.store(newKind);
    return now();
}

}  // namespace vexplat::user

extern "C" DWORD GetTickCount() { return static_cast<DWORD>(vexplat::user::now()); }
