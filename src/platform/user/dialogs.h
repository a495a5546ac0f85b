// What the message box takes from the dialog manager.
#pragma once

namespace vexplat {

// Takes the next queued answer (vexplat/testing.h) for a message box; false
// when none waits.
bool takeDialogAnswer();

}  // namespace vexplat
