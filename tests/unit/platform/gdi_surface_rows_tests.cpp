// Surfaces keep their rows in a row table, and scroll full-width bands by
// renumbering rows; runs of opaque cells are drawn a glyph row at a time.
// Both must leave exactly the picture of moving pixels and drawing them one
// by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gdi/bitmap_font.h"
#include "gdi/surface.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"

namespace {

using vexplat::DrawTarget;
using vexplat::Surface;

// Pixels top first, moved one by one: what a surface must show.
struct Plain {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
    void fill(RECT r, std::uint32_t pixel) {
        for (int y = std::max<int>(r.top, 0); y < std::min<int>(r.bottom, height); ++y)
            for (int x = std::max<int>(r.left, 0); x < std::min<int>(r.right, width); ++x)
                at(x, y) = pixel;
    }
    // Each target pixel looks back to its source at (x - dx, y - dy). A source outside the clipped
    // rectangle leaves the target as it was: rows 0 to 4 moved by -1 take 1 to 4 into 0 to 3, and
    // row 4 keeps its pixels.
    void scroll(RECT r, int dx, int dy) {
        const int left = std::max<int>(r.left, 0), top = std::max<int>(r.top, 0);
        const int right = std::min<int>(r.right, width), bottom = std::min<int>(r.bottom, height);
        // Reading from a copy keeps overlapping moves right in both directions; in place, a pixel
        // could be overwritten before it is read.
        const std::vector<std::uint32_t> before = pixels;
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                const int sx = x - dx, sy = y - dy;
                if (sx >= left && sx < right && sy >= top && sy < bottom)
                    at(x, y) = before[static_cast<std::size_t>(sy) * width + sx];
            }
        }
    }
};

// Reads the surface twice, through at and through the drawnRow pointer, since both must resolve
// the row table alike. The ASSERT macros leave only this function, so a caller in a loop has to
// test HasFatalFailure itself.
void expectSame(Surface& surface, Plain& plain, const std::string& step) {
    ASSERT_EQ(surface.width(), plain.width) << step;
    ASSERT_EQ(surface.height(), plain.height) << step;
    for (int y = 0; y < plain.height; ++y) {
        const std::uint32_t* row = surface.drawnRow(y);
        for (int x = 0; x < plain.width; ++x) {
            ASSERT_EQ(surface.at(x, y), plain.at(x, y)) << step << " at " << x << "," << y;
            ASSERT_EQ(row[x], plain.at(x, y)) << step << " row at " << x << "," << y;
        }
    }
}

RECT rectOf(int left, int top, int right, int bottom) {
    return RECT{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                static_cast<std::int16_t>(right), static_cast<std::int16_t>(bottom)};
}

