// The posted-message queue: the only part of the loop other threads touch.
//
// Input (keys and mouse) waits in a queue of its own that is read only when
// no posted message waits, as on the original system: the WM_CHAR that
// TranslateMessage posts for one key-down therefore comes before the next
// key-down typed ahead.
//
// The queue keeps its own record of which window handles are alive, so a post from
// any thread can be refused for a dead window without looking at the window
// table, and every post wakes the loop through an eventfd.
#pragma once

#include <bitset>
#include <deque>
#include <mutex>
#include <optional>

#include "vexplat/types.h"

namespace vexplat::user {

class PostQueue {
public:
    PostQueue();
    ~PostQueue();
    PostQueue(const PostQueue&) = delete;
    PostQueue& operator=(const PostQueue&) = delete;

    // Readable while a post may be waiting; the loop polls it.
    int wakeDescriptor() const { return wakeFd_; }
    void drainWake();
    void wake();

    void setLive(HWND window, bool live);
    // Refused (false) for a window that is not alive; window 0 is a thread message.
    bool post(const MSG& msg);
    bool postInput(const MSG& msg);
    // Drops everything queued for the window (it is being destroyed).
    void discardFor(HWND window);
    void clear();

    // The first queued message `accepts` lets through; removed with `remove`.
    template <typename Accept>
    std::optional<MSG> first(bool remove, Accept&& accepts);

private:
    std::mutex mutex_;
    std::deque<MSG> messages_;
    std::deque<MSG> input_;
    std::bitset<0x10000> live_;
    int wakeFd_ = -1;
};

template <typename Accept>
std::optional<MSG> PostQueue::first(bool remove, Accept&& accepts) {
    std::lock_guard lock(mutex_);
    for (std::deque<MSG>* queue : {&messages_, &input_}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (it->hwnd != 0 && !live_[it->hwnd]) {
                it = queue->erase(it);
                continue;
            }
            if (accepts(*it)) {
                MSG found = *it;
                if (remove) queue->erase(it);
                return found;
            }
            ++it;
        }
    }
    return std::nullopt;
}

PostQueue& postQueue();

}  // namespace vexplat::user
