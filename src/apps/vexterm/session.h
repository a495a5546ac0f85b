// One vexterm run: a form holding the terminal control and a status line,
// shown on the chosen display, driven by a message loop of its own so that
// the command key and its menu are taken before the control sees them.
//
//   +--------------------------------------------+
//   | the control: Emulation, AutoProcess 3      |
//   |   (typed keys to the port, received bytes  |
//   |    to the screen, without code of ours)    |
//   +--------------------------------------------+
//   | status line: port, settings, CD CTS DSR    |
//   +--------------------------------------------+
//
// A tick every 100 ms follows the form's size, the line states, a device
// that vanished or came back, and the embedded shell's end.
#pragma once

#include <string>

#include "options.h"

namespace vexterm {

// Runs until the user quits, the embedded shell ends, or (headless) the far
// end hangs up. Returns the exit status; when vexterm cannot go on, a
// one-line reason is left in `error`, to be printed once the user's terminal
// is back as it was.
int runSession(const Options& options, std::string& error);

}  // namespace vexterm