TEST(SurfaceRows, RenumberedScrollsLeaveThePictureOfMovedPixels) {
    constexpr int W = 13, H = 11;
    Surface surface;
    surface.resize(W, H);
    Plain plain{W, H, std::vector<std::uint32_t>(W * H, 0)};
    // Numbers are handed out once, so pixels start out distinct and a fill gets a value not used
    // before; a misplaced row then differs from the model.
    std::uint32_t next = 1;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            surface.setPixel(x, y, next);
            plain.at(x, y) = next++;
        }
    std::mt19937 random(4);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    for (int step = 0; step < 3000; ++step) {
        const int kind = pick(0, 6);
        const int top = pick(-2, H), bottom = pick(top, H + 2);
        std::string what;
        if (kind == 6) {
            // Bands with fixed columns beside them, as a client area beside a scroll bar.
            const int left = pick(0, 3), right = W - pick(0, 3);
            const RECT band = rectOf(left, top, right, bottom);
            // Distances from -11 to 11 include 0 and moves as long as the band or longer, where no
            // source row is left and the picture must not change.
            const int dy = pick(-H, H);
            surface.scroll(band, 0, dy);
            plain.scroll(band, 0, dy);
            what = "side band " + std::to_string(left) + ".." + std::to_string(right) + " x " +
                   std::to_string(top) + ".." + std::to_string(bottom) + " by " +
                   std::to_string(dy);
        } else if (kind <= 2) {
            // Full-width bands, the kind that is renumbered, at every offset and distance.
            const RECT band = rectOf(kind == 0 ? -3 : 0, top, kind == 0 ? W + 3 : W, bottom);
            const int dy = pick(-H, H);
            surface.scroll(band, 0, dy);
            plain.scroll(band, 0, dy);
            what = "band " + std::to_string(top) + ".." + std::to_string(bottom) + " by " +
                   std::to_string(dy);
        } else if (kind == 3) {
            const int left = pick(0, W - 1), right = pick(left, W);
            const RECT area = rectOf(left, top, right, bottom);
            // With dx other than 0 the result cannot be had by renumbering rows, so pixels have to
            // be moved, on top of whatever row order earlier steps left.
            const int dx = pick(-3, 3), dy = pick(-4, 4);
            surface.scroll(area, dx, dy);
            plain.scroll(area, dx, dy);
            what = "area scroll";
        } else {
            const int left = pick(-2, W), right = pick(left, W + 2);
            const RECT area = rectOf(left, top, right, bottom);
            surface.fill(area, next);
            plain.fill(area, next++);
            what = "fill";
        }
        expectSame(surface, plain, "step " + std::to_string(step) + " " + what);
        // The surface and the model would differ from here on, so later steps would only repeat
        // the failure.
        if (HasFatalFailure()) return;
    }
    // A resize keeps the overlap in place, whatever order the rows were in.
    surface.resize(W - 3, H + 2);
    // Three columns narrower and two rows taller: the right-hand columns are lost and the two new
    // bottom rows must read 0.
    Plain resized{W - 3, H + 2, std::vector<std::uint32_t>((W - 3) * (H + 2), 0)};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W - 3; ++x) resized.at(x, y) = plain.at(x, y);
    expectSame(surface, resized, "resize");
    EXPECT_TRUE(surface.topFirst()) << "a resized surface is top first again";
}

TEST(SurfaceRows, CellPlanesFollowTheRowTable) {
    Surface surface;
    surface.useCells(true);
    surface.resize(4, 6);
    // Letter and both colours carry the row number, so each plane can be traced to its source: row
    // 2 holds 'c', 0x12 and 0x22.
    for (int y = 0; y < 6; ++y)
        surface.putCell(1, y, static_cast<unsigned char>('a' + y), 0x10u + y, 0x20u + y);
    surface.scroll(rectOf(0, 0, 4, 6), 0, -2);
    for (int y = 0; y < 4; ++y) {
        const Surface::Cell cell = surface.cellAt(1, y);
        EXPECT_EQ(cell.character, 'a' + y + 2);
        EXPECT_EQ(cell.text, 0x10u + y + 2);
        EXPECT_EQ(cell.pixel, 0x20u + y + 2);
    }
    // The uncovered rows keep what they showed.
    EXPECT_EQ(surface.cellAt(1, 4).character, 'e');
    EXPECT_EQ(surface.cellAt(1, 5).character, 'f');
}

TEST(SurfaceRows, CellPlanesBesideABandStayPut) {
    constexpr int W = 12, H = 8;
    Surface surface;
    surface.useCells(true);
    surface.resize(W, H);
    // The colours encode the column as well as the row, 0x502 for text at (5, 2), so a cell from
    // the wrong column is noticed too.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            surface.putCell(x, y, static_cast<unsigned char>('A' + y), 0x100u * x + y,
                            0x10000u * x + y);
    // The band covers columns 1 to 9, leaving one fixed column on the left and two on the right.
    // Its rows 0 to 4 take from 3 to 7; rows 5 to 7 have no source and stay.
    surface.scroll(rectOf(1, 0, W - 2, H), 0, -3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool moved = x >= 1 && x < W - 2 && y < H - 3;
            const int from = moved ? y + 3 : y;
            const Surface::Cell cell = surface.cellAt(x, y);
            EXPECT_EQ(cell.character, 'A' + from) << x << "," << y;
            EXPECT_EQ(cell.text, 0x100u * x + from) << x << "," << y;
            EXPECT_EQ(cell.pixel, 0x10000u * x + from) << x << "," << y;
        }
    // With rows renumbered, the fixed columns would travel along with the band, so the checks
    // above also show that they were put back.
    EXPECT_FALSE(surface.topFirst()) << "the band was renumbered, not moved";
}

