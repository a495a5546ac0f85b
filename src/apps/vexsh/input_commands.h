// The input commands of vexsh: typed characters, key presses and the left
// mouse button, sent to the control's window as the window system would;
// and `rm`, so that a capture script starts from no file.
#pragma once

#include <span>

#include "commands.h"

namespace vexsh {

std::span<const CommandRow> inputCommandTable();

}  // namespace vexsh
