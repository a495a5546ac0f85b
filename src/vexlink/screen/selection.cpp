/*
 * Answers which cells are selected and keeps the selection fields valid as the buffer changes.
 * Start and end decide what is shown, and start must not come after end, or no cell matches. The
 * anchor is only cleared and shifted along with them here.
 */
#include "screen/selection.h"

#include <algorithm>

#include "control/instance.h"

void ClearSelection(ControlInstance* record) {
    record->SelStartRow = 0;
    record->SelStartColumn = 0;
    record->SelEndRow = 0;
    record->SelEndColumn = 0;
    record->SelAnchorRow = 0;
    record->SelAnchorColumn = 0;
}

// Equal ends mean no selection at any position, not just at 0,0.
bool SelectionIsEmpty(const ControlInstance* record) {
    return record->SelStartRow == record->SelEndRow &&
           record->SelStartColumn == record->SelEndColumn;
}

bool IsCellSelected(const ControlInstance* record, int row, int column) {
    if (SelectionIsEmpty(record)) return false;
    if (row < record->SelStartRow || row > record->SelEndRow) return false;
    if (record->SelStartRow == record->SelEndRow) {
        // Within one row both ends belong to the selection: columns 3 to 6 are four cells.
        return column >= record->SelStartColumn && column <= record->SelEndColumn;
    }
    if (row == record->SelStartRow) return column >= record->SelStartColumn;
    // The end cell of a selection over several rows is not part of it.
    if (row == record->SelEndRow) return column < record->SelEndColumn;
    return true;
}

void ShiftSelectionRows(ControlInstance* record, int k) {
    const int lowest = -record->ScrollRows;
    // With k 3, row 1 becomes -2. Columns stay as they are.
    auto shifted = [&](int row) { return static_cast<std::int16_t>(std::max(row - k, lowest)); };
    record->SelStartRow = shifted(record->SelStartRow);
    record->SelEndRow = shifted(record->SelEndRow);
    record->SelAnchorRow = shifted(record->SelAnchorRow);
}
