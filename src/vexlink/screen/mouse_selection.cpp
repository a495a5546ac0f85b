/*
 * Turns mouse input and property values into one selection kept in the control's record, and reads
 * that selection back as positions or text. The button and move handlers pass client points
 * through HitTest to get a cell; they and the property setters then end in SetSelection, which
 * stores anchor, start and end and repaints the rows concerned. Mouse capture serves as the sign
 * that a drag is under way. Rows are buffer rows: the screen starts at 0 and the scroll-back lies
 * below zero.
 */
#include "screen/mouse_selection.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "control/instance.h"
#include "control/properties.h"
#include "screen/painting.h"
#include "screen/screen_buffer.h"
#include "screen/selection.h"
#include "vexplat/gdi.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace {

// Extent passes its count as a signed 16-bit number, so this is the longest text it can measure.
constexpr std::int16_t LARGEST_TEXT_COUNT = 0x7FFF;

// A grid the mouse can point into: cells of some size, and rows to show.
bool Pointable(const ControlInstance* record) {
    // HitTest divides by the cell size, and its clamps need at least one row and one column, or
    // their upper bound would fall below the lower one.
    return HasGrid(record) && record->CellWidth > 0 && record->CellHeight > 0 &&
           record->Columns > 0 && record->Rows > 0;
}

// The rows the buffer holds: the scroll-back only while it is allocated.
int OldestRow(const ControlInstance* record) {
    // With 100 scroll-back rows the oldest row is -100; without the buffer it is 0.
    return record->ScrollBackText != 0 ? -record->ScrollRows : 0;
}

bool InBuffer(const ControlInstance* record, int row) {
    return row >= OldestRow(record) && row < record->Rows;
}

int Extent(HDC dc, const BYTE* line, int count) {
    return LOWORD(
        GetTextExtent(dc, reinterpret_cast<const char*>(line), static_cast<std::int16_t>(count)));
}

// k: how many characters of the line lie left of the point, as the
// widths of the text say.
int CharactersLeftOf(HDC dc, const BYTE* line, int n, int xa, int columns) {
    if (Extent(dc, line, n) > xa) {
        for (int k = n; k >= 1; --k) {
            if (Extent(dc, line, k) <= xa) return k;
        }
        return 0;
    }
    if (n >= columns - 1) return n;
    // Searches forward from the guess n for the first k whose text reaches the point. With
    // characters 8 wide and xa 100 the guess is 12, 12 characters measure 96, 13 measure 104, and
    // the answer is 13.
    for (int k = n; k <= columns - 2; ++k) {
        if (Extent(dc, line, k) >= xa) return k;
    }
    // This is the upper limit of the result. HitTest takes one off, so a grid of 80 columns
    // answers column 78 at most.
    return columns - 1;
}

void RepaintSelectionRows(HCTL control, HWND window, int lowest, int highest) {
    if (!IsWindowVisible(window)) return;
    const HDC dc = GetDC(window);
    // RepaintRows takes a count, so rows 3 to 5 are passed as 3 and 3. It trims the range to the
    // rows in view, which allows a selection that reaches far outside the window.
    RepaintRows(control, window, dc, lowest, highest - lowest + 1);
    ReleaseDC(window, dc);
}

void BeginMouseSelection(HCTL control, HWND window, int x, int y, bool shift) {
    if (!Pointable(GetRecord(control))) return;
    const CellPoint point = HitTest(control, window, x, y);
    const ControlInstance* record = GetRecord(control);
    if (shift) {
        SetSelection(control, window, record->SelAnchorRow, record->SelAnchorColumn, point.row,
                     point.column);
    } else {
        SetSelection(control, window, point.row, point.column, point.row, point.column);
    }
}

void ExtendMouseSelection(HCTL control, HWND window, int x, int y) {
    if (!Pointable(GetRecord(control))) return;
    const CellPoint point = HitTest(control, window, x, y);
    const ControlInstance* record = GetRecord(control);
    SetSelection(control, window, record->SelAnchorRow, record->SelAnchorColumn, point.row,
                 point.column);
}

int PointX(LPARAM lParam) {
    // The coordinates are signed, because a captured mouse can be left of or above the window: a
    // low word of 0xFFFB is -5, not 65531.
    return static_cast<std::int16_t>(LOWORD(static_cast<std::uint32_t>(lParam)));
}
int PointY(LPARAM lParam) {
    return static_cast<std::int16_t>(HIWORD(static_cast<std::uint32_t>(lParam)));
}

LONG PositionOf(const ControlInstance* record, int row, int column) {
    // A row in the scroll-back gives a negative position: row -1, column 5 in 80 columns is -75.
    return static_cast<LONG>(std::int64_t{row} * record->Columns + column);
}

}  // namespace

