// ANSI and VT100 sequences: blocks in, then the screen, the cursor, the
// attribute and the bytes answered on a sim port.
#include <random>

#include "emulation_fixture.h"

namespace controltest {
namespace {

using SequenceTest = EmulationTest;

// One row of the table below. The text check looks at row 0 even when the cursor starts lower, so
// for a case starting on row 5 an empty row0 says that nothing was drawn at the top; the cursor
// fields carry the real result.
struct Case {
    const char* what;
    std::int16_t emulation;
    std::initializer_list<std::string> blocks;
    int startRow;
    int startColumn;
    const char* row0;  // trimmed; nullptr: not checked
    int cursorRow;
    int cursorColumn;
};

// A string of its own, because a hex escape takes in every hex digit after it: "\x1bD" would be
// read as one escape, while ESC + "D" is two bytes. Literals further down are cut into pieces
// before 7, 8, c, A and D for the same reason.
const std::string ESC = "\x1b";
// With ESC and [ these make 48 bytes held, so a final A is the 49th and still executes; as a count
// the digits are huge, which takes the cursor from row 5 to row 0. Two more digits in blocks of
// their own reach the limit: the first is the 49th, the second would be the 50th and is lost. The
// A then meets the same limit and ends the sequence without moving, and X is printed at column 0
// of row 5.
const std::string FORTY_SIX_DIGITS(46, '1');

// On 80 x 25, cursor placed first at (startRow, startColumn).
const Case CASES[] = {
    {"ESC [ 3 A on row 1 stops at row 0", VT100, {ESC + "[3A"}, 1, 0, "", 0, 0},
    {"ESC [ 0 A moves one row", VT100, {ESC + "[0A"}, 5, 0, "", 4, 0},
    {"ESC [ A moves one row", ANSI, {ESC + "[A"}, 5, 0, "", 4, 0},
    {"a backspace cancels the digit before it", VT100, {ESC + "[12\b5A"}, 20, 0, "", 5, 0},
    {"only one digit is cancelled", VT100, {ESC + "[12\b\b5A"}, 20, 0, "", 5, 0},
    {"a leading backspace is skipped", VT100, {ESC + "[\b3A"}, 20, 0, "", 17, 0},
    {"ESC [ 99 ; 99 H is outside and ignored", VT100, {ESC + "[99;99H"}, 3, 4, "", 3, 4},
    {"ESC [ H homes", ANSI, {ESC + "[H"}, 3, 4, "", 0, 0},
    {"ESC [ 0 ; 0 H homes", VT100, {ESC + "[0;0H"}, 3, 4, "", 0, 0},
    {"ESC [ 5 ; 10 f", VT100, {ESC + "[5;10f"}, 0, 0, "", 4, 9},
    {"ESC [ C and D clamp at the margins", VT100, {ESC + "[200C"}, 0, 5, "", 0, 79},
    {"ANSI ESC D is cursor left", ANSI, {ESC + "D"}, 2, 5, "", 2, 4},
    {"VT100 ESC D is index, down a row", VT100, {ESC + "D"}, 2, 5, "", 3, 5},
    {"ANSI ESC ( B ends at B: cursor down", ANSI, {ESC + "(B"}, 2, 5, "", 3, 5},
    {"VT100 ESC ( B designates and moves nothing", VT100, {ESC + "(B"}, 2, 5, "", 2, 5},
    {"ANSI ESC 7 swallows up to the next final", ANSI, {ESC + "7xyA"}, 2, 0, "", 1, 0},
    {"VT100 ESC M at the top stays", VT100, {ESC + "M"}, 0, 3, "", 0, 3},
    {"VT100 ESC E is CR and index", VT100, {"ab" + ESC + "Ec"}, 0, 0, "ab", 1, 1},
    {"ESC x drops the rest of its block only", VT100, {"a" + ESC + "xbc", "d"}, 0, 0, "ad", 0, 2},
    {"ESC [ split over two blocks", VT100, {"ab" + ESC + "[", "1D", "c"}, 0, 0, "ac", 0, 2},
    {"a NUL ends an ESC [ sequence unexecuted",
     VT100,
     {ESC + "[2" + std::string(1, '\0') + "A"},
     0,
     0,
     "A",
     0,
     1},
    {"a NUL ends an ESC # sequence unexecuted",
     VT100,
     {ESC + "#" + std::string(1, '\0') + "8"},
     0,
     0,
     "8",
     0,
     1},
    {"a 49-byte sequence still executes",
     VT100,
     {ESC + "[" + FORTY_SIX_DIGITS + "A"},
     5,
     0,
     "",
     0,
     0},
    {"48 bytes held: the byte that makes 50 is lost, then the final is dropped",
     VT100,
     {ESC + "[" + FORTY_SIX_DIGITS, "1", "1", "AX"},
     5,
     0,
     "",
     5,
     1},
    {"a final that would pass 50 drops the sequence unexecuted",
     VT100,
     {ESC + "[" + FORTY_SIX_DIGITS, "11111A", "X"},
     5,
     0,
     "",
     5,
     1},
    {"unknown finals run on to the next byte of the set",
     ANSI,
     {"abc\r" + ESC + "[2LxyK"},
     0,
     0,
     "",
     0,
     0},
    {"ANSI ESC [ 2 J homes", ANSI, {"abc" + ESC + "[2J"}, 0, 0, "", 0, 0},
    {"VT100 ESC [ 2 J keeps the cursor", VT100, {"abc" + ESC + "[2J"}, 0, 0, "", 0, 3},
    {"ESC [ K erases from the cursor", VT100, {"abcdef\r\x1b[3C\x1b[K"}, 0, 0, "abc", 0, 3},
    {"ESC [ 1 K erases through the cursor",
     VT100,
     {"abcdef\r\x1b[3C\x1b[1K"},
     0,
     0,
     "    ef",
     0,
     3},
    {"ESC [ 2 K erases the row", ANSI, {"abcdef\x1b[2K"}, 0, 0, "", 0, 6},
    {"ESC [ 1 J erases from the top through the cursor",
     VT100,
     {"abcdef\r\x1b[3C\x1b[1J"},
     0,
     0,
     "    ef",
     0,
     3},
    {"ESC # 8 fills the screen with E and homes",
     VT100,
     {"ab" + ESC + "#8"},
     4,
     0,
     "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE",
     0,
     0},
    {"ESC c clears and homes", VT100, {"ab" + ESC + "c"}, 4, 0, "", 0, 0},
    {"ESC ? 3 h clears and keeps the cursor", VT100, {"ab" + ESC + "[?3h"}, 0, 0, "", 0, 2},
};

TEST_F(SequenceTest, Sequences) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        MakeTerminal(80, 25, 640, 400, c.emulation);
        // Placed through the record and not with ESC [ H, so a case does not depend on another
        // sequence working.
        record().CursorRow = static_cast<std::int16_t>(c.startRow);
        record().CursorColumn = static_cast<std::int16_t>(c.startColumn);
        Feed(c.blocks);
        if (c.row0) {
            EXPECT_EQ(Trimmed(0), c.row0);
        }
        EXPECT_EQ(record().CursorRow, c.cursorRow);
        EXPECT_EQ(record().CursorColumn, c.cursorColumn);
        // No case may leave a sequence half collected, or the next bytes received would be taken
        // as part of it.
        EXPECT_EQ(record().SequenceLength, 0);
        // Unloads and reloads the module with a new window, so that modes, tab stops and character
        // sets do not carry over to the next case. The checks in the loop are EXPECTs, so a
        // failing case still gets here.
        Fresh();
    }
}

