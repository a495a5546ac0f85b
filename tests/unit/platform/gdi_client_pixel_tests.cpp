#include <gtest/gtest.h>

#include "vexplat/gdi.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace {

LRESULT plainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(window, message, wParam, lParam);
}

class ClientPixel : public ::testing::Test {
protected:
    void SetUp() override {
        vexplat::resetForTests();
        WNDCLASS wc{};
        wc.lpfnWndProc = plainProc;
        wc.lpszClassName = "GdiPixelWindow";
        RegisterClass(&wc);
        window_ = CreateWindow("GdiPixelWindow", "", WS_VISIBLE, 0, 0, 20, 10, 0, 0, 0, nullptr);
        ASSERT_NE(window_, 0);
    }
    void TearDown() override { vexplat::resetForTests(); }

    void fill(HWND window, COLORREF color) {
        const HDC dc = GetDC(window);
        SetBkColor(dc, color);
        const RECT everything{-50, -50, 100, 100};
        ExtTextOut(dc, 0, 0, ETO_OPAQUE, &everything, "", 0, nullptr);
        ReleaseDC(window, dc);
    }

    HWND window_ = 0;
};

TEST_F(ClientPixel, ReadsThroughTheWindowsDrawTarget) {
    fill(window_, RGB(0x11, 0x22, 0x33));
    EXPECT_EQ(vexplat::clientPixel(window_, 0, 0), 0x112233);
    EXPECT_EQ(vexplat::clientPixel(window_, 19, 9), 0x112233);
    EXPECT_EQ(vexplat::clientPixel(window_, 20, 0), -1);
    EXPECT_EQ(vexplat::clientPixel(window_, 0, 10), -1);
    EXPECT_EQ(vexplat::clientPixel(window_, -1, 0), -1);
    EXPECT_EQ(vexplat::clientPixel(0, 0, 0), -1);
}

TEST_F(ClientPixel, ChildPixelsAreOffsetAndClippedByTheParent) {
    const HWND child = CreateWindow("GdiPixelWindow", "", WS_CHILD | WS_VISIBLE, 15, 4, 10, 10,
                                    window_, 0, 0, nullptr);
    ASSERT_NE(child, 0);
    fill(window_, RGB(0, 0, 255));
    fill(child, RGB(255, 0, 0));
    EXPECT_EQ(vexplat::clientPixel(child, 0, 0), 0xFF0000);
    EXPECT_EQ(vexplat::clientPixel(window_, 15, 4), 0xFF0000);
    EXPECT_EQ(vexplat::clientPixel(window_, 14, 4), 0x0000FF);
    EXPECT_EQ(vexplat::clientPixel(child, 4, 5), 0xFF0000);
    EXPECT_EQ(vexplat::clientPixel(child, 5, 0), -1);  // beyond the parent's client area
}

TEST_F(ClientPixel, HiddenWindowHasNoPixels) {
    ShowWindow(window_, SW_HIDE);
    EXPECT_EQ(vexplat::clientPixel(window_, 0, 0), -1);
}

}  // namespace
