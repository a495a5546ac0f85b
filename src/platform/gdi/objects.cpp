// GDI objects: the table, stock objects, fonts, bitmaps and icons.
#include "gdi/objects.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "gdi/gdi_objects.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"

namespace vexplat {
namespace {

constexpr int OEM_FONT_HEIGHT = 16;
constexpr int SMALL_FONT_HEIGHT = 9;
constexpr const char* FACE_NAME = "VGA";
constexpr int FACE_POINT_SIZE = 12;

// Handles index the slots directly: a device context is made and looked up
// many times per painted line. Values are handed out in rotation, as in the
// other handle tables, so a stale handle does not reach a new object soon.
class ObjectTable {
public:
    HGDIOBJ add(std::unique_ptr<GdiObject> object) {
        for (std::size_t tried = 0; tried < LAST; ++tried) {
            const std::size_t handle = next_;
            next_ = next_ == LAST ? 1 : next_ + 1;
            if (!slots_[handle]) {
                slots_[handle] = std::move(object);
                return static_cast<HGDIOBJ>(handle);
            }
        }
        return 0;
    }
    GdiObject* find(HGDIOBJ handle) const { return slots_[handle].get(); }
    void remove(HGDIOBJ handle) {
        if (handle != 0) slots_[handle].reset();
    }

private:
    static constexpr std::size_t LAST = 0xFFFF;
    std::array<std::unique_ptr<GdiObject>, LAST + 1> slots_{};
    std::size_t next_ = 1;
};

// Constant-initialized, so that a look-up needs no guard.
constinit ObjectTable table;

ObjectTable& objects() { return table; }

constexpr int STOCK_EMPTY_BITMAP = -1;
// On a character-cell display every stock font is the one-cell face.
constexpr int STOCK_CELL_FONT = -2;

HGDIOBJ stockObject(int index) {
    static std::map<int, HGDIOBJ> stock;
    auto& handle = stock[index];
    if (!handle) {
        GdiObject object;
        object.stock = true;
        if (index == STOCK_EMPTY_BITMAP) {
            object.value = BitmapObject{};
        } else if (index == STOCK_CELL_FONT) {
            object.value = FontObject{cellFace()};
        } else {
            object.value = FontObject{consoleFace(OEM_FONT_HEIGHT)};
        }
        handle = addGdiObject(std::move(object));
    }
    return handle;
}

std::vector<std::uint32_t> pixelsOf(const ImageResource& image, std::uint32_t keep) {
    if (!image.pixels) return {};
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    std::vector<std::uint32_t> pixels(image.pixels, image.pixels + count);
    for (std::uint32_t& pixel : pixels) pixel &= keep;
    return pixels;
}

}  // namespace

HGDIOBJ addGdiObject(GdiObject object) {
    return objects().add(std::make_unique<GdiObject>(std::move(object)));
}

GdiObject* findGdiObject(HGDIOBJ handle) { return objects().find(handle); }

void removeGdiObject(HGDIOBJ handle) { objects().remove(handle); }

HFONT stockOemFont() {
    static const HFONT pixelFont = stockObject(OEM_FIXED_FONT);
    return cellSurfaces() ? stockObject(STOCK_CELL_FONT) : pixelFont;
}
HBITMAP stockEmptyBitmap() { return stockObject(STOCK_EMPTY_BITMAP); }

const GlyphSet& selectedGlyphs(const DcObject& dc) { return *selectedFace(dc); }

const std::shared_ptr<const GlyphSet>& selectedFace(const DcObject& dc) {
    if (const auto* font = findGdi<FontObject>(dc.font)) return font->glyphs;
    return findGdi<FontObject>(stockOemFont())->glyphs;
}

HICON createIconObject(const ImageResource& image) {
    if (!image.pixels) return addGdiObject({false, IconObject{}});
    return addGdiObject({false, IconObject{image.width, image.height, pixelsOf(image, ~0u)}});
}

HBITMAP createBitmapObject(const ImageResource& image) {
    // A bitmap is all colour; an alpha byte in its data is dropped.
    if (!image.pixels) return addGdiObject({false, BitmapObject{}});
    return addGdiObject({false, BitmapObject{Surface::fromPixels(image.width, image.height,
                                                                 pixelsOf(image, 0x00FFFFFFu))}});
}

void destroyIconObject(HICON icon) {
    if (findGdi<IconObject>(icon)) removeGdiObject(icon);
}

HFONT createFont(const FontRequest& request) {
    if (!request.face.empty() && strcasecmp(request.face.c_str(), FACE_NAME) != 0) return 0;
    // Cells have one size; styles are the terminal's business, not the face's.
    if (cellSurfaces()) return addGdiObject({false, FontObject{cellFace()}});
    // Pixels at 96 per inch; the nearer of the two console heights.
    const double pixels = request.pointSize * 96.0 / 72.0;
    const int height = std::abs(pixels - OEM_FONT_HEIGHT) <= std::abs(pixels - SMALL_FONT_HEIGHT)
                           ? OEM_FONT_HEIGHT
                           : SMALL_FONT_HEIGHT;
    auto glyphs = styledFace(height, request.bold, request.italic, request.underline);
    return addGdiObject({false, FontObject{std::move(glyphs)}});
}

std::string stockFontFace() { return FACE_NAME; }
int stockFontPointSize() { return FACE_POINT_SIZE; }

}  // namespace vexplat

using namespace vexplat;

extern "C" {

HGDIOBJ GetStockObject(std::int16_t object) {
    switch (object) {
        case OEM_FIXED_FONT:
        case SYSTEM_FONT:
        case SYSTEM_FIXED_FONT:
            return cellSurfaces() ? stockOemFont() : stockObject(object);
        default:
            return 0;
    }
}

// Fonts and bitmaps only; stock objects stay (and the call still succeeds).
BOOL DeleteObject(HGDIOBJ handle) {
    GdiObject* object = findGdiObject(handle);
    if (!object) return FALSE16;
    if (object->stock) return TRUE16;
    if (!std::holds_alternative<FontObject>(object->value) &&
        !std::holds_alternative<BitmapObject>(object->value)) {
        return FALSE16;
    }
    removeGdiObject(handle);
    return TRUE16;
}

std::int16_t GetObject(HGDIOBJ handle, std::int16_t size, void* out) {
    const auto* bitmap = findGdi<BitmapObject>(handle);
    if (!bitmap || !out || size <= 0) return 0;
    BITMAP description{};
    description.bmWidth = static_cast<std::int16_t>(bitmap->surface.width());
    description.bmHeight = static_cast<std::int16_t>(bitmap->surface.height());
    description.bmWidthBytes = static_cast<std::int16_t>(bitmap->surface.width() * 4);
    description.bmPlanes = 1;
    description.bmBitsPixel = 32;
    const auto copied = std::min<std::size_t>(static_cast<std::size_t>(size), sizeof description);
    std::memcpy(out, &description, copied);
    return static_cast<std::int16_t>(copied);
}
}
