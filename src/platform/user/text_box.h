// A top-level window that shows lines of text in the OEM font, for the boxes
// the platform shows itself (message boxes, the transfer status dialog). It is
// drawn in whatever display runs: sized to its lines in character cells and
// centred across the screen in its upper third.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vexplat/types.h"

namespace vexplat::textbox {

// `mayClose` runs when the user asks the box to close (Enter, Esc, a click, the
// display's close button) and says whether it may; the box is then destroyed.
HWND open(const char* title, int columns, std::function<bool(HWND)> mayClose);
void setLines(HWND window, std::vector<std::string> lines);
// The lines of a text box, or nullptr when `window` is none (or has gone).
const std::vector<std::string>* linesOf(HWND window);

}  // namespace vexplat::textbox
