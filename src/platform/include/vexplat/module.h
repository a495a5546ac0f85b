// Modules beyond the flat interface: the program's own module handle, why a
// load failed, and raw resource lookup for the dialog manager and the host.
#pragma once

#include <string>
#include <vector>

#include "vexplat/kernel.h"

namespace vexplat {

// The running program as a module: GetModuleFileName gives /proc/self/exe,
// resources come from the program's own exported `ModuleResources`.
HINSTANCE programModule();

// A module that stands for another program known by its file name alone:
// GetModuleFileName gives `path`; it has no code and no resources. The same
// path gives the same handle.
HINSTANCE namedModule(const std::string& path);

// The bitmap resource the last LoadBitmap loaded (its id, 0 for a named one)
// and how many bitmaps have been loaded so far: the dialog manager notes which
// picture an owner-drawn item was drawn from.
struct BitmapLoad {
    unsigned long count = 0;
    WORD id = 0;
};
BitmapLoad lastBitmapLoad();

// The paths of the modules LoadLibrary has loaded, oldest first.
std::vector<std::string> loadedModulePaths();

// Why the last LoadLibrary of this thread answered 0.
std::string lastModuleError();

// The resource entry of `type` named `name` (or MAKEINTRESOURCE id), or null.
// The entry lives as long as the module stays loaded.
const ResourceEntry* findResource(HINSTANCE module, WORD type, const char* name);

}  // namespace vexplat
