// Opaque glyph runs are recorded and drawn only when their pixels are read.
// Random sequences of drawing, scrolls and reads must show exactly what
// drawing every run at once shows, whichever way the pixels are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gdi/objects.h"
#include "gdi/surface.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"

namespace {

using vexplat::DrawTarget;
using vexplat::Surface;

RECT rectOf(int left, int top, int right, int bottom) {
    return RECT{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                static_cast<std::int16_t>(right), static_cast<std::int16_t>(bottom)};
}

// Runs drawn at once while it lives.
struct Eager {
    Eager() { vexplat::setDeferredText(false); }
    ~Eager() { vexplat::setDeferredText(true); }
};

void expectSame(const Surface& lazy, const Surface& eager, const std::string& step) {
    ASSERT_EQ(lazy.width(), eager.width()) << step;
    ASSERT_EQ(lazy.height(), eager.height()) << step;
    for (int y = 0; y < eager.height(); ++y)
        for (int x = 0; x < eager.width(); ++x)
            ASSERT_EQ(lazy.at(x, y), eager.at(x, y)) << step << " at " << x << "," << y;
}

TEST(DeferredText, RandomSequencesMatchDrawingAtOnce) {
    ASSERT_TRUE(vexplat::deferredText());
    std::mt19937 random(11);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const HFONT faces[] = {static_cast<HFONT>(GetStockObject(OEM_FIXED_FONT)),
                           vexplat::createFont({"VGA", 7}), vexplat::createFont({"", 12, true})};
    const COLORREF colors[] = {RGB(0, 0, 0), RGB(255, 255, 255), RGB(0, 0, 128),
                               RGB(192, 192, 192)};
    const std::uint32_t iconPixels[] = {0xFF000001u, 0, 0xFF000003u, 0xFF000004u};
    const HICON icon = vexplat::createIconObject({2, 2, iconPixels});
    for (int round = 0; round < 60; ++round) {
        int width = pick(8, 90), height = pick(8, 70);
        Surface lazy, eager;
        lazy.resize(width, height);
        eager.resize(width, height);
        for (int step = 0; step < 150; ++step) {
            const std::string where =
                "round " + std::to_string(round) + " step " + std::to_string(step);
            const RECT clip = pick(0, 2) == 0
                                  ? rectOf(0, 0, width, height)
                                  : rectOf(pick(0, width / 2), pick(0, height / 2),
                                           pick(width / 2, width), pick(height / 2, height));
            const int originX = pick(-8, 8), originY = pick(-8, 8);
            const HDC lazyDc =
                vexplat::createDeviceContext(DrawTarget{0, &lazy, originX, originY, clip});
            const HDC eagerDc =
                vexplat::createDeviceContext(DrawTarget{0, &eager, originX, originY, clip});
            const HFONT face = faces[pick(0, 5) == 0 ? pick(1, 2) : 0];
            const COLORREF fore = colors[pick(0, 3)], back = colors[pick(0, 3)];
            for (HDC dc : {lazyDc, eagerDc}) {
                SelectObject(dc, face);
                SetTextColor(dc, fore);
                SetBkColor(dc, back);
            }
            auto both = [&](auto&& draw) {
                draw(lazyDc);
                const Eager at;
                draw(eagerDc);
            };
            const int op = pick(0, 15);
            if (op <= 6) {  // text runs, often whole rows on a cell grid
                const bool grid = pick(0, 1) == 0;
                const int count = grid ? pick(1, width / 8 + 1) : pick(1, 12);
                std::string text;
                for (int i = 0; i < count; ++i) text += static_cast<char>(pick(0, 255));
                const int x = grid ? 8 * pick(0, width / 8) - originX : pick(-12, width);
                const int y = grid ? 16 * pick(0, height / 16) - originY : pick(-12, height);
                const RECT box = rectOf(x - pick(0, 3), y - pick(0, 3), x + pick(0, 8 * count + 3),
                                        y + pick(0, 18));
                const UINT options =
                    (pick(0, 5) == 0 ? 0u : ETO_OPAQUE) | (pick(0, 3) == 0 ? ETO_CLIPPED : 0u);
                const RECT* rect = pick(0, 2) == 0 ? nullptr : &box;
                const std::vector<std::int16_t> spacing(count, 8);
                const std::int16_t* spaced = pick(0, 6) == 0 ? spacing.data() : nullptr;
                both([&](HDC dc) {
                    ExtTextOut(dc, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               options, rect, text.data(), static_cast<UINT>(count), spaced);
                });
            } else if (op == 7) {  // fills
                const RECT box = rectOf(pick(-4, width), pick(-4, height), pick(-4, width + 4),
                                        pick(-4, height + 4));
                both([&](HDC dc) { ExtTextOut(dc, 0, 0, ETO_OPAQUE, &box, "", 0, nullptr); });
            } else if (op == 8) {
                const int x = pick(-2, width), y = pick(-2, height);
                both([&](HDC dc) {
                    DrawIcon(dc, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), icon);
                });
            } else if (op == 9) {  // a copy inside the surface: the source is read
                const int x = pick(-4, width), y = pick(-4, height), sx = pick(-4, width),
                          sy = pick(-4, height);
                const int w = pick(1, width), h = pick(1, height);
                both([&](HDC dc) {
                    BitBlt(dc, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                           static_cast<std::int16_t>(w), static_cast<std::int16_t>(h), dc,
                           static_cast<std::int16_t>(sx), static_cast<std::int16_t>(sy), SRCCOPY);
                });
            } else if (op <= 11) {  // scrolls of bands, full width or nearly, renumber rows
                const int top = pick(0, height - 1), bottom = pick(top + 1, height);
                const int dy = pick(-(bottom - top), bottom - top);
                const bool sides = pick(0, 1) == 0;
                const RECT area =
                    rectOf(sides ? pick(0, 4) : 0, top, width - (sides ? pick(0, 17) : 0), bottom);
                lazy.scroll(area, 0, dy);
                eager.scroll(area, 0, dy);
            } else if (op == 12) {
                const RECT area = rectOf(pick(0, width - 1), pick(0, height - 1), pick(1, width),
                                         pick(1, height));
                const int dx = pick(-6, 6), dy = pick(-6, 6);
                lazy.scroll(area, dx, dy);
                eager.scroll(area, dx, dy);
            } else if (op == 13) {  // reads of single pixels, part of a row, a drawn row
                const int x = pick(0, width - 1), y = pick(0, height - 1);
                const int count = pick(1, width - x);
                ASSERT_EQ(lazy.at(x, y), eager.at(x, y)) << where;
                std::vector<std::uint32_t> read(static_cast<std::size_t>(count));
                lazy.readRow(y, x, count, read.data());
                for (int i = 0; i < count; ++i)
                    ASSERT_EQ(read[static_cast<std::size_t>(i)], eager.at(x + i, y)) << where;
                ASSERT_EQ(lazy.drawnRow(y)[x], eager.at(x, y)) << where;
            } else if (op == 14) {  // a flush of some rows, then rows that lie together read as one
                const int top = pick(0, height - 1), bottom = pick(top, height);
                lazy.flush(top, bottom);
                for (int y = top; y < bottom;) {
                    const int count = std::min(lazy.consecutiveRows(y), bottom - y);
                    const std::uint32_t* rows = lazy.drawnRow(y);
                    for (int i = 0; i < count; ++i)
                        for (int x = 0; x < width; ++x)
                            ASSERT_EQ(rows[static_cast<std::size_t>(i) * width + x],
                                      eager.at(x, y + i))
                                << where << " at " << x << "," << y + i;
                    y += count;
                }
            } else if (pick(0, 3) == 0) {
                width = pick(8, 90);
                height = pick(8, 70);
                lazy.resize(width, height);
                eager.resize(width, height);
            } else {  // a copy of the surface reads as the surface
                const Surface copy = lazy;
                expectSame(copy, eager, where + " copy");
            }
            vexplat::destroyDeviceContext(lazyDc);
            vexplat::destroyDeviceContext(eagerDc);
            if (::testing::Test::HasFatalFailure()) return;
            if (step % 37 == 0) {
                expectSame(lazy, eager, where);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        expectSame(lazy, eager, "round " + std::to_string(round));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A terminal's rows: line after line drawn over a band that scrolls, read
// only now and then; nothing read is left undrawn. The band is the full width
// or has fixed columns beside it (a scroll bar), where lines drawn across
// the whole width must leave their pixels in place.
TEST(DeferredText, ScrollingLinesMatchDrawingAtOnce) {
    constexpr int W = 160, H = 96;
    const struct { int left, right; } bands[] = {{0, W}, {0, W - 17}, {3, W - 5}};
    for (const auto& band : bands) {
        const std::string which =
            "band " + std::to_string(band.left) + ".." + std::to_string(band.right);
        Surface lazy, eager;
        lazy.resize(W, H);
        eager.resize(W, H);
        const HDC lazyDc =
            vexplat::createDeviceContext(DrawTarget{0, &lazy, 0, 0, rectOf(0, 0, W, H)});
        const HDC eagerDc =
            vexplat::createDeviceContext(DrawTarget{0, &eager, 0, 0, rectOf(0, 0, W, H)});
        std::mt19937 random(5);
        for (int line = 0; line < 300; ++line) {
            std::string text(W / 8, ' ');
            for (char& c : text)
                c = static_cast<char>(std::uniform_int_distribution<int>(32, 126)(random));
            const bool across = line % 7 == 3;
            const int rowTop = across ? 16 * (line % 5) : H - 16;
            const RECT row =
                rectOf(across ? 0 : band.left, rowTop, across ? W : band.right, rowTop + 16);
            for (HDC dc : {lazyDc, eagerDc}) {
                std::optional<Eager> at;
                if (dc == eagerDc) at.emplace();
                SetBkColor(dc, line % 3 == 0 ? RGB(0, 0, 128) : RGB(0, 0, 0));
                ExtTextOut(dc, static_cast<std::int16_t>(row.left),
                           static_cast<std::int16_t>(rowTop), ETO_OPAQUE | ETO_CLIPPED, &row,
                           text.data(), static_cast<UINT>(text.size() / 2), nullptr);
                ExtTextOut(dc, W / 2, static_cast<std::int16_t>(rowTop), ETO_OPAQUE | ETO_CLIPPED,
                           &row, text.data() + W / 16, static_cast<UINT>(text.size() / 2), nullptr);
            }
            // Now and then part of a row is erased and redrawn in other colours, as a
            // terminal does with the line the cursor is on.
            if (line % 4 == 1) {
                const int rowTop = 16 * (line % (H / 16));
                const int from = band.left + 8 * std::uniform_int_distribution<int>(0, 10)(random);
                const RECT erased = rectOf(from, rowTop, band.right, rowTop + 16);
                for (HDC dc : {lazyDc, eagerDc}) {
                    std::optional<Eager> at;
                    if (dc == eagerDc) at.emplace();
                    SetBkColor(dc, RGB(0, 128, 0));
                    ExtTextOut(dc, 0, 0, ETO_OPAQUE, &erased, "", 0, nullptr);
                    for (int run = 0; run < 4; ++run) {
                        SetBkColor(dc, RGB(40 * run, 0, 0));
                        ExtTextOut(dc, static_cast<std::int16_t>(band.left + 24 * run),
                                   static_cast<std::int16_t>(rowTop), ETO_OPAQUE, nullptr,
                                   text.data() + run, 3, nullptr);
                    }
                }
            }
            lazy.scroll(rectOf(band.left, 0, band.right, H), 0, -16);
            eager.scroll(rectOf(band.left, 0, band.right, H), 0, -16);
            const std::string blank(W / 8, ' ');
            const RECT last = rectOf(band.left, H - 16, band.right, H);
            for (HDC dc : {lazyDc, eagerDc}) {
                std::optional<Eager> at;
                if (dc == eagerDc) at.emplace();
                ExtTextOut(dc, static_cast<std::int16_t>(band.left), H - 16,
                           ETO_OPAQUE | ETO_CLIPPED, &last, blank.data(),
                           static_cast<UINT>(blank.size()), nullptr);
            }
            if (line % 50 == 49) {
                const Surface copy = lazy;  // shares the recorded runs until either draws
                expectSame(copy, eager, which + " copy at line " + std::to_string(line));
                if (::testing::Test::HasFatalFailure()) break;
            }
            if (line % 50 == 24) {
                expectSame(lazy, eager, which + " line " + std::to_string(line));
                if (::testing::Test::HasFatalFailure()) break;
            }
        }
        vexplat::destroyDeviceContext(lazyDc);
        vexplat::destroyDeviceContext(eagerDc);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
