// The loop waits through one epoll set, so a wait costs the same with one
// watched descriptor or a hundred, and only descriptors that became ready
// are looked at: a tty's poll waits for the port's buffer work whenever its
// line discipline looks empty, so polling every watched tty on every pass
// would sleep once for each of them.
//
// An edge-triggered watch is reported only when new input arrives, not again
// for input its callback left unread. A tty whose reader stops at a short
// read (the line discipline was empty at that moment) is not asked again
// until the kernel's buffer work has moved more into it, while a level watch
// would be polled, and wait, on every pass. A watch that also waits for
// output is level-triggered meanwhile.
//
// A descriptor that has hung up stays "ready" for ever. Its callback is meant
// to unwatch it; one that keeps it is taken out of the set for a pause, so
// the loop never spins on it, and a peer that comes back (a pty reopened) is
// still noticed. A descriptor epoll refuses (a regular file, /dev/null) is
// always ready, as poll would report it.
#include "user/descriptors.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "user/clock.h"
#include "user/post_queue.h"
#include "vexplat/loop.h"

namespace vexplat::user {
namespace {

constexpr Millis HUNG_RETRY_MS = 20;
constexpr std::uint32_t WAKE_TAG = 0xFFFFFFFF;
constexpr int EVENTS_PER_WAIT = 128;

struct Watch {
    std::shared_ptr<std::function<void()>> ready;
    std::uint64_t serial = 0;  // tells a re-watched descriptor from the one reported
    Millis pausedUntil = 0;    // real time; out of the set until then
    bool running = false;      // a callback that pumps must not re-enter itself
    bool output = false;       // also wake when the descriptor can be written
    bool edge = false;         // edge-triggered while output is not watched
    bool inSet = false;        // registered with the epoll set
    bool alwaysReady = false;  // epoll refused it
};

std::mutex watchMutex;
std::map<int, Watch> watches;
std::uint64_t lastSerial = 0;
std::size_t outOfSet = 0;  // watches not in the epoll set: paused, parked or always ready

int epollSet() {
    static const int set = [] {
        const int fd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = WAKE_TAG;
        epoll_ctl(fd, EPOLL_CTL_ADD, postQueue().wakeDescriptor(), &wake);
        return fd;
    }();
    return set;
}

epoll_event eventFor(int fd, const Watch& watch) {
    epoll_event event{};
    event.events = EPOLLIN | (watch.output ? EPOLLOUT : 0u) |
                   (watch.edge && !watch.output ? static_cast<std::uint32_t>(EPOLLET) : 0u);
    event.data.u64 = (watch.serial << 32) | static_cast<std::uint32_t>(fd);
    return event;
}

// The helpers below run with watchMutex held.
void enter(int fd, Watch& watch) {
    if (watch.inSet) return;
    epoll_event event = eventFor(fd, watch);
    if (epoll_ctl(epollSet(), EPOLL_CTL_ADD, fd, &event) == 0 ||
        (errno == EEXIST && epoll_ctl(epollSet(), EPOLL_CTL_MOD, fd, &event) == 0)) {
        watch.inSet = true;
        watch.alwaysReady = false;
        --outOfSet;
        return;
    }
    if (errno == EPERM) watch.alwaysReady = true;
}

void leave(int fd, Watch& watch) {
    if (!watch.inSet) return;
    epoll_ctl(epollSet(), EPOLL_CTL_DEL, fd, nullptr);
    watch.inSet = false;
    ++outOfSet;
}

void forget(int fd, Watch& watch) {
    leave(fd, watch);
    --outOfSet;
}

struct Ready {
    int fd;
    std::uint32_t serial;
    std::uint32_t events;
};

}  // namespace

bool waitAndService(int timeoutMs) {
    std::vector<Ready> ready;
    {
        std::lock_guard lock(watchMutex);
        // A look that may not wait, with no descriptor watched: what was
        // posted is queued already, so no system call is made. A loop pumped
        // after every block of output would otherwise pay one each time.
        if (timeoutMs == 0 && watches.empty()) return false;
        if (outOfSet > 0) {
            const Millis real = realNow();
            for (auto& [fd, watch] : watches) {
                if (watch.inSet || watch.running) continue;
                if (watch.alwaysReady) {
                    ready.push_back({fd, static_cast<std::uint32_t>(watch.serial), EPOLLIN});
                    timeoutMs = 0;
                    continue;
                }
                if (watch.pausedUntil > real) {
                    const int pause = static_cast<int>(watch.pausedUntil - real);
                    timeoutMs = timeoutMs < 0 ? pause : std::min(timeoutMs, pause);
                    continue;
                }
                watch.pausedUntil = 0;
                enter(fd, watch);
            }
        }
    }
    epoll_event events[EVENTS_PER_WAIT];
    const int count = epoll_wait(epollSet(), events, EVENTS_PER_WAIT, timeoutMs);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == WAKE_TAG) {
            postQueue().drainWake();
            continue;
        }
        ready.push_back({static_cast<int>(tag & 0xFFFFFFFF), static_cast<std::uint32_t>(tag >> 32),
                         events[i].events});
    }
    for (const Ready& one : ready) {
        std::shared_ptr<std::function<void()>> callback;
        {
            std::lock_guard lock(watchMutex);
            auto it = watches.find(one.fd);
            if (it == watches.end() ||
                static_cast<std::uint32_t>(it->second.serial) != one.serial) {
                continue;
            }
            Watch& watch = it->second;
            if (watch.running) {
                // Reported to a loop that its own callback pumps: out of the
                // set until that callback returns, so the inner loop does not spin.
                leave(one.fd, watch);
                continue;
            }
            watch.running = true;
            callback = watch.ready;
        }
        (*callback)();
        std::lock_guard lock(watchMutex);
        auto it = watches.find(one.fd);
        if (it == watches.end() || static_cast<std::uint32_t>(it->second.serial) != one.serial) {
            continue;
        }
        Watch& watch = it->second;
        watch.running = false;
        if (watch.alwaysReady) continue;
        if ((one.events & (EPOLLHUP | EPOLLERR)) != 0) {
            leave(one.fd, watch);
            watch.pausedUntil = realNow() + HUNG_RETRY_MS;
            continue;
        }
        enter(one.fd, watch);
    }
    return count > 0 || !ready.empty();
}

}  // namespace vexplat::user

