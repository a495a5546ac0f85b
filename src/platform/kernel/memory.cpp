// Global memory and the far heap.
//
// Blocks never move, so a locked global block and a dereferenced far block
// stay where they are until freed (a far block until FarDropFront on it). Far-heap handles carry a
// generation in their high word, so a freed handle resolves to null even after its slot is reused.
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kernel/handle_table.h"
#include "vexplat/kernel.h"
#include "vexplat/testing.h"

namespace vexplat {
namespace {

std::atomic<int> allocationsLeft{-1};

bool allocationAllowed() {
    int left = allocationsLeft.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (allocationsLeft.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

// Zero-filled; at least one byte so an empty block still has its own address.
std::unique_ptr<std::byte[]> zeroedBytes(std::size_t size) {
    if (!allocationAllowed()) return nullptr;
    return std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[size == 0 ? 1 : size]());
}

// Win16 moveable memory topped out a little below 16 MB.
constexpr DWORD GLOBAL_BLOCK_MAX = 0xFF0000;

struct GlobalBlock {
    std::unique_ptr<std::byte[]> bytes;
    DWORD size = 0;
    int locks = 0;
};

struct GlobalMemory {
    std::mutex mutex;
    HandleTable<GlobalBlock> blocks{1, 0xFFFF};
};

GlobalMemory& globalMemory() {
    static GlobalMemory memory;
    return memory;
}

class FarHeap {
public:
    FARPTR allocate(DWORD size) {
        if (size > FAR_BLOCK_MAX) return 0;
        auto bytes = zeroedBytes(size);
        if (!bytes) return 0;
        std::lock_guard lock(mutex_);
        std::uint32_t index;
        if (!freeSlots_.empty()) {
            index = freeSlots_.back();
            freeSlots_.pop_back();
        } else {
            if (used_ >= MAX_SLOTS) return 0;
            index = used_++;
            auto& chunk = chunks_[index / CHUNK_SLOTS];
            if (!chunk.load(std::memory_order_relaxed))
                chunk.store(new Slot[CHUNK_SLOTS], std::memory_order_release);
        }
        Slot& slot = *at(index);
        slot.bytes = std::move(bytes);
        slot.size = size;
        slot.capacity = size;
        slot.offset = 0;
        return handleOf(index, slot.generation);
    }

    void release(FARPTR block) {
        std::lock_guard lock(mutex_);
        Slot* slot = resolve(block);
        if (!slot) return;
        slot->bytes.reset();
        slot->size = slot->capacity = slot->offset = 0;
        // Generation 0 is skipped so that no live handle is ever 0.
        slot->generation = static_cast<WORD>(slot->generation == 0xFFFF ? 1 : slot->generation + 1);
        freeSlots_.push_back(block & 0xFFFF);
    }

    // Without the lock: slots never move, and a block's bytes change only in
    // calls on that block, which its user makes one at a time.
    void* deref(FARPTR block) {
        Slot* slot = resolve(block);
        return slot ? slot->bytes.get() + slot->offset : nullptr;
    }

    // The block's bytes are a window at `offset` into room of `capacity`
    // bytes: dropping bytes moves the window on, and the bytes are moved back
    // to the start only when the window reaches the end of the room. The room
    // is doubled at the first drop, outside the allocation-failure hook: a
    // block whose room cannot grow moves its bytes every time instead.
    bool dropFront(FARPTR block, DWORD count) {
        std::lock_guard lock(mutex_);
        Slot* slot = resolve(block);
        if (!slot) return false;
        const std::size_t size = slot->size;
        if (count >= size) {
            std::memset(slot->bytes.get() + slot->offset, 0, size);
            return true;
        }
        if (slot->capacity == size && size > 0) {
            const std::size_t room = 2 * size;
            if (auto grown = std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[room]())) {
                std::memcpy(grown.get(), slot->bytes.get() + slot->offset, size);
                slot->bytes = std::move(grown);
                slot->capacity = room;
                slot->offset = 0;
            }
        }
        std::byte* bytes = slot->bytes.get();
        if (slot->offset + size + count <= slot->capacity) {
            slot->offset += count;
        } else {
            std::memmove(bytes, bytes + slot->offset + count, size - count);
            slot->offset = 0;
        }
        std::memset(bytes + slot->offset + size - count, 0, count);
        return true;
    }

    DWORD size(FARPTR block) {
        std::lock_guard lock(mutex_);
        Slot* slot = resolve(block);
        return slot ? slot->size : 0;
    }

    ~FarHeap() {
        for (auto& chunk : chunks_) delete[] chunk.load();
    }

private:
    static constexpr std::size_t MAX_SLOTS = 0x10000;
    // Slots come in chunks that are never moved or freed while the heap lives.
    static constexpr std::size_t CHUNK_SLOTS = 256;

    struct Slot {
        std::unique_ptr<std::byte[]> bytes;
        DWORD size = 0;
        std::size_t capacity = 0;
        std::size_t offset = 0;
        WORD generation = 1;
    };

    static FARPTR handleOf(std::uint32_t index, WORD generation) {
        return (static_cast<FARPTR>(generation) << 16) | index;
    }

    Slot* at(std::uint32_t index) const {
        Slot* chunk = chunks_[index / CHUNK_SLOTS].load(std::memory_order_acquire);
        return chunk ? chunk + index % CHUNK_SLOTS : nullptr;
    }

    Slot* resolve(FARPTR block) const {
        const std::uint32_t index = block & 0xFFFF;
        Slot* slot = at(index);
        if (!slot || !slot->bytes || handleOf(index, slot->generation) != block) return nullptr;
        return slot;
    }

    std::mutex mutex_;
    std::array<std::atomic<Slot*>, MAX_SLOTS / CHUNK_SLOTS> chunks_{};
    std::uint32_t used_ = 0;  // slots handed out at least once
    std::vector<std::uint32_t> freeSlots_;
};

// Constant-initialized, so that a look-up needs no guard.
constinit FarHeap heap;

FarHeap& farHeap() { return heap; }

}  // namespace

void failAllocationsAfter(int count) { allocationsLeft.store(count < 0 ? -1 : count); }

}  // namespace vexplat

