// Painting, checked by pixels on small grids of 8 x 16 cells: runs by
// attribute, the fill right of the text and below the last row, the
// selection, every ColorFilter mapping, the view into the scroll-back.
#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "screen_fixture.h"
#include "vexplat/gdi.h"
#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"

namespace controltest {
namespace {

constexpr int CELL_WIDTH = 8;
constexpr int CELL_HEIGHT = 16;

class ScreenPaintTest : public ScreenTest {
protected:
    // A 4 x 2 grid in a 40 x 40 window: 8 pixels right of the text and 8
    // below the last row.
    void SetUp() override {
        ScreenTest::SetUp();
        MakeTerminal(4, 2, 40, 40);
        ASSERT_EQ(record().CellWidth, CELL_WIDTH);
        ASSERT_EQ(record().CellHeight, CELL_HEIGHT);
    }
    // The background of a cell and, drawn from a full block, its foreground.
    std::int64_t Background(int row, int column) {
        return Pixel(column * CELL_WIDTH + 1, row * CELL_HEIGHT + 1);
    }
    std::int64_t Foreground(int row, int column) {
        return Pixel(column * CELL_WIDTH + 4, row * CELL_HEIGHT + 8);
    }
};

// The palette as pixels read back (0xRRGGBB).
constexpr COLORREF PIXELS[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
    0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};
COLORREF PixelOf(int index) { return PIXELS[index]; }

TEST_F(ScreenPaintTest, RunsFillsAndTheStripBelowTheGrid) {
    Poke(0, 0, ' ', 0x1F);
    Poke(0, 1, FULL_BLOCK, 0x1F);
    Poke(0, 2, FULL_BLOCK, 0x1F);
    Poke(0, 3, ' ', 0x4E);  // the last column in colours of its own
    Paint();
    EXPECT_EQ(Background(0, 0), DARK_BLUE);
    EXPECT_EQ(Foreground(0, 1), WHITE);
    EXPECT_EQ(Foreground(0, 2), WHITE);
    EXPECT_EQ(Background(0, 3), PixelOf(4));
    EXPECT_EQ(Pixel(36, 5), PixelOf(4)) << "right of the text: the last run's background";
    EXPECT_EQ(Pixel(36, 20), DARK_BLUE);
    EXPECT_EQ(Pixel(3, 35), BLACK) << "below the last row";
    EXPECT_EQ(Pixel(39, 39), BLACK);
}

TEST_F(ScreenPaintTest, SelectedCellsAreComplemented) {
    for (int column = 0; column < 4; ++column) Poke(0, column, FULL_BLOCK, 0x1F);
    Poke(1, 0, ' ', 0x1F);
    // Row 0 from column 1 through row 1 before column 1: the end cell is out.
    record().SelStartRow = 0;
    record().SelStartColumn = 1;
    record().SelEndRow = 1;
    record().SelEndColumn = 1;
    Paint();
    EXPECT_EQ(Foreground(0, 0), WHITE);
    EXPECT_EQ(Foreground(0, 1), BLACK) << "0x1F shown as 0xE0";
    EXPECT_EQ(Foreground(0, 3), BLACK);
    EXPECT_EQ(Background(1, 0), PixelOf(14));
    EXPECT_EQ(Background(1, 1), DARK_BLUE);
    EXPECT_EQ(Attribute(0, 1), 0x1F) << "the stored byte is unchanged";
}

TEST_F(ScreenPaintTest, ColorFilterMappings) {
    struct Case {
        std::int16_t filter;
        BYTE attribute;
        BYTE shown;
    };
    const Case cases[] = {
        {0, 0x1F, 0x1F},
        {0, 0x00, 0x00},
        // Grayscale: black, light grey and white only.
        {1, 0x00, 0x00},
        {1, 0x1F, 0x7F},
        {1, 0x07, 0x07},
        {1, 0x44, 0x77},
        {1, 0xCC, 0xFF},
        {1, 0x0E, 0x0F},
        {1, 0x12, 0x70},
        {1, 0x02, 0x07},
        {1, 0x88, 0xFF},
        // Black & white with the default pair 0x07 / 0x70.
        {2, 0x00, 0x00},
        {2, 0x33, 0xFF},
        {2, 0x1F, 0x07},
        {2, 0x42, 0x07},
        {2, 0x71, 0x70},
        {2, 0x70, 0x70},
        {2, 0x38, 0x70},
        // Any other value draws in full colour.
        {7, 0x1F, 0x1F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.filter) + ": " + std::to_string(c.attribute));
        ASSERT_EQ(Set(IndexColorFilter, c.filter), 0);
        Poke(0, 0, FULL_BLOCK, c.attribute);
        Poke(0, 1, ' ', c.attribute);
        Paint();
        EXPECT_EQ(Foreground(0, 0), PixelOf(c.shown & 0x0F));
        EXPECT_EQ(Background(0, 1), PixelOf(c.shown >> 4));
    }
}

TEST_F(ScreenPaintTest, BlackAndWhiteFollowsForeColorAndBackColor) {
    ASSERT_EQ(Set(IndexForeColor, 14), 0);
    ASSERT_EQ(Set(IndexBackColor, 1), 0);  // normal 0x1E, reverse 0xE1
    ASSERT_EQ(Set(IndexColorFilter, 2), 0);
    Poke(0, 0, FULL_BLOCK, 0x42);
    Poke(0, 1, ' ', 0x48);
    Paint();
    EXPECT_EQ(Foreground(0, 0), PixelOf(14));
    EXPECT_EQ(Background(0, 1), PixelOf(14)) << "a dark foreground takes the reverse pair";
}

TEST_F(ScreenPaintTest, ColorFilterRepaintsOnlyOnAChange) {
    Poke(0, 0, ' ', 0x1F);
    Paint();
    Poke(0, 0, ' ', 0x4F);  // not painted until something repaints
    ASSERT_EQ(Set(IndexColorFilter, 0), 0);
    EXPECT_EQ(Background(0, 0), DARK_BLUE);
    ASSERT_EQ(Set(IndexColorFilter, 1), 0);
    EXPECT_EQ(Background(0, 0), LIGHT_GREY) << "0x4F shown as 0x7F at once";
}

TEST_F(ScreenPaintTest, TheViewReachesIntoTheScrollBack) {
    ASSERT_EQ(Set(IndexScrollRows, 5), 0);
    SetWindowPos(window_, 0, 0, 0, 60, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Poke(-3, 0, ' ', 0x4F);
    Poke(-1, 0, ' ', 0x2F);
    Poke(0, 0, ' ', 0x3F);
    ASSERT_EQ(Send(WM_VSCROLL, SB_THUMBPOSITION, static_cast<std::uint16_t>(-3)), HOST_RESULT);
    ASSERT_EQ(record().TopRow, -3);
    Paint();
    EXPECT_EQ(Background(0, 0), PixelOf(4));
    EXPECT_EQ(Background(2, 0), PixelOf(2));
    EXPECT_EQ(Background(3, 0), PixelOf(3));
}

TEST_F(ScreenPaintTest, AWindowShownAgainShowsWhatWasWrittenWhileHidden) {
    Write("\xdb\xdb\xdb\xdb\xdb\xdb\xdb\xdb\xdb\xdb");  // scrolls while hidden
    Paint();
    ShowWindow(window_, SW_HIDE);
    Write("\x0c\xdb");
    ShowWindow(window_, SW_SHOW);
    EXPECT_EQ(vexplat::pumpPending() > 0, true);
    EXPECT_EQ(Foreground(0, 0), WHITE);
    EXPECT_EQ(Foreground(0, 1), DARK_BLUE) << "cleared while hidden";
    EXPECT_EQ(Foreground(1, 0), DARK_BLUE);
}

TEST_F(ScreenPaintTest, ADesignTimeControlWithoutEmulationShowsItsIcon) {
    TearDown();
    ScreenTest::SetUp();
    host().mode = HOST_MODE_DESIGN;
    Create();
    Send(HM_LOADED);
    Paint();
    // The same icon drawn into a second window, for comparison.
    WNDCLASS windowClass{};
    windowClass.lpfnWndProc = DefWindowProc;
    windowClass.lpszClassName = "IconReference";
    RegisterClass(&windowClass);
    const HWND reference =
        CreateWindow("IconReference", "", WS_VISIBLE, 0, 0, 28, 28, 0, 0, 0, nullptr);
    const HDC dc = GetDC(reference);
    DrawIcon(dc, 0, 0, LoadIcon(module().handle, MAKEINTRESOURCE(1)));
    ReleaseDC(reference, dc);
    int differing = 0;
    for (int y = 0; y < 28; ++y) {
        for (int x = 0; x < 28; ++x)
            differing += Pixel(x, y) != vexplat::clientPixel(reference, x, y);
    }
    EXPECT_EQ(differing, 0);
    DestroyWindow(reference);
}

// Whatever a block of output ends on, the window shows, once the messages
// are pumped, what painting the whole grid shows: text, pens, erasures,
// cursor moves, wraps and scrolls in blocks cut anywhere, for the
// emulations whose collectors paint the cursor row after the sequences
// that keep to it.
TEST_F(ScreenPaintTest, EveryBlockLeavesTheGridPainted) {
    for (const std::int16_t emulation : {2, 4}) {
        TearDown();
        ScreenTest::SetUp();
        MakeTerminal(20, 6, 160, 96, emulation);
        std::mt19937 random(static_cast<unsigned>(emulation));
        auto pick = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        const char* const pieces[] = {"\x1b[33m",  "\x1b[1;44m", "\x1b[0m",  "\x1b[7m",
                                      "\x1b[K",    "\x1b[1K",    "\r\n",     "\n",
                                      "\x1b[3;7H", "\x1b[2C",    "\x1b[D",   "\b",
                                      "\t",        "\x1b[A",     "\x1b[25m", "\x1b[2K"};
        std::string stream;
        for (int i = 0; i < 300; ++i) {
            if (pick(0, 1) == 0)
                stream += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
            else
                stream += std::string(static_cast<std::size_t>(pick(1, 14)),
                                      static_cast<char>(pick('a', 'z')));
        }
        // A few pixel rows of each cell row: glyphs and backgrounds.
        auto picture = [&] {
            std::vector<std::int64_t> pixels;
            for (int y = 0; y < 96; ++y)
                if (y % 16 == 1 || y % 16 == 7 || y % 16 == 11)
                    for (int x = 0; x < 160; ++x) pixels.push_back(Pixel(x, y));
            return pixels;
        };
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t length =
                std::min(static_cast<std::size_t>(pick(1, 40)), stream.size() - at);
            Write(stream.substr(at, length));
            at += length;
            vexplat::pumpPending();
            const std::vector<std::int64_t> shown = picture();
            Paint();
            ASSERT_EQ(shown, picture()) << "emulation " << emulation << ", after byte " << at;
        }
    }
}

// Messages with extreme parameters and a font that measures nothing: no
// division by zero, no read outside the grid.
TEST_F(ScreenPaintTest, ExtremeMessages) {
    ASSERT_EQ(Set(IndexScrollRows, 7), 0);
    ASSERT_EQ(Set(IndexAutoScroll, 3), 0);
    const LPARAM positions[] = {0, 1, -1, 0x7FFF, 0x8000, 0xFFFF, 0x12345678};
    for (UINT message : {WM_VSCROLL, WM_HSCROLL}) {
        for (WPARAM code = 0; code <= 9; ++code) {
            for (LPARAM position : positions) {
                Send(message, code, position);
                ASSERT_GE(record().TopRow, -record().ScrollRows);
                ASSERT_GE(record().LeftColumn, 0);
                Paint();
            }
        }
    }
    for (LPARAM size : {0L, 0xFFFFFFFFL, 0x7FFF7FFFL, 0x00010001L}) Send(WM_SIZE, 0, size);
    Send(WM_SETFOCUS);
    const std::pair<int, int> cells[] = {{0, 0}, {0, 16}, {8, 0}};
    for (auto [width, height] : cells) {
        record().CellWidth = static_cast<std::int16_t>(width);
        record().CellHeight = static_cast<std::int16_t>(height);
        Paint();
        Send(WM_VSCROLL, SB_PAGEDOWN, 0);
        Send(WM_HSCROLL, SB_PAGEDOWN, 0);
        Write("\r\n\r\n\r\nabcdef");
        ASSERT_EQ(Set(IndexAutoScroll, 1), 0);
        ASSERT_EQ(Set(IndexCursorRow, 2), 0);
    }
    Send(WM_KILLFOCUS);
}

}  // namespace
}  // namespace controltest
