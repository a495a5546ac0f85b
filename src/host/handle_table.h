// Objects named by 32-bit handles that carry a generation, so a handle that
// was handed out once never names another object: a freed slot comes back
// with the next generation, and a slot whose generations run out is retired.
//
// Layout: tag | generation << indexBits | index. The generation starts at 1,
// so no handle is 0.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vexlink::host {

template <typename T>
class HandleTable {
public:
    HandleTable(unsigned indexBits, unsigned generationBits, std::uint32_t tag)
        : indexBits_(indexBits),
          indexMask_((std::uint32_t{1} << indexBits) - 1),
          generationMax_((std::uint32_t{1} << generationBits) - 1),
          tag_(tag) {}

    // 0 when the table is full.
    std::uint32_t add(std::unique_ptr<T> object) {
        std::uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (slots_.size() > indexMask_) return 0;
            index = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        Slot& slot = slots_[index];
        ++slot.generation;
        slot.object = std::move(object);
        ++live_;
        return handleOf(index);
    }

    T* find(std::uint32_t handle) const {
        if ((handle & ~(indexMask_ | (generationMax_ << indexBits_))) != tag_) return nullptr;
        std::uint32_t index = handle & indexMask_;
        if (index >= slots_.size()) return nullptr;
        const Slot& slot = slots_[index];
        if (!slot.object || handleOf(index) != handle) return nullptr;
        return slot.object.get();
    }

    // Takes the object out; the caller decides when it dies.
    std::unique_ptr<T> take(std::uint32_t handle) {
        if (!find(handle)) return nullptr;
        std::uint32_t index = handle & indexMask_;
        std::unique_ptr<T> object = std::move(slots_[index].object);
        if (slots_[index].generation < generationMax_) free_.push_back(index);
        --live_;
        return object;
    }

    bool remove(std::uint32_t handle) { return take(handle) != nullptr; }

    std::size_t size() const { return live_; }

    // Frees every object; generations stay, so old handles stay stale.
    void clear() {
        for (std::uint32_t index = 0; index < slots_.size(); ++index) {
            if (slots_[index].object) {
                slots_[index].object.reset();
                if (slots_[index].generation < generationMax_) free_.push_back(index);
            }
        }
        live_ = 0;
    }

private:
    struct Slot {
        std::uint32_t generation = 0;
        std::unique_ptr<T> object;
    };

    std::uint32_t handleOf(std::uint32_t index) const {
        return tag_ | (slots_[index].generation << indexBits_) | index;
    }

    unsigned indexBits_;
    std::uint32_t indexMask_;
    std::uint32_t generationMax_;
    std::uint32_t tag_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t live_ = 0;
};

}  // namespace vexlink::host