using vexplat::globalMemory;

extern "C" {

HGLOBAL GlobalAlloc(UINT /*flags: every block is zero-filled*/, DWORD size) {
    if (size > vexplat::GLOBAL_BLOCK_MAX) return 0;
    auto bytes = vexplat::zeroedBytes(size);
    if (!bytes) return 0;
    auto& memory = globalMemory();
    std::lock_guard lock(memory.mutex);
    return static_cast<HGLOBAL>(memory.blocks.add({std::move(bytes), size, 0}));
}

void* GlobalLock(HGLOBAL block) {
    auto& memory = globalMemory();
    std::lock_guard lock(memory.mutex);
    auto* found = memory.blocks.find(block);
    if (!found) return nullptr;
    ++found->locks;
    return found->bytes.get();
}

// Non-zero while the block is still locked.
BOOL GlobalUnlock(HGLOBAL block) {
    auto& memory = globalMemory();
    std::lock_guard lock(memory.mutex);
    auto* found = memory.blocks.find(block);
    if (!found || found->locks == 0) return FALSE16;
    --found->locks;
    return found->locks > 0 ? TRUE16 : FALSE16;
}

// 0 when freed, the handle back when it names no block.
HGLOBAL GlobalFree(HGLOBAL block) {
    auto& memory = globalMemory();
    std::lock_guard lock(memory.mutex);
    return memory.blocks.remove(block) ? 0 : block;
}

FARPTR FarAlloc(DWORD size) { return vexplat::farHeap().allocate(size); }
void FarFree(FARPTR block) { vexplat::farHeap().release(block); }
void* FarDeref(FARPTR block) { return vexplat::farHeap().deref(block); }
DWORD FarSize(FARPTR block) { return vexplat::farHeap().size(block); }
BOOL FarDropFront(FARPTR block, DWORD count) {
    return vexplat::farHeap().dropFront(block, count) ? TRUE16 : FALSE16;
}
}