// The same text drawn through the cell-at-a-time path (explicit spacing of
// the cell width) and the glyph-row path must give the same pixels.
TEST(SurfaceRows, GlyphRowRunsMatchDrawingPixelByPixel) {
    constexpr int W = 61, H = 45;
    std::mt19937 random(7);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const HFONT faces[] = {static_cast<HFONT>(GetStockObject(OEM_FIXED_FONT)),
                           vexplat::createFont({"VGA", 7}), vexplat::createFont({"", 12, true})};
    for (int round = 0; round < 400; ++round) {
        Surface fast, plain;
        fast.resize(W, H);
        fast.fill(rectOf(0, 0, W, H), 0x123456u);
        // Row order of a scrolled surface, so the glyph rows land through the table.
        fast.scroll(rectOf(0, 0, W, H), 0, -pick(1, H / 2));
        fast.fill(rectOf(0, 0, W, H), 0x123456u);
        plain.resize(W, H);
        plain.fill(rectOf(0, 0, W, H), 0x123456u);
        // The clip is empty when both picks of a pair give 30 or 22, and otherwise can cut a run
        // in mid-cell.
        const RECT clip = rectOf(pick(0, W / 2), pick(0, H / 2), pick(W / 2, W), pick(H / 2, H));
        const int originX = pick(-10, 10), originY = pick(-10, 10);
        const HDC fastDc =
            vexplat::createDeviceContext(DrawTarget{0, &fast, originX, originY, clip});
        const HDC plainDc =
            vexplat::createDeviceContext(DrawTarget{0, &plain, originX, originY, clip});
        const HFONT face = faces[round % 3];
        // The text colour has 255 in its last channel and the background colour 0, and neither can
        // equal the 0x123456 fill, so text, background and untouched pixels stay distinguishable.
        const COLORREF fore = RGB(pick(0, 255), 0, 255), back = RGB(0, pick(0, 255), 0);
        for (HDC dc : {fastDc, plainDc}) {
            SelectObject(dc, face);
            SetTextColor(dc, fore);
            SetBkColor(dc, back);
        }
        const int count = pick(1, 12);
        std::string text;
        for (int i = 0; i < count; ++i) text += static_cast<char>(pick(0, 255));
        // Steps of 8 equal the cell width of these fonts, so the layout is that of no spacing at
        // all while the array selects the other path.
        const std::vector<std::int16_t> spacing(count, 8);
        const int x = pick(-20, W), y = pick(-20, H);
        const RECT box =
            rectOf(x - pick(0, 4), y - pick(0, 4), x + pick(0, 8 * count + 4), y + pick(0, 20));
        const UINT options = ETO_OPAQUE | (round % 3 == 0 ? ETO_CLIPPED : 0u);
        // Rounds 1, 5, 9 and so on pass no rectangle, which leaves the cells alone to paint the
        // background.
        const RECT* rect = round % 4 == 1 ? nullptr : &box;
        ExtTextOut(fastDc, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), options,
                   rect, text.data(), static_cast<UINT>(count), nullptr);
        ExtTextOut(plainDc, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), options,
                   rect, text.data(), static_cast<UINT>(count), spacing.data());
        vexplat::destroyDeviceContext(fastDc);
        vexplat::destroyDeviceContext(plainDc);
        for (int py = 0; py < H; ++py)
            for (int px = 0; px < W; ++px)
                ASSERT_EQ(fast.at(px, py), plain.at(px, py))
                    << "round " << round << " at " << px << "," << py;
    }
}

}  // namespace
