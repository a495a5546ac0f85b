#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gdi/bitmap_font.h"
#include "gdi/objects.h"
#include "gdi/surface.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"

namespace {

using vexplat::DrawTarget;
using vexplat::Surface;

constexpr std::uint32_t UNTOUCHED = 0x123456;
constexpr std::uint32_t RED = 0xFF0000;   // RGB(255, 0, 0) on the surface
constexpr std::uint32_t BLUE = 0x0000FF;  // RGB(0, 0, 255)

Surface filledSurface(int width, int height, std::uint32_t pixel = UNTOUCHED) {
    return Surface::fromPixels(width, height,
                               std::vector<std::uint32_t>(std::size_t(width) * height, pixel));
}

const vexplat::GlyphSet& oemGlyphs() { return *vexplat::consoleFace(16); }

bool glyphBit(unsigned char c, int x, int y) {
    return (oemGlyphs().row(c, y) & (0x80000000u >> x)) != 0;
}

// A 40 x 24 surface whose client area starts at (4, 2).
class Drawing : public ::testing::Test {
protected:
    void SetUp() override { open(RECT{0, 0, 40, 24}); }
    void TearDown() override { vexplat::destroyDeviceContext(dc_); }
    void open(RECT clip) {
        if (dc_) vexplat::destroyDeviceContext(dc_);
        dc_ = vexplat::createDeviceContext(DrawTarget{0, &surface_, 4, 2, clip});
        SetTextColor(dc_, RGB(255, 0, 0));
        SetBkColor(dc_, RGB(0, 0, 255));
    }
    std::uint32_t client(int x, int y) const { return surface_.at(4 + x, 2 + y); }

    Surface surface_ = filledSurface(40, 24);
    HDC dc_ = 0;
};

TEST_F(Drawing, NewContextsHaveDefaultAttributes) {
    const HDC fresh =
        vexplat::createDeviceContext(DrawTarget{0, &surface_, 0, 0, RECT{0, 0, 40, 24}});
    EXPECT_EQ(SetTextColor(fresh, RGB(1, 2, 3)), RGB(0, 0, 0));
    EXPECT_EQ(SetTextColor(fresh, RGB(4, 5, 6)), RGB(1, 2, 3));
    EXPECT_EQ(SetBkColor(fresh, RGB(7, 8, 9)), RGB(255, 255, 255));
    const HFONT small = vexplat::createFont({"VGA", 7});
    EXPECT_EQ(SelectObject(fresh, small), GetStockObject(OEM_FIXED_FONT));
    EXPECT_EQ(SelectObject(fresh, small), small);
    vexplat::destroyDeviceContext(fresh);
    DeleteObject(small);
    EXPECT_GT(GetDeviceCaps(dc_, NUMCOLORS), 2);
}

TEST_F(Drawing, OpaqueTextFillsTheRectAndDrawsGlyphsInColour) {
    const RECT rect{0, 0, 20, 18};
    ASSERT_TRUE(ExtTextOut(dc_, 1, 0, ETO_OPAQUE, &rect, "A\xDB", 2, nullptr));
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(client(1 + x, y), glyphBit('A', x, y) ? RED : BLUE) << x << "," << y;
            EXPECT_EQ(client(9 + x, y), RED) << "full block " << x << "," << y;
        }
    }
    EXPECT_EQ(client(0, 0), BLUE);    // rect, left of the text
    EXPECT_EQ(client(19, 17), BLUE);  // rect, below and right of the text
    EXPECT_EQ(client(20, 0), UNTOUCHED);
    EXPECT_EQ(client(0, 18), UNTOUCHED);
    EXPECT_EQ(surface_.at(3, 2), UNTOUCHED);  // left of the client origin
}

TEST_F(Drawing, ColoursKeepTheirChannels) {
    SetTextColor(dc_, RGB(0x12, 0x34, 0x56));
    SetBkColor(dc_, RGB(0xAB, 0xCD, 0xEF) | 0x02000000);  // palette-relative flag ignored
    ExtTextOut(dc_, 0, 0, ETO_OPAQUE, nullptr, "\xDB ", 2, nullptr);
    EXPECT_EQ(client(0, 0), 0x123456u);
    EXPECT_EQ(client(8, 0), 0xABCDEFu);
}

TEST_F(Drawing, EmptyTextOnlyFillsAndTransparentTextKeepsTheBackground) {
    const RECT rect{2, 2, 5, 5};
    ExtTextOut(dc_, 0, 0, ETO_OPAQUE, &rect, "", 0, nullptr);
    EXPECT_EQ(client(2, 2), BLUE);
    EXPECT_EQ(client(4, 4), BLUE);
    EXPECT_EQ(client(5, 5), UNTOUCHED);

    ExtTextOut(dc_, 10, 0, 0, &rect, "A", 1, nullptr);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(client(10 + x, y), glyphBit('A', x, y) ? RED : UNTOUCHED) << x << "," << y;
        }
    }
}

