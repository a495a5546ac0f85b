/*
 * Keeps a control's font, cell size and caret in step through the fields of its record.
 * MeasureCell derives the cell size from the font, PlaceCaret turns the cursor cell into window
 * coordinates, and the message handlers call them in the order the data needs: a new font is
 * measured before the caret is placed, and a caret is created before it is moved and shown.
 */
#include "screen/font.h"

#include "control/instance.h"
#include "screen/screen_buffer.h"
#include "screen/scrolling.h"
#include "screen/sizing.h"
#include "vexplat/gdi.h"
#include "vexplat/user.h"

namespace {

constexpr std::int16_t CURSOR_LEFT_BAR = 1;
constexpr std::int16_t CARET_LEFT_OF_VIEW = -10;  // outside the window

}  // namespace

void MeasureCell(HCTL control, HWND window) {
    ControlInstance* record = GetRecord(control);
    const HDC dc = GetDC(window);
    const HGDIOBJ previous = SelectObject(dc, record->FontHandle);
    // The extent is taken in the font selected into the DC, with the width in the low word and the
    // height in the high word.
    const DWORD extent = GetTextExtent(dc, "x", 1);
    record->CellWidth = static_cast<std::int16_t>(LOWORD(extent));
    record->CellHeight = static_cast<std::int16_t>(HIWORD(extent));
    SelectObject(dc, previous);
    ReleaseDC(window, dc);
}

void PlaceCaret(HCTL control, HWND window) {
    const ControlInstance* record = GetRecord(control);
    if (record->CaretCreated == 0) return;
    // A control without a grid can still have the focus.
    if (!HasGrid(record)) {
        SetCaretPos(0, 0);
        return;
    }
    const HDC dc = GetDC(window);
    const HGDIOBJ previous = SelectObject(dc, record->FontHandle);
    int x = CARET_LEFT_OF_VIEW;
    // A cursor left of the view keeps x at -10, so the caret exists but stays out of sight.
    if (record->CursorColumn >= record->LeftColumn) {
        const DWORD extent =
            GetTextExtent(dc, reinterpret_cast<const char*>(RowText(record, record->CursorRow)),
                          record->CursorColumn);
        // The row's own text is measured, since a proportional font does not give every character
        // the cell width. The view offset counts whole cells: text 96 wide, LeftColumn 2 and
        // CellWidth 8 give 80.
        x = LOWORD(extent) - record->LeftColumn * record->CellWidth;
    }
    const int y = (record->CursorRow - record->TopRow) * record->CellHeight;
    SetCaretPos(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    SelectObject(dc, previous);
    ReleaseDC(window, dc);
}

LRESULT ChangeFont(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    GetRecord(control)->FontHandle = static_cast<HFONT>(wParam);
    MeasureCell(control, window);
    UpdateScrollBars(control, window);
    AutoSizeWindow(control, window);
    InvalidateRect(window, nullptr, FALSE16);
    UpdateWindow(window);
    // UpdateWindow paints at once, so handlers have run by now. If the window no longer belongs to
    // this control, its record is not touched again.
    if (HostGetControlFromWindow(window) != control) return 0;
    PlaceCaret(control, window);
    return HostDefaultProc(control, window, message, wParam, lParam);
}

LRESULT GainFocus(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ControlInstance* record = GetRecord(control);
    // The shape is the CursorType of this moment; a later change waits for
    // the next focus.
    const std::int16_t width = record->CursorType == CURSOR_LEFT_BAR ? 0 : record->CellWidth;
    // CreateCaret takes a width of 0 as the system's border width, which gives the thin bar.
    CreateCaret(window, 0, width, record->CellHeight);
    // Set before the next call, because PlaceCaret returns early while the flag is 0.
    record->CaretCreated = 1;
    PlaceCaret(control, window);
    ShowCaret(window);
    return HostDefaultProc(control, window, message, wParam, lParam);
}

LRESULT LoseFocus(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    HideCaret(window);
    DestroyCaret();
    GetRecord(control)->CaretCreated = 0;
    return HostDefaultProc(control, window, message, wParam, lParam);
}
