/*
 * Checks that the parser turns a raw stream with 0xFF escapes into (kind, byte) items, whatever
 * pieces it is fed in. One helper drives a fresh parser over a stream cut at given offsets and
 * gathers the callbacks in order, and the tests compare that list with the expected one. A cut may
 * fall inside an escape, so the parser has to carry its state from one feed to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "comm/parity_marks.h"

namespace {

using vexplat::comm::ParityMarkParser;
using vexplat::comm::Received;

struct Item {
    Received kind;
    std::uint8_t byte;
    bool operator==(const Item&) const = default;
};

// Cuts are ascending offsets no larger than raw.size(), or cut - from would wrap around. The size
// is added as the last cut so that the tail is fed too; a cut of 0 gives an empty first feed.
std::vector<Item> parseInPieces(const std::vector<std::uint8_t>& raw,
                                std::vector<std::size_t> cuts) {
    ParityMarkParser parser;
    std::vector<Item> items;
    std::size_t from = 0;
    cuts.push_back(raw.size());
    for (std::size_t cut : cuts) {
        parser.feed(raw.data() + from, cut - from, [&](Received kind, std::uint8_t byte) {
            items.push_back({kind, byte});
        });
        from = cut;
    }
    return items;
}

// Real 0xFF bytes (doubled), a marked byte, a break, a marked 0xFF, plain data.
const std::vector<std::uint8_t> STREAM = {'a',  0xFF, 0xFF, 'b',  0xFF, 0x00, 'x',  0xFF, 0x00,
                                          0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 'z'};
// The five 0xFF after the break read as two doubled pairs, and the fifth opens the mark 0xFF 0x00
// 0xFF.
const std::vector<Item> EXPECTED = {
    {Received::Data, 'a'},   {Received::Data, 0xFF},   {Received::Data, 'b'},
    {Received::Marked, 'x'}, {Received::Break, 0x00},  {Received::Data, 0xFF},
    {Received::Data, 0xFF},  {Received::Marked, 0xFF}, {Received::Data, 'z'},
};

TEST(ParityMarkParser, ReadsMarksBreaksAndRealFFs) {
    EXPECT_EQ(parseInPieces(STREAM, {}), EXPECTED);
}

TEST(ParityMarkParser, SameResultWhereverTheStreamIsSplit) {
    for (std::size_t cut = 0; cut <= STREAM.size(); ++cut) {
        EXPECT_EQ(parseInPieces(STREAM, {cut}), EXPECTED) << "split at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < STREAM.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(parseInPieces(STREAM, everyByte), EXPECTED);
}

TEST(ParityMarkParser, AllByteValuesPassUnchangedWhenEscaped) {
    std::vector<std::uint8_t> raw;
    std::vector<Item> expected;
    for (int value = 0; value < 256; ++value) {
        raw.push_back(static_cast<std::uint8_t>(value));
        if (value == 0xFF) raw.push_back(0xFF);
        expected.push_back({Received::Data, static_cast<std::uint8_t>(value)});
    }
    EXPECT_EQ(parseInPieces(raw, {}), expected);
}

TEST(ParityMarkParser, AFollowerTheKernelNeverSendsIsKeptAsData) {
    // The cut leaves the 0xFF undecided at the end of the first feed; 'q' settles it, and neither
    // byte is lost.
    EXPECT_EQ(parseInPieces({0xFF, 'q'}, {1}),
              (std::vector<Item>{{Received::Data, 0xFF}, {Received::Data, 'q'}}));
}

}  // namespace
