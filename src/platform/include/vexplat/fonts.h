// Fonts the host builds from its font properties (name, size, bold, italic,
// underline). Faces are bitmap fonts; a request picks the nearest size.
#pragma once

#include <string>

#include "vexplat/types.h"

namespace vexplat {

struct FontRequest {
    std::string face;    // empty: the stock OEM face
    int pointSize = 12;  // at 96 pixels per inch
    bool bold = false;
    bool italic = false;
    bool underline = false;
};

// A new font object (deleted with DeleteObject), or 0 when no face fits.
HFONT createFont(const FontRequest& request);

// The face name and point size of the stock OEM fixed font.
std::string stockFontFace();
int stockFontPointSize();

}  // namespace vexplat
