#include "user/post_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vexplat::user {

PostQueue::PostQueue() {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        // Without it a post from another thread could never wake a waiting loop.
        std::perror("vexplat: eventfd");
        std::abort();
    }
}

PostQueue::~PostQueue() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

void PostQueue::wake() {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is still readable, which is all a wake needs.
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

void PostQueue::drainWake() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
}

void PostQueue::setLive(HWND window, bool live) {
    std::lock_guard lock(mutex_);
    live_[window] = live;
}

namespace {

bool append(std::mutex& mutex, const std::bitset<0x10000>& live, std::deque<MSG>& queue,
            const MSG& msg) {
    std::lock_guard lock(mutex);
    if (msg.hwnd != 0 && !live[msg.hwnd]) return false;
    queue.push_back(msg);
    return true;
}

}  // namespace

bool PostQueue::post(const MSG& msg) {
    if (!append(mutex_, live_, messages_, msg)) return false;
    wake();
    return true;
}

bool PostQueue::postInput(const MSG& msg) {
    if (!append(mutex_, live_, input_, msg)) return false;
    wake();
    return true;
}

void PostQueue::discardFor(HWND window) {
    std::lock_guard lock(mutex_);
    std::erase_if(messages_, [&](const MSG& m) { return m.hwnd == window; });
    std::erase_if(input_, [&](const MSG& m) { return m.hwnd == window; });
}

void PostQueue::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    input_.clear();
}

PostQueue& postQueue() {
    // Never destroyed: other threads may still post while the program exits.
    static PostQueue* queue = new PostQueue();
    return *queue;
}

}  // namespace vexplat::user