// The erase moves the three visible rows into the scroll rows, which puts abc at row -3. Six
// scroll rows leave room for two screens, so a second clear, one for each block, would show as abc
// at row -6.
TEST_F(SequenceTest, ASplitEraseClearsOnce) {
    MakeTerminal(10, 3, 640, 400, VT100);
    ASSERT_EQ(Set(IndexScrollRows, 6), 0);
    Feed({"abc\x1b[", "2J"});
    EXPECT_EQ(Trimmed(-3), "abc") << "three rows retired once, not six";
    EXPECT_EQ(Trimmed(0), "");
}

// Attribute after the sequence, from grey on black (7) with that as the
// default, under each emulation and filter.
TEST_F(SequenceTest, GraphicRendition) {
    struct Rendition {
        const char* sequence;
        std::int16_t emulation;
        std::int16_t filter;
        BYTE attribute;
    };
    // The low three bits of an attribute are the foreground, 0x08 is bright, the next three bits
    // are the background and 0x80 is blink. For 1;31;44 from 0x07: 1 gives 0x0F, 31 puts red (4)
    // in the low bits for 0x0C, and 44 puts blue (1) in the background for 0x1C. Filter 2 drops
    // the colours under VT100, which leaves the 0x0F of the 1, but changes nothing under ANSI. An
    // empty number counts as 0, so ;1 resets first and then brightens.
    const Rendition cases[] = {
        {"\x1b[1;31;44m", VT100, 0, 0x1C},   {"\x1b[1;31;44m", VT100, 1, 0x1C},
        {"\x1b[1;31;44m", VT100, 2, 0x0F},   {"\x1b[1;31;44m", ANSI, 0, 0x1C},
        {"\x1b[1;31;44m", ANSI, 2, 0x1C},    {"\x1b[32;45m", ANSI, 0, 0x52},
        {"\x1b[33;46m", VT100, 0, 0x36},     {"\x1b[5m", VT100, 0, 0x87},
        {"\x1b[4m", ANSI, 0, 0x0F},          {"\x1b[7m", ANSI, 0, 0x70},
        {"\x1b[8m", VT100, 0, 0x00},         {"\x1b[1;31;0m", VT100, 0, 0x07},
        {"\x1b[;1m", ANSI, 0, 0x0F},         {"\x1b[31;2m", ANSI, 0, 0x07},
        {"\x1b[1m\x1b[22m", VT100, 0, 0x07}, {"\x1b[40000m", VT100, 0, 0x07},
    };
    for (const Rendition& c : cases) {
        // Skips the ESC byte to keep the trace readable.
        SCOPED_TRACE(std::string(c.sequence + 1) + " emulation " + std::to_string(c.emulation) +
                     " filter " + std::to_string(c.filter));
        MakeTerminal(20, 2, 640, 400, c.emulation);
        StartFromGrey();
        ASSERT_EQ(Set(IndexColorFilter, c.filter), 0);
        // The x shows that the attribute also reaches a cell that is written, not just the record.
        Write(std::string(c.sequence) + "x");
        EXPECT_EQ(record().CurrentAttribute, c.attribute);
        EXPECT_EQ(Attribute(0, 0), c.attribute);
        Fresh();
    }
}

