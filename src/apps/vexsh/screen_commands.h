// The terminal commands of vexsh: the grid as text and attributes, the
// control's window, its pixels and its picture as PNG.
#pragma once

#include <span>

#include "commands.h"

namespace vexsh {

std::span<const CommandRow> screenCommandTable();

}  // namespace vexsh
