// The selection as the grid sees it: six buffer-row/column fields in the
// record, shown complemented when painted and carried along when lines
// leave the screen for the scroll-back.
#pragma once

#include "vexplat/types.h"

struct ControlInstance;

void ClearSelection(ControlInstance* record);
bool SelectionIsEmpty(const ControlInstance* record);
bool IsCellSelected(const ControlInstance* record, int row, int column);

// k lines moved into the scroll-back: the selection moves up with its text,
// no row below -ScrollRows.
void ShiftSelectionRows(ControlInstance* record, int k);
