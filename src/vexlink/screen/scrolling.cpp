/*
 * Keeps three things in step: the view fields in the control record, the positions and ranges of
 * the two window scroll bars, and the picture on the screen. Scroll bar messages are turned into a
 * new top row or left column, and cursor movement into a view that follows it; both end in
 * ScrollViewTo, which shifts the pixels and stores the new view. UpdateScrollBars works the other
 * way, deriving the visible size, the ranges and a corrected view from the window and grid sizes.
 * Rows are signed throughout, with negative ones in the scroll-back.
 */
#include "screen/scrolling.h"

#include <algorithm>
#include <climits>

#include "control/instance.h"
#include "vexplat/user.h"

namespace {

constexpr std::int16_t AUTOSCROLL_NONE = 0;
constexpr std::int16_t AUTOSCROLL_VERTICAL = 1;
constexpr std::int16_t AUTOSCROLL_HORIZONTAL = 2;
constexpr std::int16_t AUTOSCROLL_BOTH = 3;
// Follows the cursor vertically in every mode, but horizontally only when the call does not come
// from output.
constexpr std::int16_t AUTOSCROLL_VERTICAL_AND_KEYS = 4;

// Window calls and view fields take 16 bits. A value outside that range stops at the limit instead
// of wrapping to the other sign: 40000 becomes 32767.
std::int16_t Narrow(int value) {
    return static_cast<std::int16_t>(std::clamp(value, SHRT_MIN, SHRT_MAX));
}

// A font that measures "x" as nothing must not divide by zero.
int CellWidthOf(const ControlInstance* record) { return std::max<int>(record->CellWidth, 1); }
int CellHeightOf(const ControlInstance* record) { return std::max<int>(record->CellHeight, 1); }

std::int16_t ThumbPosition(HWND window, std::int16_t bar, LPARAM lParam) {
    // Any program can send a thumb position; only the bar's own range is used.
    std::int16_t minPos = 0;
    std::int16_t maxPos = 0;
    GetScrollRange(window, bar, &minPos, &maxPos);
    // The low word is read as signed because scroll-back positions are negative: 0xFFF6 means row
    // -10.
    const auto thumb = static_cast<std::int16_t>(LOWORD(static_cast<std::uint32_t>(lParam)));
    return std::clamp(thumb, minPos, maxPos);
}

int VerticalPosition(const ControlInstance* record, HWND window, WPARAM code, LPARAM lParam) {
    const int pos = record->TopRow;
    const int top = -record->ScrollRows;
    // An AutoSize window is taken to hold the whole screen, so its view goes no lower than row 0.
    // Otherwise 24 rows with VisibleRows 12 give a bottom of 13 and a page of 11.
    const int bottom = record->AutoSize != 0 ? 0 : record->Rows - record->VisibleRows + 1;
    const int page = record->VisibleRows - 1;
    switch (code) {
        case SB_LINEUP:
            return pos == top ? pos : pos - 1;
        case SB_LINEDOWN:
            return pos >= bottom ? pos : pos + 1;
        case SB_PAGEUP:
            // With VisibleRows at 0 or 1 a page would be negative or nothing, and a negative one
            // would scroll the wrong way.
            return page > 0 ? std::max(pos - page, top) : pos;
        case SB_PAGEDOWN:
            return page > 0 ? std::min(pos + page, bottom) : pos;
        case SB_THUMBPOSITION:
            return ThumbPosition(window, SB_VERT, lParam);
        case SB_TOP:
            return top;
        case SB_BOTTOM:
            return bottom;
        default:  // SB_THUMBTRACK and the rest leave the view alone
            return pos;
    }
}

// The SB_ codes have the same values for both bars, so SB_LINEUP here means one column to the left
// and SB_TOP the first column.
int HorizontalPosition(const ControlInstance* record, HWND window, WPARAM code, LPARAM lParam) {
    const int pos = record->LeftColumn;
    const int right = record->Columns - record->VisibleColumns;
    const int page = record->VisibleColumns;
    switch (code) {
        case SB_LINEUP:
            return pos > 0 ? pos - 1 : pos;
        case SB_LINEDOWN:
            return pos < right ? pos + 1 : pos;
        case SB_PAGEUP:
            return std::max(pos - page, 0);
        case SB_PAGEDOWN:
            return std::min(pos + page, right);
        case SB_THUMBPOSITION:
            return ThumbPosition(window, SB_HORZ, lParam);
        case SB_TOP:
            return 0;
        case SB_BOTTOM:
            return right;
        default:
            return pos;
    }
}

}  // namespace

