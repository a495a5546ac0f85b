// The grid: sizes and their limits, what a resize keeps and loses, the
// scroll-back, out-of-memory paths, the design-time banner.
#include "screen_fixture.h"
#include "vexplat/kernel.h"
#include "vexplat/testing.h"

namespace controltest {
namespace {

using ScreenBufferTest = ScreenTest;

// Sets the selection fields directly, with the anchor on the start cell. Nothing is range-checked,
// so negative rows, which address the scroll-back, pass straight through.
void Select(ControlInstance& r, int startRow, int startColumn, int endRow, int endColumn) {
    r.SelStartRow = static_cast<std::int16_t>(startRow);
    r.SelStartColumn = static_cast<std::int16_t>(startColumn);
    r.SelEndRow = static_cast<std::int16_t>(endRow);
    r.SelEndColumn = static_cast<std::int16_t>(endColumn);
    r.SelAnchorRow = static_cast<std::int16_t>(startRow);
    r.SelAnchorColumn = static_cast<std::int16_t>(startColumn);
}

// Requires start, end and anchor all to be zero. A test must therefore first select something with
// a nonzero coordinate, or this check would hold without the control doing anything.
bool SelectionEmptied(const ControlInstance& r) {
    return r.SelStartRow == 0 && r.SelStartColumn == 0 && r.SelEndRow == 0 && r.SelEndColumn == 0 &&
           r.SelAnchorRow == 0 && r.SelAnchorColumn == 0;
}

TEST_F(ScreenBufferTest, SizesAtTheirLimits) {
    struct Case {
        const char* what;
        std::int16_t columns;  // of the grid before the set
        std::int16_t scrollRows;
        WORD index;
        std::int16_t value;
        LRESULT result;
    };
    // The grid limit lies between 65534 cells, accepted, and 65535, refused with 380. The
    // scroll-back has a lower one: 16383 x 2 = 32766 passes, while 16383 x 3 = 49149 is refused
    // although the 3 x 2 grid itself would fit.
    const Case cases[] = {
        {"2 x 32767 = 65534 cells", 2, 0, IndexRows, 32767, 0},
        {"3 x 21845 = 65535 cells", 3, 0, IndexRows, 21845, 380},
        {"no rows", 2, 0, IndexRows, 0, 380},
        {"negative columns", 2, 0, IndexColumns, -1, 380},
        {"32767 columns, 2 rows", 2, 0, IndexColumns, 32767, 0},
        {"scroll-back 400 x 81 = 32400", 2, 400, IndexColumns, 81, 0},
        // A 16-bit product would wrap to 14465 and the block be too small.
        {"scroll-back 400 x 200 = 80000", 2, 400, IndexColumns, 200, 380},
        {"scroll-back 16383 x 2 = 32766", 1, 16383, IndexColumns, 2, 0},
        {"scroll-back 16383 x 3", 1, 16383, IndexColumns, 3, 380},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeTerminal(c.columns, 2);
        ASSERT_EQ(Set(IndexScrollRows, c.scrollRows), 0);
        // Column 0 survives every accepted size. In row 1 its offset equals the column count, so
        // going from 2 to 32767 columns moves the character from offset 2 to 32767, and the later
        // Row(1) check proves that the rows were moved.
        Poke(1, 0, 'c', 0x1F);
        Select(record(), 0, 0, 1, 0);
        const std::int16_t rows = record().Rows;
        const FARPTR text = record().ScreenText;
        EXPECT_EQ(Set(c.index, c.value), c.result);
        EXPECT_TRUE(SelectionEmptied(record())) << "emptied first, whatever the outcome";
        EXPECT_EQ(Row(1)[0], 'c');
        // A refused value must leave both dimensions and the text block itself as they were; only
        // the selection is lost.
        if (c.result != 0) {
            EXPECT_EQ(record().Columns, c.columns);
            EXPECT_EQ(record().Rows, rows);
            EXPECT_EQ(record().ScreenText, text);
        } else {
            // Widened before multiplying, because 65534 does not fit the 16-bit fields.
            const std::size_t cells = static_cast<std::size_t>(record().Columns) * record().Rows;
            // The text block takes exactly one byte per cell, whereas the scroll-back block need
            // only be large enough.
            EXPECT_EQ(FarSize(record().ScreenText), cells);
            EXPECT_GE(FarSize(record().ScrollBackText),
                      static_cast<std::size_t>(record().ScrollRows) * record().Columns);
        }
        // Each case needs a fresh window and record. The SetUp after the last case leaves a live
        // fixture for the TearDown that the test framework runs itself.
        TearDown();
        SetUp();
    }
}

TEST_F(ScreenBufferTest, ShrinkingLosesCellsAndGrowingBringsBlanks) {
    MakeTerminal(4, 3);
    Write("abc\r\nefg\r\nijk");
    EXPECT_EQ(record().CursorColumn, 3);
    EXPECT_EQ(record().CursorRow, 2);
    // Changes only the low half of the attribute, from 0x1F to 0x1E, so cells blanked by a later
    // resize can be told from cells written earlier.
    ASSERT_EQ(Set(IndexForeColor, 14), 0);  // the attribute of the regained cells

    ASSERT_EQ(Set(IndexColumns, 2), 0);
    EXPECT_EQ(record().CursorColumn, 1) << "moved to the new last column";
    ASSERT_EQ(Set(IndexRows, 2), 0);
    EXPECT_EQ(record().CursorRow, 1) << "moved to the new last row";
    // Growing back to 4 x 3 must not revive "c", "g" or the third line: they were dropped when the
    // grid shrank.
    ASSERT_EQ(Set(IndexColumns, 4), 0);
    ASSERT_EQ(Set(IndexRows, 3), 0);

    EXPECT_EQ(Row(0), "ab  ");
    EXPECT_EQ(Row(1), "ef  ");
    EXPECT_EQ(Row(2), "    ");
    // Cell (0, 1) was never cut and keeps its old attribute. Cell (0, 2) came back with the
    // columns and (2, 0) with the rows, so both growth paths are checked for the current colour.
    EXPECT_EQ(Attribute(0, 1), 0x1F);
    EXPECT_EQ(Attribute(0, 2), 0x1E);
    EXPECT_EQ(Attribute(2, 0), 0x1E);
}

TEST_F(ScreenBufferTest, TheSameSizeKeepsTheTextButEmptiesTheSelection) {
    MakeTerminal(4, 2);
    Write("abcd");
    // Compared after the set to show that an unchanged size leaves the text in the same block.
    const FARPTR text = record().ScreenText;
    Select(record(), 0, 1, 0, 3);
    ASSERT_EQ(Set(IndexColumns, 4), 0);
    EXPECT_EQ(record().ScreenText, text);
    EXPECT_EQ(Row(0), "abcd");
    EXPECT_TRUE(SelectionEmptied(record()));
}

TEST_F(ScreenBufferTest, OutOfMemoryKeepsTheOldGrid) {
    // Each of the four blocks of a resize can be the one that fails.
    for (int granted = 0; granted < 4; ++granted) {
        SCOPED_TRACE(granted);
        MakeTerminal(4, 2);
        Write("abcd");
        const FARPTR text = record().ScreenText;
        // Grants this many allocations and fails the next, so 0 fails the first block and 3 the
        // fourth. It has to follow MakeTerminal, which needs its own allocations to succeed.
        vexplat::failAllocationsAfter(granted);
        EXPECT_EQ(Set(IndexColumns, 8), 7);
        // -1 lifts the limit, which the successful retry below depends on.
        vexplat::failAllocationsAfter(-1);
        EXPECT_EQ(record().Columns, 4);
        EXPECT_EQ(record().ScreenText, text);
        EXPECT_EQ(Row(0), "abcd");
        EXPECT_EQ(Set(IndexColumns, 8), 0) << "the next attempt succeeds";
        TearDown();
        SetUp();
    }
}

TEST_F(ScreenBufferTest, AGridThatCannotBeMadeLeavesAGreyWindowUntilTheNextResize) {
    // MakeTerminal cannot be used here, because it asserts that a grid exists; the window size is
    // therefore set by hand.
    Create();
    record().Width = 40 * TWIPS_PER_PIXEL;
    record().Height = 40 * TWIPS_PER_PIXEL;
    vexplat::failAllocationsAfter(0);
    EXPECT_EQ(Set(IndexEmulation, 1), 0) << "the Emulation value stands";
    vexplat::failAllocationsAfter(-1);
    EXPECT_EQ(record().Emulation, 1);
    EXPECT_EQ(record().ScreenText, 0u);
    Paint();
    EXPECT_EQ(Pixel(5, 5), NO_GRID_GREY);
    // GetCounted returns "(none)" when the read fails or yields no string handle, which differs
    // from the empty text of an existing blank property.
    EXPECT_EQ(GetCounted(IndexText), "(none)");
    // Write asserts a result of 0, so output without a grid must be accepted and dropped, not
    // reported as an error.
    Write("no grid, nothing happens");
    Send(WM_SETFOCUS);
    EXPECT_EQ(vexplat::caretState().x, 0);
    EXPECT_EQ(vexplat::caretState().y, 0);

    // Emulation is still 1, so with memory available again a change of Rows is enough to build the
    // grid.
    ASSERT_EQ(Set(IndexRows, 25), 0);
    EXPECT_NE(record().ScreenText, 0u);
}

TEST_F(ScreenBufferTest, DesignTimeBanner) {
    struct Case {
        WORD mode;
        std::int16_t columns;
        std::int16_t rows;
        std::vector<std::string> expected;
    };
    // The banner is 32 characters long and wraps at the cell, not the word. It needs more than 32
    // cells: 11 x 3 = 33 shows it, 8 x 4 = 32 stays blank.
    const Case cases[] = {
        {HOST_MODE_DESIGN,
         40,
         2,
         {"Vexlink Control Version 2.10.007        ", std::string(40, ' ')}},
        {HOST_MODE_DESIGN, 20, 2, {"Vexlink Control Vers", "ion 2.10.007        "}},
        {HOST_MODE_DESIGN, 11, 3, {"Vexlink Con", "trol Versio", "n 2.10.007 "}},
        {HOST_MODE_DESIGN, 8, 4, {"        ", "        ", "        ", "        "}},  // 32 cells
        {HOST_MODE_RUN, 40, 2, {std::string(40, ' '), std::string(40, ' ')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        // The mode has to be in place before MakeTerminal builds the grid whose contents are
        // compared.
        host().mode = c.mode;
        MakeTerminal(c.columns, c.rows);
        for (std::size_t row = 0; row < c.expected.size(); ++row) {
            EXPECT_EQ(Row(static_cast<int>(row)), c.expected[row]);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(ScreenBufferTest, ScrollRowsDiscardsTheScrollBackAndItsSelection) {
    MakeTerminal(3, 2);
    ASSERT_EQ(Set(IndexScrollRows, 4), 0);
    // Four lines on a two-row screen push out "aa" and then "bb". Row -1 is the line retired last,
    // so "bb" is nearest the screen.
    Write("aa\r\nbb\r\ncc\r\ndd");
    EXPECT_EQ(Row(-1), "bb ");
    EXPECT_EQ(Row(-2), "aa ");
    Select(record(), -2, 0, -1, 2);

    ASSERT_EQ(Set(IndexColumns, 5), 0);
    EXPECT_EQ(Row(-1), "bb   ") << "a Columns change keeps the lines, padded";
    ASSERT_EQ(Set(IndexColumns, 2), 0);
    EXPECT_EQ(Row(-2), "aa") << "and cut";

    Select(record(), -4, 0, -1, 1);
    // Even growing from 4 to 5 rows drops the stored lines, unlike the Columns changes above.
    ASSERT_EQ(Set(IndexScrollRows, 5), 0);
    EXPECT_EQ(Row(-2), "  ") << "every ScrollRows change starts empty";
    EXPECT_TRUE(SelectionEmptied(record()));
    Select(record(), -5, 0, -1, 1);
    ASSERT_EQ(Set(IndexScrollRows, 0), 0);
    EXPECT_TRUE(SelectionEmptied(record())) << "no rows below -ScrollRows are left selected";
    EXPECT_EQ(GetCounted(IndexScrollText), "");
}

TEST_F(ScreenBufferTest, EmulationZeroKeepsTheGridUntilTheNextResize) {
    MakeTerminal(10, 2);
    Write("kept");
    ASSERT_EQ(Set(IndexEmulation, 0), 0);
    EXPECT_NE(record().ScreenText, 0u);
    EXPECT_EQ(WindowSize(), std::make_pair(28, 28)) << "the icon size";
    ASSERT_EQ(Set(IndexEmulation, 1), 0);
    EXPECT_EQ(Row(0), "kept      ");
    ASSERT_EQ(Set(IndexEmulation, 0), 0);
    // With Emulation at 0, setting it back to 1 still found the old text; this resize is what
    // frees both blocks.
    ASSERT_EQ(Set(IndexRows, 3), 0);
    EXPECT_EQ(record().ScreenText, 0u) << "a resize without an emulation releases it";
    EXPECT_EQ(record().ScrollBackText, 0u);
}

TEST_F(ScreenBufferTest, TextProperties) {
    MakeTerminal(4, 3);
    ASSERT_EQ(Set(IndexScrollRows, 3), 0);
    EXPECT_EQ(GetCounted(IndexText), "\r\n\r\n\r\n");
    EXPECT_EQ(GetCounted(IndexScrollText), "") << "a blank scroll-back";
    Write("ab");
    EXPECT_EQ(GetCounted(IndexText), "ab\r\n\r\n\r\n");
    // The first two line feeds reach the bottom row and the next two scroll, retiring "ab" and one
    // blank row. The third scroll-back row was never filled and is left out of ScrollText.
    Write("\r\n\r\n\r\n\r\nx y");
    EXPECT_EQ(GetCounted(IndexScrollText), "ab\r\n\r\n") << "blank lines after the first kept";
    EXPECT_EQ(GetCounted(IndexText), "\r\n\r\nx y\r\n");

    // The explicit length keeps the zero byte, which fills the fourth column and makes "!" wrap to
    // the next row.
    ASSERT_EQ(SetCounted(IndexText, std::string("new\0!", 5)), 0);
    EXPECT_EQ(GetCounted(IndexText), std::string("new\0\r\n!\r\n\r\n", 11))
        << "Text clears, then writes any byte";
    EXPECT_EQ(GetCounted(IndexScrollText), "x y\r\n") << "the cleared rows retired";

    // A 2 x 32767 grid: the text is larger than any 16-bit size.
    ASSERT_EQ(Set(IndexScrollRows, 0), 0);
    // Columns must shrink first: 4 x 32767 = 131068 cells would be refused.
    ASSERT_EQ(Set(IndexColumns, 2), 0);
    ASSERT_EQ(Set(IndexRows, 32767), 0);
    // Two bytes of line end for each row plus the three remaining characters give 65537, just past
    // 65535.
    EXPECT_EQ(GetCounted(IndexText).size(), 32767u * 2 + 3) << "ne, ! and the line ends";

    vexplat::failAllocationsAfter(0);
    LRESULT error = 0;
    GetCounted(IndexText, &error);
    EXPECT_EQ(error, 7);
}

TEST_F(ScreenBufferTest, CursorRowAndColumnAreOneBased) {
    MakeTerminal(10, 5);
    struct Case {
        WORD index;
        std::int16_t value;
        LRESULT result;
        std::int16_t stored;
    };
    // Order matters: a refused value must leave the position set by the case before it. Setting 0
    // is accepted and reads back as 1, the same as setting 1.
    const Case cases[] = {
        {IndexCursorRow, 0, 0, 0},       {IndexCursorRow, 1, 0, 0},
        {IndexCursorRow, 5, 0, 4},       {IndexCursorRow, 6, 380, 4},
        {IndexCursorRow, -1, 380, 4},    {IndexCursorColumn, 10, 0, 9},
        {IndexCursorColumn, 11, 380, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(c.index, c.value), c.result) << c.index << " " << c.value;
        std::int16_t value = 0;
        ASSERT_EQ(GetWord(c.index, value), 0);
        EXPECT_EQ(value, c.stored + 1);
    }
}

}  // namespace
}  // namespace controltest
