// Character cells: the surfaces and the one-cell font of the text terminal,
// the keys it decodes and the text and colours it writes.
#include <gtest/gtest.h>

#include "display/keys.h"
#include "display/terminal_output.h"
#include "gdi/objects.h"
#include "gdi/surface.h"
#include "vexplat/gdi.h"

namespace {

using namespace vexplat::display;

class CellSurfaces : public ::testing::Test {
protected:
    void SetUp() override {
        vexplat::setCellSurfaces(true);
        surface_.resize(10, 4);
        surface_.useCells(true);
        dc_ = vexplat::createDeviceContext({0, &surface_, 1, 1, RECT{0, 0, 10, 4}});
    }
    void TearDown() override {
        vexplat::destroyDeviceContext(dc_);
        vexplat::setCellSurfaces(false);
    }
    vexplat::Surface surface_;
    HDC dc_ = 0;
};

TEST_F(CellSurfaces, TextRunsWriteCharactersWithTheirColours) {
    EXPECT_EQ(GetTextExtent(dc_, "x", 1), MAKELONG(1, 1)) << "every font is one cell";
    EXPECT_EQ(SelectObject(dc_, GetStockObject(OEM_FIXED_FONT)), GetStockObject(OEM_FIXED_FONT));
    SetTextColor(dc_, RGB(255, 0, 0));
    SetBkColor(dc_, RGB(0, 0, 128));
    ExtTextOut(dc_, 0, 0, ETO_OPAQUE, nullptr, "A\x1B\xC9", 3, nullptr);
    EXPECT_EQ(surface_.cellAt(1, 1).character, 'A');
    EXPECT_EQ(surface_.cellAt(2, 1).character, 0x1B);
    EXPECT_EQ(surface_.cellAt(3, 1).character, 0xC9);
    EXPECT_EQ(surface_.cellAt(3, 1).text, 0xFF0000u);
    EXPECT_EQ(surface_.at(3, 1), 0x000080u);
    EXPECT_EQ(surface_.cellAt(4, 1).character, 0);

    // A transparent run keeps the background; a fill blanks the characters.
    SetBkColor(dc_, RGB(0, 255, 0));
    ExtTextOut(dc_, 0, 0, 0, nullptr, "B", 1, nullptr);
    EXPECT_EQ(surface_.cellAt(1, 1).character, 'B');
    EXPECT_EQ(surface_.at(1, 1), 0x000080u);
    const RECT first{0, 0, 1, 1};
    ExtTextOut(dc_, 0, 0, ETO_OPAQUE, &first, nullptr, 0, nullptr);
    EXPECT_EQ(surface_.cellAt(1, 1).character, 0);
    EXPECT_EQ(surface_.at(1, 1), 0x00FF00u);

    // Scrolling moves the cells with their colours.
    surface_.scroll(RECT{0, 0, 10, 4}, 0, 1);
    EXPECT_EQ(surface_.cellAt(2, 2).character, 0x1B);
    EXPECT_EQ(surface_.cellAt(2, 2).text, 0xFF0000u);
}

TEST_F(CellSurfaces, DrawingRecordsWhatChanged) {
    surface_.takeDirty();
    ExtTextOut(dc_, 2, 1, 0, nullptr, "abc", 3, nullptr);
    const RECT dirty = surface_.takeDirty();
    EXPECT_EQ(dirty.left, 3);
    EXPECT_EQ(dirty.top, 2);
    EXPECT_GE(dirty.right, 6);
    EXPECT_EQ(dirty.bottom, 3);
    EXPECT_FALSE(surface_.hasDirty());
}

TEST(TerminalKeys, SequencesDecodeToTheKeysTheControlExpects) {
    struct Case {
        const char* bytes;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {{VK_UP, 0}, {VK_DOWN, 0}, {VK_RIGHT, 0}, {VK_LEFT, 0}}},
        {"\x1bOA\x1bOD", {{VK_UP, 0}, {VK_LEFT, 0}}},         // application cursor keys
        {"\x1b[1;5C", {{VK_RIGHT, 0, 0, KEY_WITH_CONTROL}}},  // with a modifier
        {"\x1b[5;2~\x1b[6;2~\x1b[2;2~\x1b[5;6~",
         {{VK_PRIOR, 0, 0, KEY_WITH_SHIFT},
          {VK_NEXT, 0, 0, KEY_WITH_SHIFT},
          {VK_INSERT, 0, 0, KEY_WITH_SHIFT},
          {VK_PRIOR, 0, 0, KEY_WITH_SHIFT | KEY_WITH_CONTROL}}},
        {"\x1bOP\x1bOQ\x1bOR\x1bOS", {{VK_F1, 0}, {VK_F2, 0}, {VK_F3, 0}, {VK_F4, 0}}},
        {"\x1b[11~\x1b[14~", {{VK_F1, 0}, {VK_F4, 0}}},
        {"\x1b[3~", {{VK_DELETE, 0}}},
        {"\r", {{VK_RETURN, '\r'}}},
        {"\x7f\x08", {{VK_BACK, 0x08}, {VK_BACK, 0x08}}},
        {"\t", {{VK_TAB, '\t'}}},
        {"aZ5!", {{'A', 'a'}, {'Z', 'Z'}, {'5', '5'}, {'1', '!'}}},
        {"\x03", {{'C', 0x03}}},                     // Ctrl-C goes to the line
        {"\xc3\xa9", {{0, '\x82'}}},                 // é is CP437 0x82
        {"\xe2\x98\x83", {{0, 0, 0x2603}}},          // no CP437 snowman: as itself
        {"\xc2\x85", {}},                            // a C1 control code is no key
        {"\x1b[99~x", {{'X', 'x'}}},                 // unknown: dropped whole
        {"\x1bx", {{VK_ESCAPE, 0x1B}, {'X', 'x'}}},  // Alt-x
        // SGR mouse reports: the wheel, a press, a drag and a release, with Shift.
        {"\x1b[<64;10;5M\x1b[<65;1;1M",
         {Key{MouseReport{64, 9, 4, false, false, false}},
          Key{MouseReport{65, 0, 0, false, false, false}}}},
        {"\x1b[<0;3;2M\x1b[<32;7;2M\x1b[<4;7;2m",
         {Key{MouseReport{0, 2, 1, false, false, false}},
          Key{MouseReport{0, 6, 1, false, true, false}},
          Key{MouseReport{0, 6, 1, true, false, true}}}},
        {"\x1b[<0;0;2M\x1b[<1;2Mq", {{'Q', 'q'}}},  // malformed reports: dropped
    };
    for (const Case& c : cases) {
        TerminalKeyDecoder decoder;
        EXPECT_EQ(decoder.feed(c.bytes), c.keys) << c.bytes + 1;
        EXPECT_FALSE(decoder.holding()) << c.bytes + 1;
    }
}