void HideScrollBars(HWND window) {
    // A standard scroll bar whose minimum and maximum are equal is hidden by Windows.
    SetScrollRange(window, SB_VERT, 0, 0, TRUE16);
    SetScrollRange(window, SB_HORZ, 0, 0, TRUE16);
}

void UpdateScrollBars(HCTL control, HWND window) {
    ControlInstance* record = GetRecord(control);
    // Both cell sizes are divisors further down, so nothing can be worked out until a font has
    // been measured.
    if (record->CellWidth == 0 || record->CellHeight == 0) return;
    if (record->Emulation == EMULATION_NONE) {
        HideScrollBars(window);
        return;
    }
    RECT rect;
    // The outer rectangle stays the same when a scroll bar appears or goes, unlike the client
    // area, so the result does not depend on which bars are showing now.
    GetWindowRect(window, &rect);
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    const int cellWidth = record->CellWidth;
    const int cellHeight = record->CellHeight;
    const int rows = record->Rows;
    const int columns = record->Columns;
    const int scrollRows = record->ScrollRows;
    const long textWidth = long{columns} * cellWidth;

    if (textWidth <= width && long{rows + scrollRows} * cellHeight <= height && scrollRows == 0) {
        record->LeftColumn = 0;
        record->TopRow = 0;
        record->VisibleColumns = record->Columns;
        record->VisibleRows = record->Rows;
        SetScrollPos(window, SB_VERT, 0, FALSE16);
        SetScrollPos(window, SB_HORZ, 0, FALSE16);
        SetScrollRange(window, SB_VERT, 0, 0, TRUE16);
        SetScrollRange(window, SB_HORZ, 0, 0, TRUE16);
        return;
    }
    // Text wider than the window without a scroll-back gets only the
    // horizontal bar.
    if (scrollRows != 0 || textWidth <= width) width -= GetSystemMetrics(SM_CXVSCROLL);
    // Tested against the width already reduced by the vertical bar: text of 640 pixels fits a
    // window of 640, but no longer fits once a bar of 16 leaves 624.
    if (textWidth > width) height -= GetSystemMetrics(SM_CYHSCROLL);
    // Rounded up, so a partly visible column counts: 400 pixels at 9 per cell give 45.
    const int visibleColumns = std::min((width + cellWidth - 1) / cellWidth, columns);
    const int visibleRows =
        std::min((height + 2 * cellHeight - 1) / cellHeight + 1, rows + scrollRows);
    const int vMax = std::max(rows - visibleRows, 0);
    const int hMax = std::max(columns - visibleColumns - 1, 0);
    // Only pulls the old view into the new range, so a view that is still valid stays where it
    // was.
    const int topRow = std::max(std::min<int>(record->TopRow, vMax), -scrollRows);
    const int leftColumn = std::max(std::min<int>(record->LeftColumn, hMax), 0);
    record->VisibleColumns = Narrow(visibleColumns);
    record->VisibleRows = Narrow(visibleRows);
    record->TopRow = Narrow(topRow);
    record->LeftColumn = Narrow(leftColumn);

    // The positions are set without redrawing; the range calls that follow draw each bar once.
    SetScrollPos(window, SB_VERT, Narrow(topRow), FALSE16);
    SetScrollPos(window, SB_HORZ, Narrow(leftColumn), FALSE16);
    SetScrollRange(window, SB_VERT, Narrow(-scrollRows), Narrow(vMax), TRUE16);
    SetScrollRange(window, SB_HORZ, 0, Narrow(hMax), TRUE16);
}