TEST_F(SequenceTest, DefaultsDifferBetweenAnsiAndVt100) {
    // Normal 0x1C (bright red on blue), reverse 0xC1.
    for (std::int16_t emulation : {ANSI, VT100}) {
        SCOPED_TRACE(emulation);
        MakeTerminal(20, 2, 640, 400, emulation);
        ASSERT_EQ(Set(IndexForeColor, 12), 0);
        ASSERT_EQ(Set(IndexBackColor, 1), 0);
        // A reset goes back to the two colour properties under VT100, 1 * 16 + 12 = 0x1C, but to
        // plain 0x07 under ANSI whatever the properties say.
        Write("\x1b[m");
        EXPECT_EQ(record().CurrentAttribute, emulation == ANSI ? 0x07 : 0x1C);
        Write("\x1b[7m");
        EXPECT_EQ(record().CurrentAttribute, emulation == ANSI ? 0x70 : 0xC1);
        // VT100 erases with the default, ANSI with the current attribute.
        Write("\x1b[32m\x1b[2K");
        // Column 5 was not written to, so its attribute comes from the erase. The 32 changes just
        // the low three bits: 0x70 becomes 0x72 and 0xC1 becomes 0xC2.
        EXPECT_EQ(Attribute(0, 5), emulation == ANSI ? 0x72 : 0x1C);
        EXPECT_EQ(record().CurrentAttribute, emulation == ANSI ? 0x72 : 0xC2);
        Fresh();
    }
}

