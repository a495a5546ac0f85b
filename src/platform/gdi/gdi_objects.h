// The GDI object table: fonts, bitmaps, icons and device contexts share one
// 16-bit handle space. GDI runs on the UI thread only.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "gdi/bitmap_font.h"
#include "gdi/surface.h"
#include "vexplat/types.h"

namespace vexplat {

struct FontObject {
    std::shared_ptr<const GlyphSet> glyphs;
};

struct BitmapObject {
    Surface surface;
};

struct IconObject {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // top byte is alpha; 0 is transparent
};

struct DcObject {
    DrawTarget target;  // window DCs; a memory DC draws into its bitmap instead
    bool memory = false;
    HFONT font = 0;
    HBITMAP bitmap = 0;
    COLORREF textColor = RGB(0, 0, 0);
    COLORREF backColor = RGB(255, 255, 255);
};

struct GdiObject {
    bool stock = false;
    std::variant<FontObject, BitmapObject, IconObject, DcObject> value;
};

HGDIOBJ addGdiObject(GdiObject object);
GdiObject* findGdiObject(HGDIOBJ handle);
void removeGdiObject(HGDIOBJ handle);

template <typename T>
T* findGdi(HGDIOBJ handle) {
    GdiObject* object = findGdiObject(handle);
    return object ? std::get_if<T>(&object->value) : nullptr;
}

HFONT stockOemFont();
// Selected into every new memory DC; it has no pixels, so drawing there does nothing.
HBITMAP stockEmptyBitmap();

// The face a DC draws with: its font, or the stock OEM font when that is gone.
const GlyphSet& selectedGlyphs(const DcObject& dc);
const std::shared_ptr<const GlyphSet>& selectedFace(const DcObject& dc);

}  // namespace vexplat
