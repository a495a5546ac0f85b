// The standard scroll bars: the strip a shown bar takes from the client area
// (vertical at the right, horizontal at the bottom) drawn as the era's plain
// bars, two arrow buttons with the track and a square thumb between them.
// On a character-cell display a bar is one cell thick and drawn with CP437
// arrows, shade and block characters.
//
// Bars are drawn straight into the top-level surface when they change, and
// again when the parent painted over them (a parent's painting is not
// clipped around its children).
#pragma once

#include "user/window_table.h"

namespace vexplat::user {

enum class BarPart { None, LineUp, PageUp, Thumb, PageDown, LineDown };

// Positions along the bar, from its top (vertical) or left (horizontal) end.
struct BarLayout {
    int length = 0;     // the whole bar
    int thickness = 0;  // across it
    int arrow = 0;      // each arrow button's length
    int thumbStart = 0;
    int thumbLength = 0;  // 0: no thumb (empty range or no room)

    int trackStart() const { return arrow; }
    int trackEnd() const { return length - arrow; }
    BarPart partAt(int along) const;
    // The position a thumb dragged to start at `start` stands for.
    int positionForThumbAt(const ScrollBar& bar, int start) const;
};

BarLayout layoutBar(const Window& window, int which);
// The bar's rectangle in the window's outer coordinates (empty when not shown).
RECT barRect(const Window& window, int which);

// Draws the window's shown bars if the window is on screen.
void drawScrollBars(Window& window);
// Draws the bars of every window marked stale (before a frame is presented).
void drawStaleScrollBars();
// The descendants of `window` under `area` (its client coordinates) have their bars redrawn.
void markChildBarsStale(const Window& window, const RECT& area);

}  // namespace vexplat::user
