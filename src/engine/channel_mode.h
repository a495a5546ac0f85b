// vexlinkx started by a control: its window and its channel on the command
// line, everything else asked of the control.
#pragma once

namespace vexengine {

// True when the arguments are the control's (see vexplat/engine_channel.h).
bool started_by_control(int argc, char** argv);

// Runs the transfer the control asks for; the exit status is 0 when it
// succeeded.
int run_for_control(int argc, char** argv);

}  // namespace vexengine
