// What the rest of the platform asks of the display in use.
#pragma once

#include <optional>

namespace vexplat::display {

// A system metric the display in use answers differently (the terminal's
// one-cell scroll bars and its size in cells), or nullopt.
std::optional<int> displayMetric(int index);

// Brings the surfaces up to date before they are shown (scroll bars a parent painted over).
void prepareFrame();

}  // namespace vexplat::display
