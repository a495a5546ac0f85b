// Pictures of windows (the headless display): PNG files, the caret, scroll bars.
#include <filesystem>

#include "display/input_router.h"
#include "user_fixture.h"
#include "vexplat/display.h"
#include "vexplat/gdi.h"

namespace {

using usertest::UserTest;

constexpr std::uint32_t FACE = 0xC0C0C0;

class Pictures : public UserTest {
protected:
    static void fillClient(HWND window, COLORREF colour, const RECT* area = nullptr) {
        const HDC dc = GetDC(window);
        RECT client{};
        GetClientRect(window, &client);
        SetBkColor(dc, colour);
        ExtTextOut(dc, 0, 0, ETO_OPAQUE, area ? area : &client, nullptr, 0, nullptr);
        ReleaseDC(window, dc);
    }
    static std::uint32_t at(const vexplat::Picture& p, int x, int y) {
        return p.pixels[static_cast<std::size_t>(y) * p.width + x];
    }
    // The scroll messages `window` received, as (message, code, position).
    static std::vector<std::tuple<UINT, WPARAM, int>> scrolls(HWND window) {
        std::vector<std::tuple<UINT, WPARAM, int>> out;
        for (const auto& s : usertest::seen)
            if (s.window == window && (s.message == WM_VSCROLL || s.message == WM_HSCROLL))
                out.emplace_back(s.message, s.wParam,
                                 static_cast<std::int16_t>(LOWORD(static_cast<DWORD>(s.lParam))));
        return out;
    }
};

TEST_F(Pictures, PngHoldsTheSurfaceExactly) {
    const HWND window = makeWindow(WS_VISIBLE, 0, 0, 0, 64, 40);
    peekAll();
    fillClient(window, RGB(1, 2, 3));
    const RECT patch{10, 5, 30, 21};
    fillClient(window, RGB(250, 128, 7), &patch);
    const HDC dc = GetDC(window);
    SetTextColor(dc, RGB(0, 255, 0));
    SetBkColor(dc, RGB(0, 0, 255));
    ExtTextOut(dc, 40, 20, ETO_OPAQUE, nullptr, "Ab", 2, nullptr);
    ReleaseDC(window, dc);

    const auto path = std::filesystem::temp_directory_path() /
                      ("vexlink-picture-" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(vexplat::writePng(window, path.string()));
    const auto read = vexplat::readPng(path.string());
    std::filesystem::remove(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, 64);
    EXPECT_EQ(read->height, 40);
    const vexplat::Picture picture = vexplat::windowPicture(window);
    EXPECT_EQ(read->pixels, picture.pixels);
    EXPECT_EQ(at(*read, 10, 5), 0xFA8007u);
    EXPECT_EQ(at(*read, 0, 0), 0x010203u);
    EXPECT_FALSE(vexplat::readPng("/nonexistent/picture.png"));
    EXPECT_FALSE(vexplat::writePng(0, path.string()));
}

TEST_F(Pictures, CaretIsInvertedInThePictureOnlyWhileShown) {
    const HWND window = makeWindow(WS_VISIBLE, 0, 0, 0, 40, 30);
    peekAll();
    fillClient(window, RGB(0x12, 0x34, 0x56));
    CreateCaret(window, 0, 2, 5);
    SetCaretPos(4, 6);
    EXPECT_EQ(at(vexplat::windowPicture(window), 4, 6), 0x123456u) << "created hidden";
    ShowCaret(window);
    const vexplat::Picture shown = vexplat::windowPicture(window);
    EXPECT_EQ(at(shown, 4, 6), 0xEDCBA9u);
    EXPECT_EQ(at(shown, 5, 10), 0xEDCBA9u);
    EXPECT_EQ(at(shown, 6, 6), 0x123456u);
    EXPECT_EQ(at(shown, 4, 11), 0x123456u);
    EXPECT_EQ(vexplat::clientPixel(window, 4, 6), 0x123456) << "the surface stays exact";
    HideCaret(window);
    EXPECT_EQ(at(vexplat::windowPicture(window), 4, 6), 0x123456u);
    MSG msg{};
    ShowCaret(window);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE)) << "a caret makes no message wait";
}

