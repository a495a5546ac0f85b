// A descriptor that has hung up stays "ready" for ever. Its callback is meant
// to unwatch it; one that keeps it is polled again only after a pause, so the
// loop never spins on it, and a peer that comes back (a pty reopened) is
// still noticed.
#include "user/descriptors.h"

#include <poll.h>

#include <algorithm>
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

struct Watch {
    std::shared_ptr<std::function<void()>> ready;
    std::uint64_t serial = 0;  // tells a re-watched descriptor from the one polled
    Millis pausedUntil = 0;    // real time
    bool running = false;      // a callback that pumps must not re-enter itself
    bool output = false;       // also wake when the descriptor can be written
};

std::mutex watchMutex;
std::map<int, Watch> watches;
std::uint64_t lastSerial = 0;

struct Polled {
    int fd;
    std::uint64_t serial;
};

}  // namespace

bool waitAndService(int timeoutMs) {
    {
        // A look that may not wait, with no descriptor watched: the wake
        // descriptor matters only to a wait (what was posted is queued
        // already), so no poll is made. A loop pumped after every block of
        // output would otherwise pay a system call each time.
        std::lock_guard lock(watchMutex);
        if (timeoutMs == 0 && watches.empty()) return false;
    }
    std::vector<pollfd> fds{{postQueue().wakeDescriptor(), POLLIN, 0}};
    std::vector<Polled> polled{{-1, 0}};
    {
        std::lock_guard lock(watchMutex);
        const Millis real = realNow();
        for (const auto& [fd, watch] : watches) {
            if (watch.running) continue;
            if (watch.pausedUntil > real) {
                const int pause = static_cast<int>(watch.pausedUntil - real);
                timeoutMs = timeoutMs < 0 ? pause : std::min(timeoutMs, pause);
                continue;
            }
            fds.push_back({fd, static_cast<short>(watch.output ? POLLIN | POLLOUT : POLLIN), 0});
            polled.push_back({fd, watch.serial});
        }
    }
    const int count = poll(fds.data(), fds.size(), timeoutMs);
    if (count <= 0) return false;
    if (fds[0].revents != 0) postQueue().drainWake();
    for (std::size_t i = 1; i < fds.size(); ++i) {
        const short events = fds[i].revents;
        if (events == 0) continue;
        std::shared_ptr<std::function<void()>> ready;
        {
            std::lock_guard lock(watchMutex);
            auto it = watches.find(polled[i].fd);
            if (it == watches.end() || it->second.serial != polled[i].serial) continue;
            it->second.running = true;
            ready = it->second.ready;
        }
        (*ready)();
        std::lock_guard lock(watchMutex);
        auto it = watches.find(polled[i].fd);
        if (it == watches.end() || it->second.serial != polled[i].serial) continue;
        it->second.running = false;
        if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            it->second.pausedUntil = realNow() + HUNG_RETRY_MS;
        }
    }
    return true;
}

}  // namespace vexplat::user

namespace vexplat {

void watchDescriptor(int fd, std::function<void()> ready) {
    {
        std::lock_guard lock(user::watchMutex);
        user::watches[fd] = user::Watch{std::make_shared<std::function<void()>>(std::move(ready)),
                                        ++user::lastSerial};
    }
    user::postQueue().wake();
}

void unwatchDescriptor(int fd) {
    std::lock_guard lock(user::watchMutex);
    user::watches.erase(fd);
}

void watchDescriptorOutput(int fd, bool wanted) {
    {
        std::lock_guard lock(user::watchMutex);
        auto it = user::watches.find(fd);
        if (it == user::watches.end() || it->second.output == wanted) return;
        it->second.output = wanted;
    }
    if (wanted) user::postQueue().wake();
}

}  // namespace vexplat
