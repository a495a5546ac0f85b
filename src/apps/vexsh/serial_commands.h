// The port commands of vexsh: `port` maps COMn to a target, `peer` drives
// the far end of a sim port.
#pragma once

#include <span>

#include "commands.h"

namespace vexsh {

std::span<const CommandRow> serialCommandTable();

}  // namespace vexsh