CellPoint HitTest(HCTL control, HWND window, int x, int y) {
    const ControlInstance* record = GetRecord(control);
    if (!Pointable(record)) return {0, 0};
    // The clamp keeps a point outside the window on a row the buffer holds, so that RowText is
    // asked for an existing row. Division truncates toward zero, so a point less than one cell
    // above the window still counts as TopRow.
    const int row =
        std::clamp(y / record->CellHeight + record->TopRow, OldestRow(record), record->Rows - 1);
    const int columns = record->Columns;
    // Measured from the start of the line instead of the window's edge: x 20 with LeftColumn 10
    // and CellWidth 8 gives 100, and the first guess n is 100 / 8 = 12.
    const int xa = x + record->LeftColumn * record->CellWidth;
    const int n = std::clamp(xa / record->CellWidth, 0,
                             std::min(columns - 1, static_cast<int>(LARGEST_TEXT_COUNT)));
    const BYTE* line = RowText(record, row);

    const HDC dc = GetDC(window);
    const HGDIOBJ previous = SelectObject(dc, record->FontHandle);
    const int k = CharactersLeftOf(dc, line, n, xa, std::min(columns, int{LARGEST_TEXT_COUNT}));
    SelectObject(dc, previous);
    ReleaseDC(window, dc);
    // k counts characters while columns start at 0, so a k of 13 means column 12. The lower bound
    // covers a k of 0 at the very left.
    return {row, std::max(k - 1, 0)};
}

void SetSelection(HCTL control, HWND window, int anchorRow, int anchorColumn, int endRow,
                  int endColumn) {
    ControlInstance* record = GetRecord(control);
    anchorColumn = std::clamp(anchorColumn, 0, std::max(record->Columns - 1, 0));
    if (anchorRow < -record->ScrollRows) anchorRow = 1 - record->ScrollRows;
    // Also after the rule above, so that a one-row grid keeps its anchor on it.
    if (anchorRow > record->Rows - 1) anchorRow = record->Rows - 1;
    // The anchor is stored before the swap below, because the next move or Shift click must start
    // from the fixed end, whichever side of the selection it is on.
    record->SelAnchorRow = static_cast<std::int16_t>(anchorRow);
    record->SelAnchorColumn = static_cast<std::int16_t>(anchorColumn);

    int startRow = anchorRow;
    int startColumn = anchorColumn;
    // Puts start before end in reading order. An anchor at row 5, column 10 dragged to row 3,
    // column 2 gives a start of 3, 2 and an end of 5, 10, with the anchor still at 5, 10.
    if (endRow < anchorRow || (endRow == anchorRow && endColumn < anchorColumn)) {
        std::swap(startRow, endRow);
        std::swap(startColumn, endColumn);
    }
    // Joins the old range with the new one, and so must run before the old one is overwritten.
    // Rows that leave the selection need a repaint too: old rows 2 to 6 and new rows 4 to 9
    // repaint 2 to 9.
    const int lowest = std::min<int>(record->SelStartRow, startRow);
    const int highest = std::max<int>(record->SelEndRow, endRow);
    record->SelStartRow = static_cast<std::int16_t>(startRow);
    record->SelStartColumn = static_cast<std::int16_t>(startColumn);
    record->SelEndRow = static_cast<std::int16_t>(endRow);
    record->SelEndColumn = static_cast<std::int16_t>(endColumn);
    if (HasGrid(record)) RepaintSelectionRows(control, window, lowest, highest);
}

LRESULT HandleButtonDown(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (GetFocus() != window) {
        SetFocus(window);
        // The focus change reaches the program's own handlers.
        if (HostGetControlFromWindow(window) != control) return 0;
    }
    // Capture brings in moves from outside the window as well, and HandleMouseMove marks text only
    // while this window holds it.
    SetCapture(window);
    BeginMouseSelection(control, window, PointX(lParam), PointY(lParam), (wParam & MK_SHIFT) != 0);
    return HostDefaultProc(control, window, message, wParam, lParam);
}

LRESULT HandleMouseMove(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (GetCapture() == window)
        ExtendMouseSelection(control, window, PointX(lParam), PointY(lParam));
    return HostDefaultProc(control, window, message, wParam, lParam);
}

LRESULT HandleButtonUp(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The host gets the message while the capture is still held. Since its handlers may change the
    // capture, the next line asks for the owner again before releasing.
    const LRESULT result = HostDefaultProc(control, window, message, wParam, lParam);
    if (GetCapture() == window) ReleaseCapture();
    return result;
}

LONG SelectionStart(HCTL control) {
    const ControlInstance* record = GetRecord(control);
    return PositionOf(record, record->SelStartRow, record->SelStartColumn);
}