TEST_F(SequenceTest, ScreenModes) {
    MakeTerminal(20, 3, 640, 400, VT100);
    StartFromGrey();
    // Reverse swaps the two halves of the attribute, 0x07 to 0x70, and the l form swaps them back.
    Write("\x1b[?5h");
    EXPECT_EQ(record().ReverseScreen, -1);
    EXPECT_EQ(record().CurrentAttribute, 0x70);
    Write("ab\x1b[K");
    EXPECT_EQ(Attribute(0, 0), 0x70) << "cells written keep their attribute";
    EXPECT_EQ(Attribute(0, 5), 0x70) << "erased with the reverse attribute";
    Write("\x1b[?5l");
    EXPECT_EQ(record().CurrentAttribute, 0x07);
    EXPECT_EQ(record().ReverseScreen, 0);

    Write("\x1b[?4h");
    EXPECT_EQ(record().SmoothScroll, -1);
    EXPECT_EQ(record().FastScroll, 0);
    Write("\x1b[?4l");
    EXPECT_EQ(record().SmoothScroll, 0);
    EXPECT_EQ(record().FastScroll, -1);

    Write("\x1b[?7;5l");
    EXPECT_EQ(record().AutoWrap, 0) << "only the first number counts";
    EXPECT_EQ(record().ReverseScreen, 0);
    // With the wrap off, bytes past the edge overwrite the last of the 20 columns: 19 x stay, and
    // the y written last is what column 19 shows.
    Write("\r" + std::string(25, 'x') + "y");
    EXPECT_EQ(Trimmed(0), std::string(19, 'x') + "y");
    EXPECT_EQ(record().CursorRow, 0);
    Write("\x1b[?7h\x1b[20l");
    // AutoWrap is 1 when on, while ReverseScreen, SmoothScroll and FastScroll are -1, so the exact
    // value matters in these checks.
    EXPECT_EQ(record().AutoWrap, 1);
}

TEST_F(SequenceTest, LineDrawingTurnsTheWrapOff) {
    MakeTerminal(80, 3, 640, 400, VT100);
    // Under the drawing set l, q and k become the corner, line and corner of a box in the PC
    // character set. Choosing the set clears AutoWrap as well, and ESC ( B sets it again.
    Write("\x1b(0lqk");
    EXPECT_EQ(Row(0).substr(0, 3), "\xda\xc4\xbf");
    EXPECT_EQ(record().AutoWrap, 0);
    Write("\x1b(B");
    EXPECT_EQ(record().AutoWrap, 1);
    Write("\x1b)0\x0eq\x0fq");
    EXPECT_EQ(Row(0).substr(3, 2), "\xc4q") << "G1 through SO, G0 again after SI";
    // The length of 3 is needed: without it the string would end before the NUL. The second NUL is
    // appended as a string of its own for the same reason.
    Write(std::string("\x1b(\0", 3) + "\x1b)" + std::string(1, '\0') + "\x0eq");
    EXPECT_EQ(Row(0).substr(5, 1), "q") << "a NUL designates ASCII";
    // ASCII is set 1; SaveAndRestore expects 2 for the drawing set.
    EXPECT_EQ(record().G1Charset, 1);
}

TEST_F(SequenceTest, TabStops) {
    // Wider than 132 columns, so that the cursor can stand where no stop can be stored.
    MakeTerminal(140, 2, 640, 400, VT100);
    record().CursorColumn = 5;
    Write("\x1bH\r\t");
    EXPECT_EQ(record().CursorColumn, 5);
    Write("\t");
    EXPECT_EQ(record().CursorColumn, 7) << "the creation stops are still set";
    // Goes back to column 5 and clears the one stop there, so the next TAB from column 0 finds the
    // creation stop at 7.
    Write("\r\x1b[5C\x1b[g\r\t");
    EXPECT_EQ(record().CursorColumn, 7);
    Write("\x1b[3g\r\t");
    EXPECT_EQ(record().CursorColumn, 8) << "all cleared: every 8 again";
    // TabStopsInUse chooses between the stored stops and the fixed steps of 8. ESC H at column 135
    // stores nothing yet still turns the stored stops on, and after ESC [ 3 g that set is empty.
    Write("\r\x1b[135C\x1bH");
    EXPECT_EQ(record().TabStopsInUse, 1) << "a stop beyond 132 sets nothing, but turns stops on";
    Write("\r\t");
    EXPECT_EQ(record().CursorColumn, 0) << "no stop at all: TAB stays";
    Write(
        "\x1b"
        "c");
    EXPECT_EQ(record().TabStopsInUse, 0);
}