TEST_F(Drawing, TextSpillsPastTheRectUnlessClipped) {
    const RECT rect{0, 0, 4, 4};
    ExtTextOut(dc_, 0, 0, ETO_OPAQUE, &rect, "\xDB", 1, nullptr);
    EXPECT_EQ(client(7, 15), RED);

    surface_ = filledSurface(40, 24);
    ExtTextOut(dc_, 0, 0, ETO_OPAQUE | ETO_CLIPPED, &rect, "\xDB", 1, nullptr);
    EXPECT_EQ(client(3, 3), RED);
    EXPECT_EQ(client(4, 3), UNTOUCHED);
    EXPECT_EQ(client(3, 4), UNTOUCHED);
}

TEST_F(Drawing, EverythingStaysInsideTheTargetClipAndTheSurface) {
    open(RECT{6, 4, 10, 8});  // surface coordinates
    const RECT everything{-100, -100, 100, 100};
    ExtTextOut(dc_, -3, -3, ETO_OPAQUE, &everything, "\xDB\xDB\xDB\xDB\xDB\xDB", 6, nullptr);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 40; ++x) {
            const bool inside = x >= 6 && x < 10 && y >= 4 && y < 8;
            EXPECT_EQ(surface_.at(x, y) != UNTOUCHED, inside) << x << "," << y;
        }
    }

    open(RECT{0, 0, 500, 500});  // a clip larger than the surface
    EXPECT_TRUE(ExtTextOut(dc_, 30, 20, ETO_OPAQUE, &everything, "\xDB\xDB", 2, nullptr));
    EXPECT_EQ(surface_.at(39, 23), RED);
}

TEST_F(Drawing, ATargetWithoutSurfaceDrawsNothing) {
    const HDC hidden = vexplat::createDeviceContext(DrawTarget{});
    const RECT rect{0, 0, 10, 10};
    EXPECT_TRUE(ExtTextOut(hidden, 0, 0, ETO_OPAQUE, &rect, "A", 1, nullptr));
    EXPECT_EQ(HIWORD(GetTextExtent(hidden, "A", 1)), 16);
    vexplat::destroyDeviceContext(hidden);
    EXPECT_FALSE(ExtTextOut(hidden, 0, 0, 0, nullptr, "A", 1, nullptr));
}

TEST_F(Drawing, IconsClipAtTheSurfaceEdge) {
    constexpr std::uint32_t OPAQUE = 0xFF000000u;
    const std::uint32_t pixels[] = {OPAQUE | 1, OPAQUE | 2, OPAQUE | 3, OPAQUE | 4, OPAQUE | 5,
                                    OPAQUE | 6, OPAQUE | 7, OPAQUE | 8, 9};
    const HICON icon = vexplat::createIconObject({3, 3, pixels});
    EXPECT_TRUE(DrawIcon(dc_, 34, 20, icon));  // surface (38, 22): two columns, two rows fit
    EXPECT_EQ(surface_.at(38, 22), 1u);
    EXPECT_EQ(surface_.at(39, 23), 5u);
    EXPECT_TRUE(DrawIcon(dc_, -5, -3, icon));  // surface (-1, -1)
    EXPECT_EQ(surface_.at(0, 0), 5u);
    EXPECT_EQ(surface_.at(1, 0), 6u);
    EXPECT_EQ(surface_.at(0, 1), 8u);
    EXPECT_EQ(surface_.at(1, 1), UNTOUCHED);  // alpha 0: transparent
    EXPECT_FALSE(DeleteObject(icon));         // icons belong to their loader
    vexplat::destroyIconObject(icon);
    EXPECT_FALSE(DrawIcon(dc_, 0, 0, icon));
}

