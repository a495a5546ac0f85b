// ANSI (Emulation 2) and the executor of ESC [ style sequences that ANSI
// and VT100 share. ANSI knows one kind of sequence: ESC, anything, and a
// byte of CSI_FINALS, which decides what is executed; the byte after ESC is
// never examined, so ESC D is cursor left and ESC ( B is cursor down.
//
// The few places where the two emulations differ read Emulation: J 2 homes
// the cursor (ANSI) or resets the character sets (VT100); VT100 erases with
// the default attribute, ANSI with the current one; the defaults D and R
// are 7 and 0x70 for ANSI unless ColorFilter is Black & white; a VT100 under
// Black & white takes no colours.
#pragma once

#include "vexplat/types.h"

struct ControlInstance;
struct GridStamp;
struct Sequence;

// False when the block must stop: the control has gone or its grid was
// replaced while an answer went to the line.
bool ExecuteControlSequence(HCTL control, HWND window, const GridStamp& stamp,
                            const Sequence& sequence);

// Shared with the VT100 and VT52 commands.
BYTE DefaultAttribute(const ControlInstance* record);  // D
BYTE ReverseDefault(const ControlInstance* record);    // R
// Cells [from, to) of the screen, in row order, become spaces with `attribute`.
void EraseCells(ControlInstance* record, std::size_t from, std::size_t to, BYTE attribute);
std::size_t CursorCell(const ControlInstance* record);
std::size_t ScreenCells(const ControlInstance* record);
void InvalidateWhole(HWND window);
void ResetCharacterSets(ControlInstance* record);
// A saved position may predate a smaller grid: it comes back inside it.
void RestoreCursor(ControlInstance* record, std::int16_t row, std::int16_t column);
// Sends an answer; false when the block must stop.
bool Answer(HCTL control, HWND window, const GridStamp& stamp, const char* bytes, DWORD count);
