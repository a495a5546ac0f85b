// Pictures to and from PNG files (8-bit RGB).
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>

#include "vexplat/display.h"

namespace vexplat {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Kept free of C++ objects: libpng reports errors by longjmp.
bool encodeRgb(std::FILE* file, png_bytep* rows, int width, int height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The rows stay libpng's until the read struct is destroyed; `take` copies them out.
template <typename Take>
bool decodeRgb(std::FILE* file, Take&& take) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    // Whatever the file holds, read it as 8-bit RGB.
    png_read_png(png, info,
                 PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND |
                     PNG_TRANSFORM_STRIP_ALPHA | PNG_TRANSFORM_GRAY_TO_RGB,
                 nullptr);
    take(static_cast<int>(png_get_image_width(png, info)),
         static_cast<int>(png_get_image_height(png, info)), png_get_rows(png, info));
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

bool writePng(HWND window, const std::string& path) {
    const Picture picture = windowPicture(window);
    if (picture.width <= 0 || picture.height <= 0) return false;
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) return false;
    std::vector<png_byte> rgb(static_cast<std::size_t>(picture.width) * picture.height * 3);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
        rgb[i * 3] = static_cast<png_byte>(picture.pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<png_byte>(picture.pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<png_byte>(picture.pixels[i]);
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y)
        rows[y] = rgb.data() + static_cast<std::size_t>(y) * picture.width * 3;
    return encodeRgb(file.get(), rows.data(), picture.width, picture.height) &&
           std::fflush(file.get()) == 0;
}

std::optional<Picture> readPng(const std::string& path) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    Picture picture;
    const bool read = decodeRgb(file.get(), [&](int width, int height, png_bytepp rows) {
        picture.width = width;
        picture.height = height;
        picture.pixels.resize(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const png_bytep p = rows[y] + static_cast<std::size_t>(x) * 3;
                picture.pixels[static_cast<std::size_t>(y) * width + x] =
                    (static_cast<std::uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2];
            }
        }
    });
    if (!read) return std::nullopt;
    return picture;
}

}  // namespace vexplat