TEST_F(Drawing, MemoryContextsDrawIntoTheirBitmapAndBlitOut) {
    const std::uint32_t pixels[] = {1, 2, 3, 4, 0xFF000005, 6};  // alpha is no part of a bitmap
    const HBITMAP bitmap = vexplat::createBitmapObject({3, 2, pixels});
    const HDC memory = CreateCompatibleDC(dc_);
    ASSERT_NE(memory, 0);
    EXPECT_TRUE(BitBlt(dc_, 0, 0, 3, 2, memory, 0, 0, SRCCOPY));  // no bitmap yet: nothing
    EXPECT_EQ(client(0, 0), UNTOUCHED);

    const HGDIOBJ original = SelectObject(memory, bitmap);
    EXPECT_NE(original, 0);
    SetTextColor(memory, RGB(0, 255, 0));
    ExtTextOut(memory, 2, 1, 0, nullptr, "\xDB", 1, nullptr);  // only (2, 1) is inside
    EXPECT_TRUE(BitBlt(dc_, 5, 6, 3, 2, memory, 0, 0, SRCCOPY));
    EXPECT_EQ(client(5, 6), 1u);
    EXPECT_EQ(client(7, 6), 3u);
    EXPECT_EQ(client(5, 7), 4u);
    EXPECT_EQ(client(7, 7), 0x00FF00u);
    EXPECT_EQ(client(8, 6), UNTOUCHED);

    // Source pixels beyond the bitmap are not copied.
    EXPECT_TRUE(BitBlt(dc_, 10, 0, 5, 5, memory, 1, 1, SRCCOPY));
    EXPECT_EQ(client(10, 0), 5u);
    EXPECT_EQ(client(11, 0), 0x00FF00u);
    EXPECT_EQ(client(12, 0), UNTOUCHED);
    EXPECT_FALSE(BitBlt(dc_, 0, 0, 3, 2, memory, 0, 0, 0x00660046));

    EXPECT_EQ(SelectObject(memory, original), bitmap);
    EXPECT_TRUE(DeleteDC(memory));
    EXPECT_FALSE(DeleteDC(dc_));  // window contexts are released, not deleted
    BITMAP description{};
    EXPECT_EQ(GetObject(bitmap, 14, &description), 14);
    EXPECT_EQ(description.bmWidth, 3);
    EXPECT_EQ(description.bmHeight, 2);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_EQ(GetObject(bitmap, 14, &description), 0);
}

TEST_F(Drawing, BlitWithinOneSurfaceOverlaps) {
    for (int x = 0; x < 4; ++x) surface_.setPixel(4 + x, 2, 10 + x);
    EXPECT_TRUE(BitBlt(dc_, 1, 0, 4, 1, dc_, 0, 0, SRCCOPY));
    EXPECT_EQ(client(1, 0), 10u);
    EXPECT_EQ(client(4, 0), 13u);
}

Surface numbered(int width, int height) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint32_t>(i);
    return Surface::fromPixels(width, height, std::move(pixels));
}

TEST(ScrollSurface, MovesPixelsInsideTheAreaInEveryDirection) {
    const RECT area{1, 1, 7, 6};
    const std::pair<int, int> moves[] = {{0, -2}, {0, 2}, {-3, 0}, {3, 0}, {2, -1},
                                         {-1, 3}, {0, 0}, {9, 0},  {0, -5}};
    for (auto [dx, dy] : moves) {
        Surface surface = numbered(8, 7);
        const Surface before = surface;
        surface.scroll(area, dx, dy);
        for (int y = 0; y < 7; ++y) {
            for (int x = 0; x < 8; ++x) {
                const int sx = x - dx, sy = y - dy;
                const auto inArea = [&](int px, int py) {
                    return px >= area.left && px < area.right && py >= area.top && py < area.bottom;
                };
                const std::uint32_t expected =
                    inArea(x, y) && inArea(sx, sy) ? before.at(sx, sy) : before.at(x, y);
                EXPECT_EQ(surface.at(x, y), expected)
                    << "move " << dx << "," << dy << " at " << x << "," << y;
            }
        }
    }
}

TEST(ScrollSurface, AreaBeyondTheSurfaceIsCut) {
    Surface surface = numbered(4, 4);
    surface.scroll(RECT{-10, -10, 100, 100}, 0, -1);
    EXPECT_EQ(surface.at(0, 0), 4u);
    EXPECT_EQ(surface.at(3, 2), 15u);
    EXPECT_EQ(surface.at(3, 3), 15u);  // uncovered: left as it was
}

TEST(SurfaceResize, KeepsOverlapAndBlackensNewPixels) {
    Surface surface;
    surface.resize(3, 2);
    EXPECT_EQ(surface.picture(), std::vector<std::uint32_t>(6, 0));
    surface = Surface::fromPixels(3, 2, {1, 2, 3, 4, 5, 6});
    surface.resize(2, 3);
    EXPECT_EQ(surface.width(), 2);
    EXPECT_EQ(surface.height(), 3);
    EXPECT_EQ(surface.picture(), (std::vector<std::uint32_t>{1, 2, 4, 5, 0, 0}));
    surface.resize(3, 3);
    EXPECT_EQ(surface.picture(), (std::vector<std::uint32_t>{1, 2, 0, 4, 5, 0, 0, 0, 0}));
    surface.resize(-1, 5);
    EXPECT_EQ(surface.width(), 0);
    EXPECT_TRUE(surface.picture().empty());
}

}  // namespace