TEST_F(Pictures, ScrollBarsAreDrawnInTheStripTheyTakeAndFollowThePosition) {
    const HWND form = makeWindow(WS_VISIBLE, 0, 0, 0, 120, 100);
    const HWND child = makeWindow(WS_CHILD | WS_VISIBLE, form, 10, 10, 80, 80);
    SetScrollRange(child, SB_VERT, 0, 10, TRUE16);
    SetScrollRange(child, SB_HORZ, 0, 4, TRUE16);
    peekAll();
    vexplat::Picture picture = vexplat::windowPicture(child);
    ASSERT_EQ(picture.width, 80);
    // Vertical bar at x 63..79 over rows 0..62; horizontal bar over columns 0..62.
    EXPECT_EQ(at(picture, 63, 0), 0x000000u) << "the up arrow's frame";
    EXPECT_EQ(at(picture, 64, 1), 0xFFFFFFu) << "its lit edge";
    EXPECT_EQ(at(picture, 71, 7), 0x000000u) << "the arrow's point";
    EXPECT_EQ(at(picture, 71, 40), FACE) << "the track";
    EXPECT_EQ(at(picture, 70, 70), FACE) << "the corner";
    EXPECT_EQ(at(picture, 0, 63), 0x000000u);
    // The thumb sits just below the up arrow at position 0 and moves down.
    EXPECT_EQ(at(picture, 64, 18), 0xFFFFFFu);
    SetScrollPos(child, SB_VERT, 10, TRUE16);
    picture = vexplat::windowPicture(child);
    EXPECT_EQ(at(picture, 64, 18), FACE);
    EXPECT_EQ(at(picture, 64, 63 - 17 - 17 + 1), 0xFFFFFFu) << "the thumb at the bottom";

    // A parent painting over the child covers the bars; they come back.
    InvalidateRect(form, nullptr, TRUE16);
    usertest::hook = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (w != form || m != WM_PAINT) return std::nullopt;
        PAINTSTRUCT ps{};
        const HDC dc = BeginPaint(w, &ps);
        SetBkColor(dc, RGB(9, 9, 9));
        ExtTextOut(dc, 0, 0, ETO_OPAQUE, &ps.rcPaint, nullptr, 0, nullptr);
        EndPaint(w, &ps);
        return 0;
    };
    peekAll();
    EXPECT_EQ(at(vexplat::windowPicture(child), 71, 40), FACE);
}

TEST_F(Pictures, ClicksOnTheBarBecomeScrollMessages) {
    const HWND form = makeWindow(WS_VISIBLE, 0, 0, 0, 120, 120);
    const HWND child = makeWindow(WS_CHILD | WS_VISIBLE, form, 10, 10, 80, 100);
    SetScrollRange(child, SB_VERT, 0, 20, TRUE16);
    peekAll();
    using vexplat::display::MouseAction;
    using vexplat::display::routeMouse;
    const int barX = 10 + 63 + 8;  // form surface coordinates
    struct Case {
        const char* what;
        int y;
        WPARAM code;
    };
    // The bar is 100 long: arrows 0..16 and 83..99, thumb at 17..33 at position 0.
    const Case cases[] = {
        {"up arrow", 10 + 5, SB_LINEUP},
        {"down arrow", 10 + 90, SB_LINEDOWN},
        {"track below the thumb", 10 + 60, SB_PAGEDOWN},
    };
    for (const Case& c : cases) {
        usertest::seen.clear();
        routeMouse(form, MouseAction::Down, barX, c.y, false, true);
        routeMouse(form, MouseAction::Up, barX, c.y, false, false);
        peekAll();
        const std::vector<std::tuple<UINT, WPARAM, int>> expected{{WM_VSCROLL, c.code, 0},
                                                                  {WM_VSCROLL, SB_ENDSCROLL, 0}};
        EXPECT_EQ(scrolls(child), expected) << c.what;
        EXPECT_TRUE(messagesOf(child, {WM_LBUTTONDOWN, WM_LBUTTONUP}).empty()) << c.what;
        EXPECT_EQ(GetFocus(), child) << c.what;
    }
    // Dragging the thumb half-way down the 49 pixels of room it has.
    usertest::seen.clear();
    routeMouse(form, MouseAction::Down, barX, 10 + 20, false, true);
    routeMouse(form, MouseAction::Move, barX, 10 + 20 + 25, false, true);
    routeMouse(form, MouseAction::Up, barX, 10 + 20 + 25, false, false);
    peekAll();
    const std::vector<std::tuple<UINT, WPARAM, int>> dragged{{WM_VSCROLL, SB_THUMBTRACK, 0},
                                                             {WM_VSCROLL, SB_THUMBTRACK, 10},
                                                             {WM_VSCROLL, SB_THUMBPOSITION, 10},
                                                             {WM_VSCROLL, SB_ENDSCROLL, 0}};
    EXPECT_EQ(scrolls(child), dragged);

    // Elsewhere a click is a click, in the client coordinates of the window under it.
    usertest::seen.clear();
    routeMouse(form, MouseAction::Down, 15, 20, true, true);
    peekAll();
    const auto downs = seenOf(WM_LBUTTONDOWN);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].window, child);
    EXPECT_EQ(downs[0].wParam, MK_SHIFT | MK_LBUTTON);
    EXPECT_EQ(downs[0].lParam, static_cast<LPARAM>(MAKELONG(5, 10)));
}

}  // namespace