TEST_F(SequenceTest, SaveAndRestore) {
    MakeTerminal(80, 25, 640, 400, VT100);
    StartFromGrey();
    // Moves to row 3, column 4 (2 and 3 counted from 0), sets red and the drawing set, and saves
    // with ESC 7. Home, reset and ASCII then change all of it, so each value checked below must
    // come from ESC 8.
    Write(
        "\x1b[3;4H\x1b[31m\x1b(0\x1b"
        "7\x1b[H\x1b[m\x1b(B\x1b"
        "8");
    EXPECT_EQ(record().CursorRow, 2);
    EXPECT_EQ(record().CursorColumn, 3);
    EXPECT_EQ(record().CurrentAttribute, 0x04);
    EXPECT_EQ(record().G0Charset, 2);
    // The green is set between save and restore: if u brought back the attribute, it would be 0x04
    // again and not 0x02.
    Write("\x1b[10;20H\x1b[s\x1b[32m\x1b[H\x1b[u");
    EXPECT_EQ(record().CursorRow, 9);
    EXPECT_EQ(record().CursorColumn, 19);
    EXPECT_EQ(record().CurrentAttribute, 0x02) << "s and u leave the attribute";
}

// F2: a cursor saved before the grid shrank comes back inside it.
TEST_F(SequenceTest, ARestoredCursorStaysOnAShrunkenGrid) {
    // Each string is a save and a restore joined by a bar and split below, since the grid has to
    // shrink between the two.
    for (const char* sequence : {"\x1b"
                                 "7|\x1b"
                                 "8",
                                 "\x1b[s|\x1b[u"}) {
        const std::string text(sequence);
        const std::string save = text.substr(0, text.find('|'));
        const std::string restore = text.substr(text.find('|') + 1);
        SCOPED_TRACE(restore);
        MakeTerminal(80, 25, 640, 400, VT100);
        // Saved at row 24, column 79, the last cell of the old grid. On 5 rows of 10 columns the
        // restore must give 4 and 9.
        Write("\x1b[25;80H" + save);
        ASSERT_EQ(Set(IndexRows, 5), 0);
        ASSERT_EQ(Set(IndexColumns, 10), 0);
        Write(restore);
        EXPECT_EQ(record().CursorRow, 4);
        EXPECT_EQ(record().CursorColumn, 9);
        Write("x");
        // The x goes into the last cell of the grid and wraps at once; that scrolls the screen, so
        // the x is found on row 3 and not on row 4.
        EXPECT_EQ(Trimmed(3), "         x");
        Fresh();
    }
}

// F1: counts from the line saturate and every move stays on the grid.
TEST_F(SequenceTest, HugeCountsStayOnTheGrid) {
    struct Huge {
        const char* sequence;
        int row;  // where the next byte lands
        int column;
    };
    // The counts lie around the 16-bit limits, where a wrapped number would look harmless. 65536
    // cut to 16 bits is 0, which moves one row to 13, but the cursor must reach 24. 65537;2 would
    // turn into 1;2 and go to row 0, column 1, but as a position outside the grid it must be
    // ignored. Moves clamp to the edge; positions outside are dropped.
    const Huge cases[] = {
        {"\x1b[40000B", 24, 40},
        {"\x1b[40000A", 0, 40},
        {"\x1b[40000C", 12, 79},
        {"\x1b[40000D", 12, 0},
        {"\x1b[65535A", 0, 40},
        {"\x1b[65536B", 24, 40},
        {"\x1b[99999999999999999999C", 12, 79},
        {"\x1b[32767;32767H", 12, 40},
        {"\x1b[65537;2H", 12, 40},
    };
    for (const Huge& c : cases) {
        SCOPED_TRACE(c.sequence + 1);
        MakeTerminal(80, 25, 640, 400, VT100);
        record().CursorRow = 12;
        record().CursorColumn = 40;
        Write(c.sequence);
        EXPECT_EQ(record().CursorRow, c.row);
        EXPECT_EQ(record().CursorColumn, c.column);
        // The record could look right while the write goes elsewhere, so a byte is printed and
        // looked up in its cell.
        Write("Z");
        EXPECT_EQ(Row(c.row).at(static_cast<std::size_t>(c.column)), 'Z');
        Fresh();
    }
}