TEST(TerminalKeys, ALoneEscWaitsForTheTimeOutAndSplitSequencesJoin) {
    TerminalKeyDecoder decoder;
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_TRUE(decoder.holding());
    EXPECT_EQ(decoder.flush(), (std::vector<Key>{Key{VK_ESCAPE, 0x1B}}));
    EXPECT_TRUE(decoder.feed("\x1b[").empty());
    EXPECT_EQ(decoder.feed("A"), (std::vector<Key>{Key{VK_UP, 0}}));
    EXPECT_TRUE(decoder.feed("\xe2\x94").empty());
    EXPECT_EQ(decoder.feed("\x82"), (std::vector<Key>{Key{0, '\xB3'}})) << "│ is CP437 0xB3";
}

TEST(TerminalOutput, ColoursComeAtTheDepthTheTerminalHas) {
    EXPECT_EQ(colorDepthFor("truecolor", "xterm"), ColorDepth::Direct);
    EXPECT_EQ(colorDepthFor("24bit", nullptr), ColorDepth::Direct);
    EXPECT_EQ(colorDepthFor(nullptr, "xterm-256color"), ColorDepth::Palette256);
    EXPECT_EQ(colorDepthFor(nullptr, "vt100"), ColorDepth::Palette16);
    struct Case {
        std::uint32_t rgb;
        bool background;
        ColorDepth depth;
        const char* sgr;
    };
    const Case cases[] = {
        {0x0000A8, false, ColorDepth::Direct, "38;2;0;0;168"},
        {0x000080, true, ColorDepth::Palette16, "44"},
        {0xFF0000, false, ColorDepth::Palette16, "91"},
        {0xC0C0C0, false, ColorDepth::Palette16, "37"},
        {0x808080, true, ColorDepth::Palette16, "100"},
        {0xFFFFFF, false, ColorDepth::Palette256, "38;5;231"},
        {0x000000, true, ColorDepth::Palette256, "48;5;16"},
        {0x808080, false, ColorDepth::Palette256, "38;5;244"},
        {0xD70000, false, ColorDepth::Palette256, "38;5;160"},
    };
    for (const Case& c : cases) EXPECT_EQ(sgrColor(c.rgb, c.background, c.depth), c.sgr) << c.sgr;
}

TEST(TerminalOutput, OnlyChangedCellsAreWrittenAndNeverAControlCode) {
    CellGrid shown, wanted;
    shown.resize(4, 2);
    wanted.resize(4, 2);
    EXPECT_EQ(renderChanges(shown, wanted, ColorDepth::Palette16), "");
    wanted.at(1, 0) = Cell{shownCharacter(0x1B), 0xFFFFFF, 0x000080};
    wanted.at(2, 0) = Cell{shownCharacter(0xC9), 0xFFFFFF, 0x000080};
    wanted.at(0, 1) = Cell{shownCharacter(0x00), 0xFFFFFF, 0x000000};
    EXPECT_EQ(renderChanges(shown, wanted, ColorDepth::Palette16),
              "\x1b[1;2H\x1b[97;44m←╔\x1b[2;1H\x1b[40m ");
    EXPECT_EQ(renderChanges(shown, wanted, ColorDepth::Palette16), "") << "shown is up to date";
    for (int c = 0; c < 256; ++c) {
        const char32_t shownAs = shownCharacter(static_cast<unsigned char>(c));
        EXPECT_TRUE(shownAs >= 0x20 && shownAs != 0x7F) << c;
    }
}

}  // namespace
