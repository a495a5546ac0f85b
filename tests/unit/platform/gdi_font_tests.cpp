/*
 * Checks how console fonts reach the drawing calls: a PSF file is decoded into rows of bits
 * indexed by character byte, styles are synthesised from those rows, and font handles turn into
 * text sizes and pixels. The loader tests read installed fonts as well as small files built byte
 * by byte in a temporary directory. The handle tests measure through a device context on a
 * surface. The last test runs in a child process because it changes where fonts are looked up.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gdi/bitmap_font.h"
#include "gdi/surface.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"

namespace {

const std::string CONSOLE_FONTS = "/usr/share/consolefonts/";

// A glyph row keeps its leftmost pixel in bit 31, so an 8-pixel font byte belongs in the top byte:
// 0x18 becomes 0x18000000.
std::uint32_t rowBits(unsigned char byte) { return static_cast<std::uint32_t>(byte) << 24; }

TEST(PsfFont, VgaFontHoldsCodePage437InOrder) {
    std::string error;
    auto font = vexplat::loadPsfFont(CONSOLE_FONTS + "default8x16.psf.gz", error);
    ASSERT_TRUE(font) << error;
    EXPECT_EQ(font->glyphs.width, 8);
    EXPECT_EQ(font->glyphs.height, 16);

    const unsigned char letterA[16] = {0x00, 0x00, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe,
                                       0xc6, 0xc6, 0xc6, 0xc6, 0x00, 0x00, 0x00, 0x00};
    for (int y = 0; y < 16; ++y) {
        EXPECT_EQ(font->glyphs.row('A', y), rowBits(letterA[y])) << "row " << y;
        EXPECT_EQ(font->glyphs.row(0xDB, y), rowBits(0xFF)) << "full block row " << y;
    }
    // The font's own table names each byte's glyph as the CP437 character.
    const std::pair<unsigned char, char32_t> codes[] = {
        {0x01, 0x263A}, {0x1B, 0x2190}, {0x41, 'A'},    {0x7F, 0x2302},
        {0x9B, 0x00A2}, {0xB3, 0x2502}, {0xDB, 0x2588}, {0xFF, 0x00A0},
    };
    for (auto [byte, character] : codes) EXPECT_EQ(font->unicode[byte], character) << int(byte);
}

TEST(PsfFont, SmallFontIsNinePixelsHigh) {
    std::string error;
    auto font = vexplat::loadPsfFont(CONSOLE_FONTS + "default8x9.psf.gz", error);
    ASSERT_TRUE(font) << error;
    EXPECT_EQ(font->glyphs.height, 9);
    EXPECT_EQ(font->unicode[0xB3], 0x2502u);
    EXPECT_EQ(font->glyphs.row(0xDB, 4), rowBits(0xFF));
}

class PsfFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexplat-font-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path goes back to a loader. Empty bytes still create an empty file.
    std::string write(const std::string& name, const std::vector<unsigned char>& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path dir_;
};

// Least significant byte first, as PSF2 stores its header: 0x864AB572 goes out as 72 B5 4A 86.
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A PSF2 font of 10-pixel-wide, 2-row glyphs in no particular order:
// glyph 0 is the full block, glyph 1 is 'A'.
std::vector<unsigned char> tinyPsf2() {
    std::vector<unsigned char> font;
    put32(font, 0x864AB572u);
    put32(font, 0);   // version
    put32(font, 32);  // header size
    put32(font, 1);   // has a Unicode table
    put32(font, 2);   // glyphs
    put32(font, 4);   // bytes per glyph
    put32(font, 2);   // height
    put32(font, 10);  // width
    // Ten pixels take two bytes a row, so FF C0 is one solid row and two rows fill the 4 bytes
    // announced above.
    for (unsigned char b : {0xFF, 0xC0, 0xFF, 0xC0}) font.push_back(b);
    for (unsigned char b : {0x80, 0x40, 0x00, 0x00}) font.push_back(b);
    for (unsigned char b : {0xE2, 0x96, 0x88, 0xFF}) font.push_back(b);        // U+2588
    // FE opens a sequence and FF ends the glyph's entry, so 'A' stands alone here while 'B'
    // appears only after FE.
    for (unsigned char b : {0x41, 0xFE, 0x41, 0x42, 0xFF}) font.push_back(b);  // 'A', sequence "AB"
    return font;
}

TEST_F(PsfFixture, Psf2GlyphsArePickedByCharacter) {
    std::string error;
    auto font = vexplat::loadPsfFont(write("tiny.psf", tinyPsf2()), error);
    ASSERT_TRUE(font) << error;
    EXPECT_EQ(font->glyphs.width, 10);
    EXPECT_EQ(font->glyphs.row(0xDB, 0), 0xFFC00000u);
    EXPECT_EQ(font->glyphs.row('A', 0), 0x80400000u);
    EXPECT_EQ(font->unicode[0xDB], 0x2588u);
    EXPECT_EQ(font->unicode['A'], U'A');
    EXPECT_EQ(font->unicode['B'], 0u);  // only inside a sequence
}

TEST_F(PsfFixture, GzipCompressedFontsRead) {
    const auto raw = tinyPsf2();
    const std::string path = (dir_ / "tiny.psf.gz").string();
    gzFile out = gzopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    gzwrite(out, raw.data(), static_cast<unsigned>(raw.size()));
    gzclose(out);
    std::string error;
    auto font = vexplat::loadPsfFont(path, error);
    ASSERT_TRUE(font) << error;
    EXPECT_EQ(font->glyphs.row('A', 0), 0x80400000u);
}

TEST_F(PsfFixture, BrokenFontsAreErrorsNotCrashes) {
    auto truncated = tinyPsf2();
    // 32 header bytes and 4 glyph bytes remain: one glyph where the header promises two, and no
    // table.
    truncated.resize(36);
    auto huge = tinyPsf2();
    // Byte 28 is the low byte of the eighth header word. A 200-pixel row would need 25 bytes,
    // while the header still gives 4 for a whole glyph.
    huge[28] = 200;  // width 200
    const std::pair<const char*, std::vector<unsigned char>> cases[] = {
        {"empty", {}},
        {"not-psf", {'h', 'e', 'l', 'l', 'o'}},
        {"truncated", truncated},
        {"too-wide", huge},
        {"psf1-truncated", {0x36, 0x04, 0x00, 0x10, 0x00}},
    };
    for (const auto& [name, bytes] : cases) {
        std::string error;
        EXPECT_FALSE(vexplat::loadPsfFont(write(name, bytes), error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    std::string error;
    EXPECT_FALSE(vexplat::loadPsfFont((dir_ / "missing.psf.gz").string(), error));
    EXPECT_NE(error.find("missing.psf.gz"), std::string::npos);
}

TEST(StyledFace, SynthesisesBoldItalicAndUnderline) {
    const auto& plain = *vexplat::styledFace(16, false, false, false);
    const auto& bold = *vexplat::styledFace(16, true, false, false);
    const auto& italic = *vexplat::styledFace(16, false, true, false);
    const auto& underline = *vexplat::styledFace(16, false, false, true);
    EXPECT_EQ(bold.width, 8);
    EXPECT_EQ(bold.row('A', 2), rowBits(0x18));
    EXPECT_EQ(bold.row('A', 5), rowBits(0xE7));   // 0xc6 | 0x63
    EXPECT_EQ(bold.row(0xDB, 0), rowBits(0xFF));  // no spill out of the cell
    EXPECT_EQ(italic.row(0xDB, 15), plain.row(0xDB, 15));
    // The slant leaves the bottom row alone and pushes the top row 3 pixels right, past the
    // 8-pixel cell: 0xFF000000 becomes 0x1FE00000.
    EXPECT_EQ(italic.row(0xDB, 0), plain.row(0xDB, 0) >> 3);
    EXPECT_EQ(underline.row('A', 14), rowBits(0xFF));
    EXPECT_EQ(underline.row('A', 13), plain.row('A', 13));
}

// Font 0 keeps the one a new context starts with. The context is gone before returning, so a
// caller may delete the font straight away.
std::uint32_t extentOf(HFONT font, std::int16_t count) {
    vexplat::Surface surface;
    const HDC dc = vexplat::createDeviceContext({0, &surface, 0, 0, RECT{}});
    if (font) SelectObject(dc, font);
    const DWORD extent = GetTextExtent(dc, "xxxxxxxx", count);
    vexplat::destroyDeviceContext(dc);
    return extent;
}

TEST(Fonts, ExtentIsCountTimesCellWidthByCellHeight) {
    EXPECT_EQ(extentOf(0, 1), MAKELONG(8, 16));
    EXPECT_EQ(extentOf(0, 3), MAKELONG(24, 16));
    EXPECT_EQ(extentOf(0, 0), MAKELONG(0, 16));
    EXPECT_EQ(extentOf(0, -4), MAKELONG(0, 16));
    // The count exceeds the eight characters passed, so the size must come from the count alone.
    // 32767 * 8 is 262136, which is held at 0xFFFF; plain truncation to 16 bits would give 65528.
    EXPECT_EQ(extentOf(0, 32767), MAKELONG(0xFFFF, 16));

    // 6 and 7 points get the 9-row cell, 10, 12 and 30 the 16-row one. The style flags leave the
    // width at 8 per character.
    const std::pair<int, int> sizes[] = {{12, 16}, {7, 9}, {6, 9}, {10, 16}, {30, 16}};
    for (auto [points, height] : sizes) {
        const HFONT font = vexplat::createFont({"VGA", points, true, false, true});
        ASSERT_NE(font, 0);
        EXPECT_EQ(extentOf(font, 2), MAKELONG(16, height)) << points << " pt";
        EXPECT_TRUE(DeleteObject(font));
    }
    EXPECT_EQ(vexplat::createFont({"NoSuchFace", 12}), 0);
    const HFONT lower = vexplat::createFont({"vga", 12});
    EXPECT_NE(lower, 0);
    DeleteObject(lower);
    const HFONT stockFace = vexplat::createFont({"", 12});
    EXPECT_NE(stockFace, 0);
    DeleteObject(stockFace);
    EXPECT_EQ(vexplat::stockFontFace(), "VGA");
    EXPECT_EQ(vexplat::stockFontPointSize(), 12);
}

TEST(Fonts, StockFontsSurviveDeleteObject) {
    const HGDIOBJ oem = GetStockObject(OEM_FIXED_FONT);
    ASSERT_NE(oem, 0);
    EXPECT_EQ(GetStockObject(OEM_FIXED_FONT), oem);
    EXPECT_NE(GetStockObject(SYSTEM_FONT), 0);
    EXPECT_NE(GetStockObject(SYSTEM_FIXED_FONT), 0);
    EXPECT_TRUE(DeleteObject(oem));
    EXPECT_EQ(extentOf(oem, 1), MAKELONG(8, 16));
    EXPECT_EQ(GetStockObject(99), 0);
}

TEST(Fonts, DeletedFontFallsBackToTheStockFont) {
    vexplat::Surface surface;
    const HDC dc = vexplat::createDeviceContext({0, &surface, 0, 0, RECT{}});
    const HFONT small = vexplat::createFont({"VGA", 7});
    EXPECT_EQ(SelectObject(dc, small), GetStockObject(OEM_FIXED_FONT));
    EXPECT_EQ(HIWORD(GetTextExtent(dc, "x", 1)), 9);
    // The font is deleted while still selected, so the next measurement has to notice the dead
    // handle and use the 16-row stock font.
    EXPECT_TRUE(DeleteObject(small));
    EXPECT_EQ(HIWORD(GetTextExtent(dc, "x", 1)), 16);
    vexplat::destroyDeviceContext(dc);
    EXPECT_EQ(GetTextExtent(dc, "x", 1), 0u);
}

}  // namespace

namespace {

// Faces are read once per process, so this runs in a fresh one.
TEST(FontsDeathTest, MissingFontFileIsReportedAndDrawsBlankCells) {
    // The threadsafe style starts the test binary again for the child; a plain fork would inherit
    // faces that earlier tests had loaded, and the changed directory would come too late.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the 8 by 16 metrics hold without a font and a full block
    // leaves pixel (3, 8) at 0. Its standard error must also match the pattern.
    EXPECT_EXIT(
        {
            setenv("VEXLINK_FONT_DIR", "/nonexistent-font-dir", 1);
            vexplat::Surface surface;
            surface.resize(8, 16);
            const HDC dc = vexplat::createDeviceContext({0, &surface, 0, 0, RECT{0, 0, 8, 16}});
            const bool metrics = GetTextExtent(dc, "x", 1) == MAKELONG(8, 16);
            SetTextColor(dc, RGB(255, 255, 255));
            ExtTextOut(dc, 0, 0, 0, nullptr, "\xDB", 1, nullptr);
            const bool blank = surface.at(3, 8) == 0;
            std::exit(metrics && blank ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "console-data.*VEXLINK_FONT_DIR");
}

}  // namespace
