// The view and its scroll bars, AutoScroll, the caret and AutoSize, on
// 8 x 16 cells and 17-pixel scroll bars.
#include <functional>

#include "screen_fixture.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"
#include "vexplat/testing.h"

namespace controltest {
namespace {

using ScreenScrollTest = ScreenTest;

struct Bars {
    int vMin, vMax, hMin, hMax;
};

Bars BarsOf(HWND window) {
    const auto v = vexplat::scrollBarState(window, SB_VERT);
    const auto h = vexplat::scrollBarState(window, SB_HORZ);
    return {v.minPos, v.maxPos, h.minPos, h.maxPos};
}

TEST_F(ScreenScrollTest, RangesFromTheWindowSize) {
    struct Case {
        const char* what;
        std::int16_t columns;
        std::int16_t rows;
        std::int16_t scrollRows;
        int width;
        int height;
        Bars bars;
        int visibleColumns;
        int visibleRows;
    };
    const Case cases[] = {
        {"everything fits", 80, 25, 0, 640, 400, {0, 0, 0, 0}, 80, 25},
        {"a scroll-back always has its bar", 80, 25, 100, 640, 400, {-100, 0, 0, 1}, 78, 26},
        {"wider text without scroll-back: only the horizontal bar",
         100,
         25,
         0,
         640,
         400,
         {0, 0, 0, 19},
         80,
         25},
        {"taller text", 80, 25, 0, 640, 200, {0, 11, 0, 1}, 78, 14},
        {"room for the bar", 80, 25, 10, 657, 400, {-10, 0, 0, 0}, 80, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeTerminal(c.columns, c.rows, c.width, c.height);
        ASSERT_EQ(Set(IndexScrollRows, c.scrollRows), 0);
        const Bars bars = BarsOf(window_);
        EXPECT_EQ(bars.vMin, c.bars.vMin);
        EXPECT_EQ(bars.vMax, c.bars.vMax);
        EXPECT_EQ(bars.hMin, c.bars.hMin);
        EXPECT_EQ(bars.hMax, c.bars.hMax);
        EXPECT_EQ(record().VisibleColumns, c.visibleColumns);
        EXPECT_EQ(record().VisibleRows, c.visibleRows);
        EXPECT_EQ(record().TopRow, 0);
        TearDown();
        SetUp();
    }
}

struct Step {
    WPARAM code;
    int thumb;
    int position;  // TopRow or LeftColumn afterwards
};

void RunSteps(UINT message, const std::vector<Step>& steps, const std::function<int()>& position,
              const std::function<LRESULT(UINT, WPARAM, LPARAM)>& send) {
    for (const Step& step : steps) {
        SCOPED_TRACE("code " + std::to_string(step.code) + " thumb " + std::to_string(step.thumb));
        EXPECT_EQ(send(message, step.code, static_cast<std::uint16_t>(step.thumb)), HOST_RESULT);
        EXPECT_EQ(position(), step.position);
    }
}

TEST_F(ScreenScrollTest, VerticalScrollCodes) {
    MakeTerminal(80, 25, 640, 400);
    ASSERT_EQ(Set(IndexScrollRows, 100), 0);  // VisibleRows 26, bottom 0
    const std::vector<Step> steps = {
        {SB_LINEUP, 0, -1},
        {SB_TOP, 0, -100},
        {SB_LINEUP, 0, -100},
        {SB_LINEDOWN, 0, -99},
        {SB_PAGEDOWN, 0, -74},
        {SB_PAGEUP, 0, -99},
        {SB_PAGEUP, 0, -100},
        {SB_BOTTOM, 0, 0},
        {SB_LINEDOWN, 0, 0},
        {SB_THUMBTRACK, -50, 0},
        {SB_THUMBPOSITION, -50, -50},
        // Out of the range, as any program may send: held to the bar's range.
        {SB_THUMBPOSITION, -30000, -100},
        {SB_THUMBPOSITION, 500, 0},
        {SB_ENDSCROLL, 0, 0},
    };
    RunSteps(
        WM_VSCROLL, steps, [this] { return int{record().TopRow}; },
        [this](UINT m, WPARAM w, LPARAM l) { return Send(m, w, l); });
    EXPECT_EQ(vexplat::scrollBarState(window_, SB_VERT).pos, 0);
}

TEST_F(ScreenScrollTest, TheBottomIsRowZeroWithAutoSize) {
    MakeTerminal(80, 30, 640, 200);
    ASSERT_EQ(Set(IndexScrollRows, 10), 0);
    const std::vector<Step> literal = {{SB_BOTTOM, 0, 17}};  // Rows - VisibleRows + 1
    RunSteps(
        WM_VSCROLL, literal, [this] { return int{record().TopRow}; },
        [this](UINT m, WPARAM w, LPARAM l) { return Send(m, w, l); });
    ASSERT_EQ(Set(IndexAutoSize, -1), 0);
    EXPECT_EQ(WindowSize(), std::make_pair(657, 480));
    const std::vector<Step> steps = {{SB_TOP, 0, -10}, {SB_BOTTOM, 0, 0}, {SB_LINEDOWN, 0, 0}};
    RunSteps(
        WM_VSCROLL, steps, [this] { return int{record().TopRow}; },
        [this](UINT m, WPARAM w, LPARAM l) { return Send(m, w, l); });
}

TEST_F(ScreenScrollTest, HorizontalScrollCodes) {
    MakeTerminal(100, 25, 640, 400);  // VisibleColumns 80, right 20, range 0..19
    const std::vector<Step> steps = {
        {SB_LINEUP, 0, 0},
        {SB_LINEDOWN, 0, 1},
        {SB_PAGEDOWN, 0, 20},
        {SB_LINEDOWN, 0, 20},
        {SB_PAGEUP, 0, 0},
        {SB_BOTTOM, 0, 20},
        {SB_TOP, 0, 0},
        {SB_THUMBPOSITION, 7, 7},
        {SB_THUMBTRACK, 3, 7},
        {SB_THUMBPOSITION, 50, 19},
        {SB_THUMBPOSITION, -5, 0},
    };
    RunSteps(
        WM_HSCROLL, steps, [this] { return int{record().LeftColumn}; },
        [this](UINT m, WPARAM w, LPARAM l) { return Send(m, w, l); });
}

TEST_F(ScreenScrollTest, AutoScrollFollowsTheCursorAfterOutput) {
    struct Case {
        std::int16_t autoScroll;
        int topRow;
        int leftColumn;
    };
    // 80 x 25 in 640 x 200: whole cells 77 x 11 of the client area.
    const Case cases[] = {{0, 0, 0}, {1, 10, 0}, {2, 0, 2}, {3, 10, 2}, {4, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.autoScroll);
        MakeTerminal(80, 25, 640, 200);
        ASSERT_EQ(Set(IndexAutoScroll, c.autoScroll), 0);
        std::string lines;
        for (int i = 0; i < 20; ++i) lines += "\r\n";
        Write(lines + std::string(79, 'x'));
        EXPECT_EQ(record().CursorRow, 20);
        EXPECT_EQ(record().CursorColumn, 79);
        EXPECT_EQ(record().TopRow, c.topRow);
        EXPECT_EQ(record().LeftColumn, c.leftColumn);
        TearDown();
        SetUp();
    }
}

TEST_F(ScreenScrollTest, AutoScrollSetBringsTheCursorIntoView) {
    MakeTerminal(80, 25, 640, 200);
    ASSERT_EQ(Set(IndexCursorRow, 25), 0);
    EXPECT_EQ(record().TopRow, 0) << "a CursorRow set does not scroll";
    ASSERT_EQ(Set(IndexAutoScroll, 1), 0);
    EXPECT_EQ(record().TopRow, 14) << "min(24 - 11 + 1, 25 - 11 + 1)";
    ASSERT_EQ(Set(IndexCursorRow, 3), 0);
    Write("");
    Write("a");
    EXPECT_EQ(record().TopRow, 2) << "a cursor above the view becomes the top row";
}

TEST_F(ScreenScrollTest, CaretPosition) {
    MakeTerminal(80, 25, 640, 400);
    ASSERT_EQ(Set(IndexCursorType, 1), 0);
    Send(WM_SETFOCUS);
    EXPECT_EQ(record().CaretCreated, 1);
    EXPECT_NE(vexplat::caretState().width, 8) << "CursorType 1: the thin line";
    ASSERT_EQ(Set(IndexCursorType, 0), 0);
    Write("\r\n\r\nhello");
    EXPECT_EQ(vexplat::caretState().x, 5 * 8);
    EXPECT_EQ(vexplat::caretState().y, 2 * 16);
    EXPECT_NE(vexplat::caretState().width, 8) << "the shape changes at the next focus only";

    Send(WM_KILLFOCUS);
    EXPECT_EQ(record().CaretCreated, 0);
    EXPECT_EQ(vexplat::caretState().owner, 0);
    Send(WM_SETFOCUS);
    EXPECT_EQ(vexplat::caretState().width, 8);
    EXPECT_EQ(vexplat::caretState().height, 16);

    record().LeftColumn = 6;
    ASSERT_EQ(Set(IndexCursorColumn, 10), 0);
    EXPECT_EQ(vexplat::caretState().x, 9 * 8 - 6 * 8);
    ASSERT_EQ(Set(IndexCursorColumn, 3), 0);
    EXPECT_EQ(vexplat::caretState().x, -10) << "left of the view";
    record().TopRow = 4;
    ASSERT_EQ(Set(IndexCursorRow, 2), 0);
    EXPECT_EQ(vexplat::caretState().y, -3 * 16) << "above the view";
}

TEST_F(ScreenScrollTest, AutoSizeHoldsExactlyTheCells) {
    struct Case {
        const char* what;
        std::int16_t columns;
        std::int16_t rows;
        std::int16_t scrollRows;
        std::pair<int, int> size;
    };
    const Case cases[] = {
        {"80 x 25", 80, 25, 0, {640, 400}},
        {"with a scroll-back", 80, 25, 50, {657, 400}},
        {"wider than the screen", 200, 25, 0, {1024, 417}},
        {"taller than the screen", 80, 60, 0, {640, 748}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeTerminal(c.columns, c.rows, 100, 100);
        ASSERT_EQ(Set(IndexScrollRows, c.scrollRows), 0);
        ASSERT_EQ(Set(IndexAutoSize, -1), 0);
        EXPECT_EQ(WindowSize(), c.size);
        EXPECT_EQ(record().Width, c.size.first * TWIPS_PER_PIXEL) << "WM_SIZE keeps Width";
        TearDown();
        SetUp();
    }
}

TEST_F(ScreenScrollTest, ANewFontGivesNewCells) {
    MakeTerminal(10, 5, 200, 200);
    vexplat::FontRequest request;
    request.pointSize = 6;
    const HFONT font = vexplat::createFont(request);
    ASSERT_NE(font, 0);
    const HDC dc = GetDC(window_);
    SelectObject(dc, font);
    const DWORD extent = GetTextExtent(dc, "x", 1);
    ReleaseDC(window_, dc);
    ASSERT_EQ(Set(IndexAutoSize, -1), 0);
    EXPECT_EQ(Send(WM_SETFONT, font), HOST_RESULT);
    EXPECT_EQ(Send(WM_GETFONT), font);
    EXPECT_EQ(record().CellWidth, LOWORD(extent));
    EXPECT_EQ(record().CellHeight, HIWORD(extent));
    EXPECT_EQ(WindowSize(), std::make_pair(10 * LOWORD(extent), 5 * HIWORD(extent)));
    DeleteObject(font);
}

}  // namespace
}  // namespace controltest
