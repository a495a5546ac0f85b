// VT100 (Emulation 4, and Emulation 0 while a grid is left over): the byte
// after ESC is the introducer. "[" collects a control sequence for the
// shared executor (ansi.h), "#" a screen-alignment sequence, "(" and ")" a
// character-set designation; 7 8 D E H I M Z c are complete commands of one
// byte; 1 2 < = > are ignored; any other introducer abandons the sequence
// and the rest of the block.
#pragma once

#include "vexplat/types.h"

struct GridStamp;
struct Sequence;

bool ExecuteHashSequence(HCTL control, HWND window, const GridStamp& stamp,
                         const Sequence& sequence);
void DesignateCharacterSet(HCTL control, const Sequence& sequence, char introducer);