// Over several rows the distance in cells from the start to the end, which
// is the one-row rule and inverts a SelLength set.
LONG SelectionLength(HCTL control) {
    const ControlInstance* record = GetRecord(control);
    return PositionOf(record, record->SelEndRow, record->SelEndColumn) -
           PositionOf(record, record->SelStartRow, record->SelStartColumn);
}

LRESULT SetSelectionStart(HCTL control, HWND window, LONG position) {
    const ControlInstance* record = GetRecord(control);
    // Only screen cells count. With no rows or no columns this is 0, every position is refused,
    // and the division below never meets a zero.
    const std::int64_t cells = std::int64_t{record->Columns} * record->Rows;
    if (position < 0 || position >= cells) return ERR_INVALID_VALUE;
    const int row = position / record->Columns;
    const int column = position % record->Columns;
    // Start and end become the same cell, so an earlier length is dropped. Position 165 in 80
    // columns is row 2, column 5.
    SetSelection(control, window, row, column, row, column);
    return ERR_NONE;
}

LRESULT SetSelectionLength(HCTL control, HWND window, LONG length) {
    const ControlInstance* record = GetRecord(control);
    if (length < 0 || record->Columns <= 0) return ERR_INVALID_VALUE;
    const int startRow = record->SelStartRow;
    const int startColumn = record->SelStartColumn;
    if (length == 0) {
        SetSelection(control, window, startRow, startColumn, startRow, startColumn);
        return ERR_NONE;
    }
    const std::int64_t columns = record->Columns;
    // The end lies length - 1 cells after the start: row 2, column 70 with length 15 in 80 columns
    // gives 244, which is row 3, column 4.
    const std::int64_t end = std::int64_t{startRow} * columns + startColumn + length - 1;
    // Rounded toward minus infinity, for a start in the scroll-back.
    std::int64_t row = end / columns;
    // C++ division truncates toward zero. From row -2, column 70 a length of 5 ends at -86; -86 /
    // 80 is -1 with remainder -6, so the row becomes -2 and the column -86 + 160 = 74.
    if (end % columns < 0) --row;
    // An end below the screen is refused before anything is stored, so the selection stays as it
    // was.
    if (row >= record->Rows) return ERR_INVALID_VALUE;
    SetSelection(control, window, startRow, startColumn, static_cast<int>(row),
                 static_cast<int>(end - row * columns));
    return ERR_NONE;
}

LRESULT GetSelText(HCTL control, LPARAM result) {
    const ControlInstance* record = GetRecord(control);
    if (!HasGrid(record)) return ERR_PERMISSION_DENIED;
    const int first = record->SelStartRow;
    const int last = record->SelEndRow;
    const std::size_t columns = static_cast<std::size_t>(record->Columns);
    const std::size_t rows = last >= first ? static_cast<std::size_t>(last - first + 1) : 0;
    // Room for the worst case, full rows with a line break each and one more byte: 3 rows of 80
    // columns take 3 * 82 + 1 = 247.
    const HGLOBAL block = GlobalAlloc(GHND, static_cast<DWORD>(rows * (columns + 2) + 1));
    if (block == 0) return ERR_OUT_OF_MEMORY;
    auto* text = static_cast<char*>(GlobalLock(block));
    std::size_t length = 0;
    for (int r = first; r <= last; ++r) {
        // Rows the buffer no longer holds read as blank.
        const BYTE* line = InBuffer(record, r) ? RowText(record, r) : nullptr;
        // Stays -1 for a blank row, which then adds no text but still gets its line break.
        int right = -1;
        if (line != nullptr) {
            for (int c = static_cast<int>(columns) - 1; c >= 0; --c) {
                if (line[c] != BLANK) {
                    right = c;
                    break;
                }
            }
        }
        int left = 0;
        if (r == first) left = std::max(std::min<int>(record->SelStartColumn, right), 0);
        if (r == last) right = std::min<int>(right, record->SelEndColumn);
        // Handles a first row whose text ends before the selection starts. With text up to column
        // 10 and a start at 20, left and right are both 10; if that cell is not selected, right
        // drops to 9 and nothing is copied.
        if (!IsCellSelected(record, r, right)) --right;
        if (line != nullptr && right >= left) {
            std::memcpy(text + length, line + left, static_cast<std::size_t>(right - left + 1));
            length += static_cast<std::size_t>(right - left + 1);
        }
        if (r != last) {
            text[length++] = '\r';
            text[length++] = '\n';
        }
    }
    // Must come before the unlock, since text points into the locked block. The length is passed
    // along, so the text needs no terminator.
    StoreCountedString(control, result, text, static_cast<DWORD>(length));
    GlobalUnlock(block);
    GlobalFree(block);
    return ERR_NONE;
}
