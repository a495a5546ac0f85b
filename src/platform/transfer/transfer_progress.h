// The window in which an engine shows a transfer's progress when the control
// asks for a status dialog: the engine sends the lines, the host draws them in
// whatever display it runs.
#pragma once

#include <string_view>

#include "vexplat/types.h"

namespace vexplat::progress {

// One Call::Progress from engine `engine`: `kind` and `style` as in
// vexplat/engine_channel.h.
void show(UINT engine, int style, int kind, std::string_view text);
// The engine has ended, `reported` when it told the control the transfer's
// end first: a modeless window goes with it, a modal one stays until the user
// closes it (saying the transfer failed when the engine could not).
void engineEnded(UINT engine, bool reported);

}  // namespace vexplat::progress
