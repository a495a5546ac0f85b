// The teletype: control codes, printing and wrap, scrolling into the
// scroll-back with the selection, the FastScroll jump, and bytes of any kind.
#include <random>

#include "screen_fixture.h"
#include "vexplat/testing.h"

namespace controltest {
namespace {

using ScreenTtyTest = ScreenTest;

std::string Trimmed(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

TEST_F(ScreenTtyTest, ControlCodesAndWrap) {
    struct Case {
        const char* what;
        std::int16_t startColumn;
        std::string bytes;
        std::string row0;
        std::string row1;
        int cursorRow;
        int cursorColumn;
    };
    const Case cases[] = {
        {"CR returns to column 0", 0, "AB\rC", "CB", "", 0, 1},
        {"TAB from 0", 0, "\t", "", "", 0, 8},
        {"TAB from 7", 7, "\t", "", "", 0, 8},
        {"TAB from 8", 8, "\t", "", "", 0, 16},
        {"TAB from 75 stops at the last column", 75, "\t", "", "", 0, 79},
        {"TAB from 79 stays", 79, "\t", "", "", 0, 79},
        {"BS blanks the cell it moves to", 0, "abc\b", "ab", "", 0, 2},
        {"BS at column 0 blanks column 0", 0, "a\r\b", "", "", 0, 0},
        {"LF keeps the column", 0, "ab\ncd", "ab", "  cd", 1, 4},
        {"the 80th character wraps at once", 0, std::string(80, 'x'), std::string(80, 'x'), "", 1,
         0},
        {"the 81st character lands on the next row", 0, std::string(80, 'x') + "y",
         std::string(80, 'x'), "y", 1, 1},
        {"SO and SI are swallowed in TTY", 0, "\x0e\x71\x0f", "q", "", 0, 1},
        {"NUL, ESC, DEL and high bytes print", 0, std::string("\0\x1b\x7f\xff", 4),
         std::string("\0\x1b\x7f\xff", 4), "", 0, 4},
        {"FF clears and homes", 5,
         "abc\x0c"
         "d",
         "d", "", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeTerminal(80, 3);
        record().CursorColumn = c.startColumn;
        const std::int16_t g0 = static_cast<std::int16_t>(record().G0Selected);
        Write(c.bytes);
        EXPECT_EQ(Trimmed(Row(0)), c.row0);
        EXPECT_EQ(Trimmed(Row(1)), c.row1);
        EXPECT_EQ(record().CursorRow, c.cursorRow);
        EXPECT_EQ(record().CursorColumn, c.cursorColumn);
        EXPECT_EQ(record().G0Selected, g0);
        TearDown();
        SetUp();
    }
}

TEST_F(ScreenTtyTest, NonDestructiveBackspaceAndBell) {
    MakeTerminal(10, 2);
    record().Backspace = 1;
    Write("ab\b\r\b");
    EXPECT_EQ(Row(0), "ab        ");
    EXPECT_EQ(record().CursorColumn, 0);
    const int beeps = vexplat::messageBeepCount();
    Write("\a\a");
    EXPECT_EQ(vexplat::messageBeepCount(), beeps + 2);
    EXPECT_EQ(record().CursorColumn, 0);
}

TEST_F(ScreenTtyTest, WritingUsesTheCurrentAttribute) {
    MakeTerminal(4, 2);
    ASSERT_EQ(Set(IndexForeColor, 12), 0);
    Write("a");
    ASSERT_EQ(Set(IndexBackColor, 0), 0);
    Write("b\b");
    EXPECT_EQ(Attribute(0, 0), 0x1C);
    EXPECT_EQ(Attribute(0, 1), 0x0C) << "BS blanks the text, not the attribute";
    Write("\x0c");
    EXPECT_EQ(Attribute(1, 3), 0x0C) << "FF erases with the current attribute";
}

TEST_F(ScreenTtyTest, ScrollingRetiresLinesAndCarriesTheSelection) {
    MakeTerminal(3, 2);
    ASSERT_EQ(Set(IndexScrollRows, 2), 0);
    Write("l1\r\nl2");
    // Selected: all of l2 and the start of the row below it.
    record().SelStartRow = 1;
    record().SelEndRow = 1;
    record().SelEndColumn = 2;
    record().SelAnchorRow = 1;
    Write("\r\nl3");
    EXPECT_EQ(Row(-1), "l1 ");
    EXPECT_EQ(record().SelStartRow, 0) << "with its text";
    EXPECT_EQ(record().SelAnchorRow, 0);
    Write("\r\nl4\r\nl5");
    EXPECT_EQ(Row(-2), "l2 ");
    EXPECT_EQ(Row(-1), "l3 ");
    EXPECT_EQ(record().SelStartRow, -2);
    Write("\r\nl6");
    EXPECT_EQ(Row(-2), "l3 ") << "the oldest line is lost";
    EXPECT_EQ(record().SelStartRow, -2) << "no row below -ScrollRows";
    EXPECT_EQ(record().SelEndRow, -2);

    Write("\x0c");
    EXPECT_EQ(Row(-2), "l5 ") << "FF retires every screen row";
    EXPECT_EQ(Row(-1), "l6 ");
    EXPECT_EQ(Row(0), "   ");
    EXPECT_EQ(record().CursorRow, 0);
}

TEST_F(ScreenTtyTest, FormFeedKeepsTheFirstRowsWhenTheScrollBackIsSmaller) {
    MakeTerminal(2, 3);
    ASSERT_EQ(Set(IndexScrollRows, 1), 0);
    Write("a\r\nb\r\nc\x0c");
    EXPECT_EQ(Row(-1), "a ");
}

TEST_F(ScreenTtyTest, FastScrollJumpsByBacklog) {
    struct Case {
        WORD backlog;
        std::int16_t rows;
        std::int16_t fastScroll;
        int jump;
    };
    const Case cases[] = {
        {20000, 25, -1, 25}, {20000, 24, -1, 1}, {16000, 25, -1, 25}, {15999, 25, -1, 20},
        {12000, 20, -1, 20}, {12000, 19, -1, 1}, {8000, 15, -1, 15},  {4000, 10, -1, 10},
        {3999, 25, -1, 5},   {2000, 5, -1, 5},   {1999, 25, -1, 1},   {65535, 25, -1, 25},
        {20000, 25, 1, 1},  // the creation value 1 is not True
        {20000, 25, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.backlog) + " waiting, " + std::to_string(c.rows) + " rows");
        MakeTerminal(10, c.rows);
        ASSERT_EQ(Set(IndexScrollRows, 30), 0);
        record().FastScroll = c.fastScroll;
        record().CursorRow = static_cast<std::int16_t>(c.rows - 1);
        Write("last");
        record().ReceiveBacklog = c.backlog;
        Write("\r\n");
        EXPECT_EQ(record().CursorRow, c.rows - c.jump);
        EXPECT_EQ(Trimmed(Row(c.rows - 1 - c.jump)), "last");
        EXPECT_EQ(Trimmed(Row(c.rows - 1)), "");
        TearDown();
        SetUp();
    }
}

TEST_F(ScreenTtyTest, SmoothScrollTurnsFastScrollOff) {
    MakeTerminal(10, 2);
    record().FastScroll = -1;
    record().SmoothScroll = -1;
    record().ReceiveBacklog = 20000;
    Write("a\r\nb\r\nc");
    EXPECT_EQ(record().FastScroll, 0);
    EXPECT_EQ(Trimmed(Row(0)), "b");
    EXPECT_EQ(Trimmed(Row(1)), "c");
}

TEST_F(ScreenTtyTest, NothingWithoutAGridOrBytes) {
    Create();
    Write("abc");
    EXPECT_EQ(record().CursorColumn, 0);
    MakeTerminal(4, 2);
    Write("");
    EXPECT_EQ(record().CursorColumn, 0);
}

// Escape sequences are not printed as text while Emulation 2..4 have no
// collector in this build.
// Any bytes, any grid: the sanitizer build checks that nothing is read or
// written outside the blocks.
TEST_F(ScreenTtyTest, AnyBytesOnAnyGrid) {
    struct Shape {
        std::int16_t columns;
        std::int16_t rows;
        std::int16_t scrollRows;
    };
    const Shape shapes[] = {{1, 1, 0}, {1, 1, 5}, {3, 2, 7}, {80, 25, 100}, {200, 1, 163}};
    std::mt19937 random(7);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.columns) + "x" + std::to_string(shape.rows));
        MakeTerminal(shape.columns, shape.rows, 100, 60);
        ASSERT_EQ(Set(IndexScrollRows, shape.scrollRows), 0);
        ASSERT_EQ(Set(IndexAutoScroll, 3), 0);
        for (int block = 0; block < 200; ++block) {
            std::string bytes(random() % 300, '\0');
            for (char& byte : bytes) byte = static_cast<char>(random() % 24 == 0 ? 0x0A : random());
            record().ReceiveBacklog = static_cast<WORD>(random());
            record().FastScroll = block % 3 == 0 ? 0 : -1;
            Write(bytes);
            ASSERT_GE(record().CursorRow, 0);
            ASSERT_LT(record().CursorRow, record().Rows);
            ASSERT_LT(record().CursorColumn, record().Columns);
        }
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace controltest
