// VT52: the command byte at index 2, direct cursor addressing across
// blocks, identify, and the switch to ANSI.
#include "emulation_fixture.h"

namespace controltest {
namespace {

using Vt52Test = EmulationTest;

TEST_F(Vt52Test, Commands) {
    struct Case {
        const char* what;
        std::initializer_list<std::string> blocks;
        int startRow;
        int startColumn;
        const char* row;  // the start row, trimmed
        int cursorRow;
        int cursorColumn;
    };
    // ESC [ Y takes a row byte and a column byte, each less 32: 0x25 gives 5 and 0x2A gives 10.
    // 0x7F gives 95, which stops at 24 and 79. In ESC A x y the A just fills index 1, x is used up
    // as an unknown command, and y is printed. After ESC [ < the block stays VT52, so in ESC A B
    // the B is the command and moves the cursor from row 5 to 6.
    const Case cases[] = {
        {"ESC [ A is cursor up", {"\x1b[A"}, 3, 2, "", 2, 2},
        {"ESC A takes the next text byte as its command",
         {"\x1b"
          "Axy"},
         3,
         2,
         "  y",
         3,
         3},
        {"ESC [ I stays on row 0", {"\x1b[I"}, 0, 2, "", 0, 2},
        {"ESC [ B on the last row does not scroll", {"ab\x1b[B"}, 24, 0, "ab", 24, 2},
        {"ESC [ C stays on the last column", {"\x1b[C"}, 0, 79, "", 0, 79},
        {"ESC [ D stays on column 0", {"\x1b[D"}, 0, 0, "", 0, 0},
        {"ESC [ H homes", {"\x1b[H"}, 5, 5, "", 0, 0},
        {"ESC [ K erases to the end of the row", {"abcd\x1b[D\x1b[D\x1b[K"}, 1, 0, "ab", 1, 2},
        {"ESC [ J erases to the end of the screen", {"abcd\r\n\x1b[A\x1b[J"}, 1, 0, "", 1, 0},
        {"unknown commands are used up", {"\x1b[qz"}, 0, 0, "z", 0, 1},
        {"ESC [ Y 0x25 0x2A", {"\x1b[Y\x25\x2a"}, 0, 0, "", 5, 10},
        {"ESC [ Y beyond the screen stops at its edge", {"\x1b[Y\x7f\x7f"}, 0, 0, "", 24, 79},
        {"ESC [ Y below 32 and high bytes give 0", {"\x1b[Y\x10\xff"}, 3, 3, "", 0, 0},
        {"ESC [ Y over three blocks", {"\x1b[", "Y\x25", "\x2a"}, 0, 0, "", 5, 10},
        {"ESC over one block each", {"\x1b", "[", "Y", "\x21", "\x22x"}, 0, 0, "", 1, 3},
        {"ESC [ < still reads the rest of the block as VT52",
         {"\x1b[<\x1b"
          "AB"},
         5,
         0,
         "",
         6,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeTerminal(80, 25, 640, 400, VT52);
        record().CursorRow = static_cast<std::int16_t>(c.startRow);
        record().CursorColumn = static_cast<std::int16_t>(c.startColumn);
        Feed(c.blocks);
        // Read from the row the case started on, which need not be the one the cursor ended on.
        EXPECT_EQ(Trimmed(c.startRow), c.row);
        EXPECT_EQ(record().CursorRow, c.cursorRow);
        EXPECT_EQ(record().CursorColumn, c.cursorColumn);
        EXPECT_EQ(record().SequenceLength, 0);
        Fresh();
    }
}

TEST_F(Vt52Test, EraseUsesTheCurrentAttribute) {
    MakeTerminal(10, 3, 640, 400, VT52);
    ASSERT_EQ(Set(IndexForeColor, 2), 0);
    // The cursor steps back from column 3 to 2, so the erase covers the c and runs to column 9.
    // Both ends are checked: a cell that held text and one not written to.
    Write("abc\x1b[D\x1b[K");
    EXPECT_EQ(Attribute(0, 2), (0x10 | 2));
    EXPECT_EQ(Attribute(0, 9), (0x10 | 2));
}

TEST_F(Vt52Test, IdentifyAndTheSwitchToAnsi) {
    MakeTerminal(80, 25, 640, 400, VT52);
    Write("\x1b[Z");
    OpenSim();
    Write("\x1b[Z");
    EXPECT_EQ(Sent(), "\x1b[/Z") << "sent only once the port is open";
    Write("\x1b[<");
    EXPECT_EQ(record().Emulation, ANSI);
    // Row 5 leaves room both ways, so the two readings of ESC A B differ: VT52 would go down to 6
    // and print nothing, ANSI goes up to 4 and prints the B.
    record().CursorRow = 5;
    Write(
        "\x1b"
        "AB");
    EXPECT_EQ(record().CursorRow, 4) << "the next block is ANSI: ESC A is cursor up";
    EXPECT_EQ(Trimmed(4), "B");
}

}  // namespace
}  // namespace controltest
