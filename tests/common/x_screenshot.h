// The root window of an X display as xwd dumps it (ZPixmap, 24 or 32 bits a
// pixel), as 0xRRGGBB pixels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "vexplat/display.h"

namespace testsupport {

inline std::uint32_t bigEndian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

inline std::optional<vexplat::Picture> rootWindowPicture(const std::string& display) {
    FILE* pipe = popen(("xwd -root -silent -display " + display).c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    pclose(pipe);
    if (bytes.size() < 100) return std::nullopt;
    auto field = [&](int index) { return bigEndian(bytes.data() + index * 4); };
    const std::uint32_t headerSize = field(0), width = field(4), height = field(5);
    const bool lsbFirst = field(7) == 0;
    const std::uint32_t pixelBytes = field(11) / 8, bytesPerLine = field(12), colours = field(19);
    const std::size_t start = headerSize + std::size_t{colours} * 12;
    if ((pixelBytes != 3 && pixelBytes != 4) ||
        bytes.size() < start + std::size_t{bytesPerLine} * height)
        return std::nullopt;
    vexplat::Picture picture{static_cast<int>(width), static_cast<int>(height),
                             std::vector<std::uint32_t>(std::size_t{width} * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned char* p =
                bytes.data() + start + std::size_t{y} * bytesPerLine + std::size_t{x} * pixelBytes;
            const std::uint32_t pixel = lsbFirst ? (p[0] | (p[1] << 8) | (p[2] << 16))
                                                 : (bigEndian(p) >> (pixelBytes == 3 ? 8 : 0));
            picture.pixels[std::size_t{y} * width + x] = pixel & 0xFFFFFF;
        }
    }
    return picture;
}

}  // namespace testsupport
