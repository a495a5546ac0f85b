/*
 * Exercises two kinds of memory block reached through handles: far blocks, which are resolved to
 * an address on demand, and global blocks, which are locked and unlocked. Handles must go dead
 * when their block is freed, and new blocks must read as zero. A failure counter shared by both
 * kinds is set by one test and switched off after each, so that it cannot leak into the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vexplat/kernel.h"
#include "vexplat/testing.h"

namespace {

bool allZero(const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    return std::all_of(p, p + size, [](unsigned char b) { return b == 0; });
}

class KernelMemory : public ::testing::Test {
protected:
    void TearDown() override { vexplat::failAllocationsAfter(-1); }
};

TEST_F(KernelMemory, FarBlocksSpanZeroTo65534Bytes) {
    const FARPTR empty = FarAlloc(0);
    ASSERT_NE(empty, 0u);
    EXPECT_NE(FarDeref(empty), nullptr);
    EXPECT_EQ(FarSize(empty), 0u);

    const FARPTR largest = FarAlloc(FAR_BLOCK_MAX);
    ASSERT_NE(largest, 0u);
    EXPECT_EQ(FarSize(largest), 65534u);
    EXPECT_TRUE(allZero(FarDeref(largest), 65534));
    EXPECT_NE(FarDeref(largest), FarDeref(empty));

    EXPECT_EQ(FarAlloc(65535), 0u);
    EXPECT_EQ(FarAlloc(0xFFFFFFFFu), 0u);
    FarFree(empty);
    FarFree(largest);
}

TEST_F(KernelMemory, StaleFarHandleResolvesToNothing) {
    const FARPTR old = FarAlloc(16);
    // The pattern would show through in the reused block if the next FarAlloc did not clear it.
    std::memset(FarDeref(old), 0xAB, 16);
    FarFree(old);
    EXPECT_EQ(FarDeref(old), nullptr);
    EXPECT_EQ(FarSize(old), 0u);

    // The slot is reused at once; the old handle must not reach the new block.
    const FARPTR reused = FarAlloc(16);
    ASSERT_NE(reused, 0u);
    EXPECT_NE(reused, old);
    EXPECT_EQ(FarDeref(old), nullptr);
    EXPECT_TRUE(allZero(FarDeref(reused), 16));
    // Freeing the old handle a second time must not release the block that now uses its slot.
    FarFree(old);
    EXPECT_NE(FarDeref(reused), nullptr);
    FarFree(reused);

    EXPECT_EQ(FarDeref(0), nullptr);
    FarFree(0);
}

// A scroll-back's use: drop rows at the front, write new ones at the end; the
// block must read as the plain memmove would leave it, across the moves back
// to the start of its room.
TEST_F(KernelMemory, DroppingTheFrontOfAFarBlockKeepsTheRestInOrder) {
    constexpr DWORD SIZE = 1000;
    const FARPTR block = FarAlloc(SIZE);
    ASSERT_NE(block, 0u);
    std::vector<unsigned char> expected(SIZE);
    auto* bytes = static_cast<unsigned char*>(FarDeref(block));
    for (DWORD i = 0; i < SIZE; ++i) bytes[i] = expected[i] = static_cast<unsigned char>(i * 7);
    unsigned char next = 1;
    const DWORD counts[] = {80, 1, 0, 160, 999, 80, 333, 80, 80, 500, 80};
    for (int round = 0; round < 40; ++round) {
        for (DWORD count : counts) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", drop " << count);
            ASSERT_EQ(FarDropFront(block, count), TRUE16);
            // The model shifts the rest to the front and fills the end with zeros, so the vacated
            // bytes must read 0 until they are written.
            expected.erase(expected.begin(), expected.begin() + count);
            expected.resize(SIZE, 0);
            // Dropping may change where the block begins, so the address is fetched again each
            // time.
            bytes = static_cast<unsigned char*>(FarDeref(block));
            ASSERT_EQ(FarSize(block), SIZE);
            ASSERT_EQ(std::memcmp(bytes, expected.data(), SIZE), 0);
            // Fresh values go into the tail, so later drops carry known data forward; next wraps
            // to 0 after 255.
            for (DWORD i = SIZE - count; i < SIZE; ++i) bytes[i] = expected[i] = next++;
        }
    }
    EXPECT_EQ(FarDropFront(block, SIZE + 1), TRUE16);
    EXPECT_TRUE(allZero(FarDeref(block), SIZE));
    FarFree(block);
    EXPECT_EQ(FarDropFront(block, 1), FALSE16);
    const FARPTR empty = FarAlloc(0);
    EXPECT_EQ(FarDropFront(empty, 5), TRUE16);
    FarFree(empty);
}

TEST_F(KernelMemory, GlobalBlocksAreZeroFilledAndLockable) {
    for (DWORD size : {DWORD{257}, DWORD{32768}}) {
        const HGLOBAL block = GlobalAlloc(GHND, size);
        ASSERT_NE(block, 0);
        auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
        ASSERT_NE(bytes, nullptr);
        EXPECT_TRUE(allZero(bytes, size));
        std::memset(bytes, 0x5A, size);
        EXPECT_EQ(GlobalLock(block), bytes);
        // GlobalUnlock answers whether locks remain: after two locks, the first call says yes and
        // the second no.
        EXPECT_TRUE(GlobalUnlock(block));  // still locked once
        EXPECT_FALSE(GlobalUnlock(block));
        EXPECT_EQ(GlobalFree(block), 0);
        EXPECT_EQ(GlobalLock(block), nullptr);
        // GlobalFree returns 0 on success and the handle itself on failure, as for this second
        // free.
        EXPECT_EQ(GlobalFree(block), block);
    }
    EXPECT_EQ(GlobalAlloc(GHND, 0x7FFFFFFF), 0);
}

TEST_F(KernelMemory, InjectedFailuresReachBothHeaps) {
    vexplat::failAllocationsAfter(2);
    const FARPTR first = FarAlloc(8);
    const HGLOBAL second = GlobalAlloc(GHND, 8);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0);
    // Two allocations were allowed and the far and the global block used them up, so even a
    // request for zero bytes fails now.
    EXPECT_EQ(FarAlloc(8), 0u);
    EXPECT_EQ(FarAlloc(0), 0u);
    EXPECT_EQ(GlobalAlloc(GHND, 8), 0);

    vexplat::failAllocationsAfter(-1);
    const FARPTR later = FarAlloc(8);
    EXPECT_NE(later, 0u);
    FarFree(first);
    FarFree(later);
    GlobalFree(second);
}

}  // namespace