namespace vexplat {

void watchDescriptor(int fd, std::function<void()> ready, Trigger trigger) {
    {
        std::lock_guard lock(user::watchMutex);
        auto found = user::watches.find(fd);
        if (found != user::watches.end()) user::forget(fd, found->second);
        user::Watch& watch = user::watches[fd];
        watch = user::Watch{std::make_shared<std::function<void()>>(std::move(ready)),
                            ++user::lastSerial};
        watch.edge = trigger == Trigger::Edge;
        ++user::outOfSet;
        user::enter(fd, watch);
    }
    user::postQueue().wake();
}

void unwatchDescriptor(int fd) {
    std::lock_guard lock(user::watchMutex);
    auto found = user::watches.find(fd);
    if (found == user::watches.end()) return;
    user::forget(fd, found->second);
    user::watches.erase(found);
}

void watchDescriptorOutput(int fd, bool wanted) {
    {
        std::lock_guard lock(user::watchMutex);
        auto it = user::watches.find(fd);
        if (it == user::watches.end() || it->second.output == wanted) return;
        it->second.output = wanted;
        if (it->second.inSet) {
            epoll_event event = user::eventFor(fd, it->second);
            epoll_ctl(user::epollSet(), EPOLL_CTL_MOD, fd, &event);
        }
    }
    if (wanted) user::postQueue().wake();
}

}  // namespace vexplat