// Does not check left and top against the grid; that is left to the callers.
std::int16_t ScrollViewTo(HCTL control, HWND window, int left, int top) {
    ControlInstance* record = GetRecord(control);
    if (left == record->LeftColumn && top == record->TopRow) return Narrow(top);
    // A jump further than the window is as good as any: the whole client
    // area is uncovered either way.
    const int dx = (record->LeftColumn - left) * record->CellWidth;
    // The picture moves against the view: going from top row 5 to 8 with cells 16 pixels high
    // gives -48, which is upwards.
    const int dy = (record->TopRow - top) * record->CellHeight;
    ScrollWindow(window, Narrow(dx), Narrow(dy), nullptr, nullptr);
    SetScrollPos(window, SB_HORZ, Narrow(left), TRUE16);
    SetScrollPos(window, SB_VERT, Narrow(top), TRUE16);
    record = GetRecord(control);
    // Must be stored before UpdateWindow, which sends WM_PAINT at once; the uncovered strip would
    // otherwise be drawn for the old view.
    record->LeftColumn = Narrow(left);
    record->TopRow = Narrow(top);
    UpdateWindow(window);
    return Narrow(top);
}

LRESULT HandleScrollMessage(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const ControlInstance* record = GetRecord(control);
    if (message == WM_VSCROLL) {
        const int pos = VerticalPosition(record, window, wParam, lParam);
        // ScrollViewTo returns early when the view does not change, so the thumb is placed here in
        // any case.
        SetScrollPos(window, SB_VERT, Narrow(pos), TRUE16);
        ScrollViewTo(control, window, GetRecord(control)->LeftColumn, pos);
    } else {
        const int pos = HorizontalPosition(record, window, wParam, lParam);
        SetScrollPos(window, SB_HORZ, Narrow(pos), TRUE16);
        ScrollViewTo(control, window, pos, GetRecord(control)->TopRow);
    }
    // The message is passed on only while the window still belongs to this control.
    if (HostGetControlFromWindow(window) != control) return 0;
    return HostDefaultProc(control, window, message, wParam, lParam);
}

void EnsureCursorVisible(HCTL control, HWND window, int mode) {
    const ControlInstance* record = GetRecord(control);
    const std::int16_t autoScroll = record->AutoScroll;
    // Comes before the mode is looked at, so without AutoScroll even BACK_TO_CURSOR moves nothing.
    if (autoScroll == AUTOSCROLL_NONE) return;
    const bool vertical = autoScroll == AUTOSCROLL_VERTICAL || autoScroll == AUTOSCROLL_BOTH ||
                          autoScroll == AUTOSCROLL_VERTICAL_AND_KEYS;
    const bool horizontal = autoScroll == AUTOSCROLL_HORIZONTAL || autoScroll == AUTOSCROLL_BOTH ||
                            (autoScroll == AUTOSCROLL_VERTICAL_AND_KEYS && mode != AFTER_OUTPUT);

    RECT client;
    GetClientRect(window, &client);
    // Rounded down here, unlike the visible size kept for the scroll bars: a cursor in a row that
    // is cut off does not count as visible.
    const int rows = std::min((client.bottom - client.top) / CellHeightOf(record),
                              static_cast<int>(record->Rows));
    const int cols = std::min((client.right - client.left) / CellWidthOf(record),
                              static_cast<int>(record->Columns));
    const int cursorRow = record->CursorRow;
    const int cursorColumn = record->CursorColumn;
    int top = record->TopRow;
    int left = record->LeftColumn;
    // Both rules of an axis compare with the view as it was.
    if ((vertical && record->TopRow + rows <= cursorRow) || mode == BACK_TO_CURSOR) {
        // Puts the cursor in the last full row: with 12 rows in view and the cursor in row 20, the
        // top becomes 9. The lower limit of 0 keeps the scroll-back out of view.
        top = std::max(std::min(cursorRow - rows + 1, record->Rows - rows + 1), 0);
    }
    if (vertical && cursorRow <= record->TopRow) top = cursorRow;
    if (horizontal && record->LeftColumn + cols <= cursorColumn) {
        left = std::min(cursorColumn - cols, record->Columns - 1);
    }
    if (horizontal && cursorColumn <= record->LeftColumn) left = cursorColumn;
    ScrollViewTo(control, window, left, top);
}
