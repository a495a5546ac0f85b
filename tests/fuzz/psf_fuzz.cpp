// Fuzz target for the PSF font loader (libFuzzer). The input is a font file,
// PSF1 or PSF2, plain or gzip-compressed. A font that loads has 256 glyphs of
// a supported size with no pixel outside its width, and each glyph stands
// for its own code-page-437 character or for none.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gdi/bitmap_font.h"
#include "gdi/cp437.h"
#include "scratch.h"

namespace {

const std::string& FontPath() {
    static const std::string path = [] {
        static const ScratchDirectory scratch("psf-fuzz");
        return scratch.path() + "/font.psf";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FontPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    std::string error;
    const auto font = vexplat::loadPsfFont(path, error);
    if (!font) {
        if (error.empty()) std::abort();
        return 0;
    }
    const vexplat::GlyphSet& glyphs = font->glyphs;
    if (glyphs.width < 1 || glyphs.width > 32 || glyphs.height < 1 || glyphs.height > 64)
        std::abort();
    if (glyphs.rows.size() != 256 * static_cast<std::size_t>(glyphs.height)) std::abort();
    const std::uint32_t outside = glyphs.width == 32 ? 0 : ~0u >> glyphs.width;
    for (std::uint32_t row : glyphs.rows)
        if (row & outside) std::abort();
    for (unsigned byte = 0; byte < 256; ++byte) {
        const char32_t listed = font->unicode[byte];
        if (listed != 0 && listed != vexplat::CP437_UNICODE[byte]) std::abort();
    }
    return 0;
}