TEST_F(SequenceTest, AnswersGoToTheLine) {
    struct Answer {
        std::int16_t emulation;
        const char* received;
        std::string answer;
    };
    // Positions are reported counted from 1, so an untouched cursor answers 1;1. ESC c asks for
    // identification under ANSI, where under VT100 it resets the terminal.
    const Answer cases[] = {
        {VT100, "\x1b[5;10H\x1b[6n", "\x1b[5;10R"},
        {ANSI, "\x1b[5;10H\x1b[6n", "\x1b[5;10R"},
        {VT100, "\x1b[6n", "\x1b[1;1R"},
        {VT100, "\x1b[c", "\x1b[?1;0c"},
        {ANSI,
         "\x1b"
         "c",
         "\x1b[?1;0c"},
        {VT100, "\x1b[0n", "\x1b[?1;0c"},
        {ANSI, "\x1b[5n", "\x1b[c"},
        {VT100, "\x1bZ", "\x1b[/Z"},
        {ANSI, "\x1bZ", ""},  // Z is no final of the set: collection runs on
        {VT100, "\x1b[7n", ""},
        {VT100, "\x1b[16n", "\x1b[1;1R"},  // the mode byte is the one before the final
    };
    for (const Answer& c : cases) {
        SCOPED_TRACE(c.received + 1);
        MakeTerminal(80, 25, 640, 400, c.emulation);
        // OpenSim reads the port once after opening it, so Sent returns just what this case
        // answers.
        OpenSim();
        Write(c.received);
        EXPECT_EQ(Sent(), c.answer);
        EXPECT_EQ(Trimmed(0), "") << "answers are never echoed";
        Fresh();
    }
}

TEST_F(SequenceTest, NothingIsAnsweredWhileThePortIsClosed) {
    MakeTerminal(80, 25, 640, 400, VT100);
    // Echo is on so that an answer echoed as if it had been typed would show up on row 0.
    record().Echo = -1;
    Write("\x1b[6n\x1b[c\x1bZ\x1b[5n");
    EXPECT_EQ(Trimmed(0), "");
}

// The same stream whole and cut anywhere gives the same screen and answers.
TEST_F(SequenceTest, SplitInvariance) {
    const std::string stream =
        "\x1b[2J\x1b[1;1Hhello\x1b[1;31;44mred\x1b[0m\r\n\x1b[5;10Hx\x1b[6n\x1b[3A\x1b[12\b4B"
        "\x1b(0lqk\x1b(B\x1b"
        "7\x1b[20;1Habc\x1b"
        "8\x1b[K\x1b[?5h\x1b[2K\x1b[?5l\x1b#8\x1b[10;10H"
        "\x1b[1J\x1b[s\x1b"
        "D\x1bM\x1b[u\x1b[c\t\x1bH\x1b[g tail\x1b[0n";
    // A fixed seed gives the same cuts on each run. It is shared by both emulations, so VT100 does
    // not repeat the cuts of ANSI.
    std::mt19937 random(5);
    for (std::int16_t emulation : {ANSI, VT100}) {
        std::string screen;
        std::string answers;
        std::string attributes;
        for (int round = 0; round < 30; ++round) {
            MakeTerminal(40, 24, 640, 400, emulation);
            OpenSim();
            std::size_t at = 0;
            while (at < stream.size()) {
                // Round 0 writes the stream whole and sets the reference. Later rounds take 1 to 9
                // bytes, and no more than are left: with 4 left the part is 1 to 4. A part is at
                // least one byte, so the loop ends.
                const std::size_t part =
                    round == 0 ? stream.size()
                               : 1 + random() % std::min<std::size_t>(9, stream.size() - at);
                Write(stream.substr(at, part));
                at += part;
            }
            std::string rows;
            std::string attrs;
            for (int row = 0; row < 24; ++row) {
                rows += Row(row);
                for (int column = 0; column < 40; ++column)
                    attrs += static_cast<char>(Attribute(row, column));
            }
            const std::string sent = Sent();
            if (round == 0) {
                screen = rows;
                answers = sent;
                attributes = attrs;
                // Checked against a literal, since the other rounds are merely compared with this
                // one. The x printed at column 10 leaves the cursor at 11, hence 5;11; the other
                // two answers are for ESC [ c and ESC [ 0 n.
                EXPECT_EQ(sent, "\x1b[5;11R\x1b[?1;0c\x1b[?1;0c");
            } else {
                EXPECT_EQ(rows, screen) << "round " << round;
                EXPECT_EQ(attrs, attributes) << "round " << round;
                EXPECT_EQ(sent, answers) << "round " << round;
            }
            Fresh();
        }
    }
}

