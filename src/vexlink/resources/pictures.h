// Pictures drawn as rows of text, one character per pixel, turned into
// pixel tables at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct PaletteEntry {
    char key;
    std::uint32_t pixel;
};

// Width cannot be deduced and must be given by the caller; Height and Colors follow from the
// arguments.
template <std::size_t Width, std::size_t Height, std::size_t Colors>
constexpr std::array<std::uint32_t, Width * Height> Paint(
    const char* const (&rows)[Height], const std::array<PaletteEntry, Colors>& palette) {
    std::array<std::uint32_t, Width * Height> pixels{};
    for (std::size_t y = 0; y < Height; ++y) {
        std::size_t x = 0;
        for (; rows[y][x] != '\0'; ++x) {
            // Checked before the write, so no pixel lands outside its row. A throw reached during
            // constant evaluation stops the build.
            if (x >= Width) throw "a row is too long";
            bool known = false;
            for (const PaletteEntry& entry : palette) {
                // The search goes on after a match, so the last of duplicate keys wins.
                if (entry.key == rows[y][x]) {
                    pixels[y * Width + x] = entry.pixel;
                    known = true;
                }
            }
            if (!known) throw "a character is not in the palette";
        }
        if (x != Width) throw "a row is too short";
    }
    return pixels;
}
