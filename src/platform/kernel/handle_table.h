// Small-handle tables for the 16-bit handle kinds (files, modules, global
// blocks, GDI objects).
//
// Sixteen bits leave no room for a generation, so values are handed out in
// rotation: a freed handle comes back only after every other value of the
// range has been used, which keeps a stale handle from reaching a new object
// for as long as the range allows.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace vexplat {

template <typename T>
class HandleTable {
public:
    HandleTable(std::uint32_t first, std::uint32_t last)
        : first_(first), last_(last), next_(first) {}

    // 0 when every value of the range is in use.
    std::uint32_t add(T value) {
        const std::uint32_t span = last_ - first_ + 1;
        for (std::uint32_t tried = 0; tried < span; ++tried) {
            const std::uint32_t handle = next_;
            next_ = next_ == last_ ? first_ : next_ + 1;
            if (!entries_.contains(handle)) {
                entries_.emplace(handle, std::move(value));
                return handle;
            }
        }
        return 0;
    }

    T* find(std::uint32_t handle) {
        auto it = entries_.find(handle);
        return it == entries_.end() ? nullptr : &it->second;
    }

    bool remove(std::uint32_t handle) { return entries_.erase(handle) != 0; }

    template <typename Fn>
    void forEach(Fn&& fn) {
        for (auto& [handle, value] : entries_) fn(handle, value);
    }

private:
    std::uint32_t first_;
    std::uint32_t last_;
    std::uint32_t next_;
    std::unordered_map<std::uint32_t, T> entries_;
};

}  // namespace vexplat
