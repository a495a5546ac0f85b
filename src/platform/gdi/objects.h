// GDI objects made by the kernel's resource loader.
#pragma once

#include "vexplat/kernel.h"

namespace vexplat {

// The pixels are copied: the object outlives the module it came from.
HICON createIconObject(const ImageResource& image);
HBITMAP createBitmapObject(const ImageResource& image);
// Icons are not DeleteObject's to free; their loader frees them here.
void destroyIconObject(HICON icon);

}  // namespace vexplat