// A far end that has stopped reading: the answers fill the transmit queue
// and are lost, and the terminal never waits for it.
TEST_F(SequenceTest, AnswersToAFarEndThatStoppedReading) {
    MakeTerminal(80, 25, 640, 400, VT100);
    OpenSim();
    vexplat::comm::simHold(PORT, true);
    std::string requests;
    // 1000 requests a block and 100 blocks make 100000 answers of 6 bytes, 600000 bytes that
    // nobody reads.
    for (int i = 0; i < 1000; ++i) requests += "\x1b[6n";
    for (int block = 0; block < 100; ++block) Write(requests);
    // Released before reading, so that Sent can fetch what was queued. The first answer has to be
    // there whole, while how many followed it is left open.
    vexplat::comm::simHold(PORT, false);
    EXPECT_EQ(Sent().substr(0, 6), "\x1b[1;1R");
    EXPECT_EQ(record().SequenceLength, 0);
}

TEST_F(SequenceTest, AOneCellScreen) {
    for (std::int16_t emulation : {ANSI, VT52, VT100}) {
        SCOPED_TRACE(emulation);
        MakeTerminal(1, 1, 640, 400, emulation);
        // Each move, erase and index here has nowhere to go. Under VT52 the two 0x7F ask for row
        // and column 95 and must end at 0, and printing ab wraps after each byte.
        Write(
            "\x1b[5;5H\x1b[9B\x1b[9C\x1b[2J\x1b[1K\x1b#8\x1b"
            "D\x1bM\x1b[Y\x7f\x7f"
            "ab\x1b"
            "c");
        EXPECT_EQ(record().CursorRow, 0);
        EXPECT_EQ(record().CursorColumn, 0);
        Fresh();
    }
}

// Random bytes in every emulation and screen size: the cursor stays on the
// grid, the sequence in its buffer, and only fixed answers reach the line.
TEST_F(SequenceTest, RandomBytesStayInBounds) {
    std::mt19937 random(13);
    constexpr char LETTERS[] = "\x1b[;?#()0123456789ABCDHJKfmnqsrulhcgZ78EIMY<\b\0\r\n\t\x0e\x0fx";
    // The length is taken from the array because the letters include a NUL, where a plain
    // conversion would stop. The 1 taken off is the literal's own terminator.
    const std::string alphabet(LETTERS, sizeof LETTERS - 1);
    for (int round = 0; round < 40; ++round) {
        // Runs through emulations 1 to 4, ten rounds each. Widths go up to 140, past the 132
        // columns that can hold a tab stop.
        const std::int16_t emulation = static_cast<std::int16_t>(1 + round % 4);
        const std::int16_t columns = static_cast<std::int16_t>(1 + random() % 140);
        const std::int16_t rows = static_cast<std::int16_t>(1 + random() % 30);
        MakeTerminal(columns, rows, 640, 400, emulation);
        OpenSim();
        for (int block = 0; block < 50; ++block) {
            std::string bytes;
            const int length = static_cast<int>(random() % 80);
            for (int i = 0; i < length; ++i) {
                // One byte in four can have any value; the rest come from the alphabet, so that
                // whole sequences turn up often enough to be executed.
                bytes += random() % 4 == 0 ? static_cast<char>(random())
                                           : alphabet[random() % alphabet.size()];
            }
            Write(bytes);
            // Checked after each block, against the grid size in the record. The ASSERT stops at
            // the first block that breaks a bound.
            ASSERT_GE(record().CursorRow, 0);
            ASSERT_LT(record().CursorRow, record().Rows);
            ASSERT_GE(record().CursorColumn, 0);
            ASSERT_LT(record().CursorColumn, record().Columns);
            // The limit of the table at the top: 49 bytes can be held, the 50th cannot.
            ASSERT_LT(record().SequenceLength, 50);
        }
        std::string sent = Sent();
        // Strip the fixed answers; nothing else may remain.
        for (const std::string& fixed :
             {std::string("\x1b[?1;0c"), std::string("\x1b[/Z"), std::string("\x1b[c")}) {
            for (std::size_t at; (at = sent.find(fixed)) != std::string::npos;)
                sent.erase(at, fixed.size());
        }
        for (std::size_t at; (at = sent.find("\x1b[")) != std::string::npos;) {
            const std::size_t end = sent.find('R', at);
            ASSERT_NE(end, std::string::npos) << "not an answer: " << sent.substr(at);
            // The R goes too, hence the 1: in ESC [ 5 ; 1 0 R it is at index 6 and 7 bytes are
            // erased.
            sent.erase(at, end - at + 1);
        }
        EXPECT_EQ(sent, "");
        Fresh();
    }
}

}  // namespace
}  // namespace controltest
