// The vexsh commands of dialogs, the About popup and help: the screen the
// platform reports, the property window's "..." button, the modal dialogs
// shown, how the user answers them, and the help requests.
#pragma once

#include <span>

#include "commands.h"

namespace vexsh {

std::span<const CommandRow> dialogCommandTable();

}  // namespace vexsh
