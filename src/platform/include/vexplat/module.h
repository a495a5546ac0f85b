// Modules beyond the flat interface: the program's own module handle, why a
// load failed, and raw resource lookup for the dialog manager and the host.
#pragma once

#include <string>

#include "vexplat/kernel.h"

namespace vexplat {

// The running program as a module: GetModuleFileName gives /proc/self/exe,
// resources come from the program's own exported `ModuleResources`.
HINSTANCE programModule();

// Why the last LoadLibrary of this thread answered 0.
std::string lastModuleError();

// The resource entry of `type` named `name` (or MAKEINTRESOURCE id), or null.
// The entry lives as long as the module stays loaded.
const ResourceEntry* findResource(HINSTANCE module, WORD type, const char* name);

}  // namespace vexplat
