// A fixed-capacity byte queue; a capacity of 0 holds nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexplat::comm {

// The held bytes start at head_ and run for size_ bytes, wrapping at the end of storage_. The tail
// is computed from these, so size_ alone tells full from empty.
class ByteRing {
public:
    explicit ByteRing(std::size_t capacity) : storage_(capacity) {}

    std::size_t capacity() const { return storage_.size(); }
    std::size_t size() const { return size_; }
    std::size_t room() const { return storage_.size() - size_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }

    // Takes what fits and returns that count; bytes already queued are not overwritten.
    std::size_t push(const std::uint8_t* bytes, std::size_t count) {
        count = std::min(count, room());
        std::size_t done = 0;
        while (done < count) {
            // With capacity 0 the count is already cut to 0, so this modulo is not reached.
            const std::size_t tail = (head_ + size_) % storage_.size();
            // Capacity 8, head_ 5, size_ 1, pushing 4: two bytes go to offset 6, then two to
            // offset 0.
            const std::size_t run = std::min(count - done, storage_.size() - tail);
            std::memcpy(storage_.data() + tail, bytes + done, run);
            size_ += run;
            done += run;
        }
        return count;
    }

    std::size_t pop(std::uint8_t* out, std::size_t count) {
        count = std::min(count, size_);
        std::size_t done = 0;
        while (done < count) {
            const std::size_t run = std::min(count - done, contiguous());
            std::memcpy(out + done, front(), run);
            drop(run);
            done += run;
        }
        return count;
    }

    // The oldest bytes that lie in one piece, for handing to write().
    const std::uint8_t* front() const { return storage_.data() + head_; }
    // Stops at the end of storage_; wrapped bytes show up after a drop of this piece.
    std::size_t contiguous() const { return std::min(size_, storage_.size() - head_); }
    void drop(std::size_t count) {
        count = std::min(count, size_);
        size_ -= count;
        // Restarting at 0 when empty gives the next push one unbroken run and avoids a modulo by
        // zero capacity.
        head_ = size_ == 0 ? 0 : (head_ + count) % storage_.size();
    }

private:
    std::vector<std::uint8_t> storage_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vexplat::comm
