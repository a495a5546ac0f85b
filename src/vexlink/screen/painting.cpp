/*
 * Paints the control: the character grid with its selection, a plain grey when there is no grid,
 * or an icon when there is no emulation. PaintControl turns the update rectangle into buffer rows,
 * and RepaintRows, which selection changes also call directly, trims them to what can be shown.
 * DrawRow splits each row into runs of equal attribute, and DrawRun passes the attribute through
 * FilterAttribute before drawing. An attribute byte holds the foreground in its low four bits and
 * the background in its high four, both indexes into Palette. The DC's background colour is shared
 * state: Fill paints with whatever was set last.
 */
#include "screen/painting.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "control/instance.h"
#include "host/library.h"
#include "screen/screen_buffer.h"
#include "screen/selection.h"
#include "vexplat/gdi.h"
#include "vexplat/user.h"

// clang-format off
const COLORREF Palette[16] = {
    //  red  green blue
    RGB(  0,   0,   0),  //  0 black
    RGB(  0,   0, 128),  //  1 dark blue
    RGB(  0, 128,   0),  //  2 dark green
    RGB(  0, 128, 128),  //  3 dark cyan
    RGB(128,   0,   0),  //  4 dark red
    RGB(128,   0, 128),  //  5 dark magenta
    RGB(128, 128,   0),  //  6 brown
    RGB(192, 192, 192),  //  7 light grey
    RGB(128, 128, 128),  //  8 dark grey
    RGB(  0,   0, 255),  //  9 blue
    RGB(  0, 255,   0),  // 10 green
    RGB(  0, 255, 255),  // 11 cyan
    RGB(255,   0,   0),  // 12 red
    RGB(255,   0, 255),  // 13 magenta
    RGB(255, 255,   0),  // 14 yellow
    RGB(255, 255, 255),  // 15 white
};
// clang-format on

namespace {

constexpr COLORREF NO_GRID_GREY = RGB(127, 127, 127);
constexpr COLORREF BELOW_GRID_BLACK = RGB(0, 0, 0);
// The top bit of the foreground half; it is set for Palette entries 8 to 15.
constexpr BYTE BRIGHT_FOREGROUND = 0x08;

void Fill(HDC dc, int left, int top, int right, int bottom) {
    const RECT rect{static_cast<std::int16_t>(std::clamp(left, SHRT_MIN, SHRT_MAX)),
                    static_cast<std::int16_t>(std::clamp(top, SHRT_MIN, SHRT_MAX)),
                    static_cast<std::int16_t>(std::clamp(right, SHRT_MIN, SHRT_MAX)),
                    static_cast<std::int16_t>(std::clamp(bottom, SHRT_MIN, SHRT_MAX))};
    // An empty string with ETO_OPAQUE draws no text and fills the rectangle with the DC's
    // background colour, so the caller has to set that colour beforehand.
    ExtTextOut(dc, rect.left, rect.top, ETO_OPAQUE, &rect, "", 0, nullptr);
}

int Extent(HDC dc, const BYTE* text, int count) {
    return LOWORD(GetTextExtent(dc, reinterpret_cast<const char*>(text),
                                static_cast<std::int16_t>(std::min(count, SHRT_MAX))));
}

// One run of cells in one displayed attribute; x moves past it.
void DrawRun(const ControlInstance* record, HDC dc, const BYTE* text, int start, int count,
             BYTE attribute, int& x, int y) {
    // Cells scrolled out far to the left would overflow the 16-bit
    // coordinates; they are not drawn, only stepped over.
    while (count > 0 && x < 0) {
        const int width = Extent(dc, text + start, 1);
        // A character that crosses the left edge is still drawn: at x -3 and 8 wide, 5 pixels of
        // it show.
        if (x + width > 0) break;
        x += width;
        ++start;
        --count;
    }
    const BYTE filtered = FilterAttribute(record, attribute, record->ColorFilter);
    SetTextColor(dc, Palette[filtered & 0x0F]);
    SetBkColor(dc, Palette[filtered >> 4]);
    // The colours are set even if the whole run was stepped over, because DrawRow fills the rest
    // of the row with the background left in the DC.
    if (count <= 0) return;
    const int width = Extent(dc, text + start, count);
    const RECT rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::int16_t>(std::min(x + width, SHRT_MAX)),
                    static_cast<std::int16_t>(std::min(y + record->CellHeight, SHRT_MAX))};
    // Text and background go out in one call, so the row needs no erasing first.
    ExtTextOut(dc, rect.left, rect.top, ETO_OPAQUE, &rect,
               reinterpret_cast<const char*>(text + start), static_cast<UINT>(count), nullptr);
    x += width;
}

bool RowHasSelection(const ControlInstance* record, int row) {
    return !SelectionIsEmpty(record) && row >= record->SelStartRow && row <= record->SelEndRow;
}

void DrawRow(const ControlInstance* record, HDC dc, int row, int y, int windowWidth) {
    const BYTE* text = RowText(record, row);
    const BYTE* attributes = RowAttributes(record, row);
    const bool selected = RowHasSelection(record, row);
    auto displayed = [&](int column) {
        const BYTE attribute = attributes[column];
        // Selected cells show with all eight bits flipped: 0x07, light grey on black, becomes
        // 0xF8, dark grey on white. The flip comes before the colour filter, which sees the
        // flipped value.
        return selected && IsCellSelected(record, row, column) ? static_cast<BYTE>(~attribute)
                                                               : attribute;
    };
    const int columns = record->Columns;
    int x = -record->LeftColumn * record->CellWidth;
    // Where the run of one displayed attribute from `start` ends.
    auto runEnd = [&](int start) {
        // Starts one past the run's first cell, so each run has at least one cell and the drawing
        // loop always advances.
        int end = start + 1;
        if (selected) {
            // In a selected row the flipped values are compared, since a run must also break where
            // the selection begins or ends.
            const BYTE attribute = displayed(start);
            while (end < columns && displayed(end) == attribute) ++end;
        } else {
            // Eight cells at a time: most rows are one or two runs.
            const BYTE attribute = attributes[start];
            // Repeats the attribute in all eight bytes, 0x07 becoming 0x0707070707070707, so that
            // one comparison checks eight cells.
            const std::uint64_t eight = attribute * 0x0101010101010101ull;
            for (std::uint64_t cells = 0; end + 8 <= columns; end += 8) {
                std::memcpy(&cells, attributes + end, sizeof cells);
                // end still points at the start of the unequal block; the loop after this one
                // finds the exact cell, and also covers the last few cells of the row.
                if (cells != eight) break;
            }
            while (end < columns && attributes[end] == attribute) ++end;
        }
        return end;
    };
    // Stops once x reaches the window's width, so columns right of the window cost nothing.
    for (int runStart = 0; runStart < columns && x < windowWidth;) {
        const int end = runEnd(runStart);
        DrawRun(record, dc, text, runStart, end - runStart, displayed(runStart), x, y);
        runStart = end;
    }
    // The rest of the row takes the background of its last run.
    if (x < windowWidth) Fill(dc, x, y, windowWidth, y + record->CellHeight);
}

}  // namespace

BYTE FilterAttribute(const ControlInstance* record, BYTE attribute, std::int16_t filter) {
    const BYTE foreground = attribute & 0x0F;
    const BYTE background = attribute >> 4;
    switch (filter) {
        case FILTER_GRAYSCALE:
            // Tested before the equal-colour rule, which would otherwise turn 0x00 into 0x77.
            if (attribute == 0) return 0;
            if (foreground == background) return (attribute & BRIGHT_FOREGROUND) ? 0xFF : 0x77;
            // Any background but black becomes light grey: 0x1E, yellow on dark blue, turns into
            // 0x7F, and 0x0E into 0x0F.
            if (attribute & BRIGHT_FOREGROUND) return background == 0 ? 0x0F : 0x7F;
            return background == 0 ? 0x07 : 0x70;
        case FILTER_BLACK_AND_WHITE:
            if (attribute == 0) return 0;
            if (foreground == background) return 0xFF;
            // Dark foregrounds become the reverse pair, all others the normal one.
            if (foreground == 0 || foreground == 1 || foreground == 8) {
                // For example 0x70, black on light grey, takes this pair, while 0x07 takes the
                // normal one.
                return static_cast<BYTE>(record->ReverseAttribute & 0xFF);
            }
            return static_cast<BYTE>(record->NormalAttribute & 0xFF);
        default:
            return attribute;
    }
}

void RepaintRows(HCTL control, HWND window, HDC dc, int firstRow, int count) {
    const ControlInstance* record = GetRecord(control);
    RECT rect;
    GetWindowRect(window, &rect);
    // The size of the whole window, borders included, can exceed the client area; the DC clips the
    // surplus.
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (!HasGrid(record)) {
        SetBkColor(dc, NO_GRID_GREY);
        Fill(dc, 0, 0, width, height);
        return;
    }
    // The caret is drawn by inverting pixels, so painting under a visible one would leave traces.
    // Hides add up, so the ShowCaret at the end must match this call.
    if (record->CaretCreated != 0) HideCaret(0);
    const HGDIOBJ previousFont = SelectObject(dc, record->FontHandle);

    // Rows outside the grid are never read, whatever view or count is asked.
    const int first = std::max(
        {firstRow, static_cast<int>(record->TopRow), -static_cast<int>(record->ScrollRows)});
    // One past the last row to draw. For rows 20 to 29 with TopRow 0, 30 visible rows and 24 in
    // the grid it is 24, and rows 20 to 23 are drawn.
    const int last = std::min(
        {firstRow + count, record->TopRow + record->VisibleRows, static_cast<int>(record->Rows)});
    int y = (first - record->TopRow) * record->CellHeight;
    for (int row = first; row < last; ++row) {
        DrawRow(record, dc, row, y, width);
        y += record->CellHeight;
    }
    // Space below the grid is filled only when the drawing reached the grid's end. If first is
    // beyond last, y would not be the grid's lower edge, so nothing is filled.
    if (last == record->Rows && first <= last && y < height) {
        SetBkColor(dc, BELOW_GRID_BLACK);
        Fill(dc, 0, y, width, height);
    }

    SelectObject(dc, previousFont);
    if (record->CaretCreated != 0) ShowCaret(0);
}

LRESULT PaintControl(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(window, &paint);
    const ControlInstance* record = GetRecord(control);
    if (record->Emulation == EMULATION_NONE) {
        DrawIcon(dc, 0, 0, ControlIcon);
    } else {
        // A cell height of 0 would otherwise divide by zero below.
        const int cellHeight = std::max<int>(record->CellHeight, 1);
        const int top = paint.rcPaint.top / cellHeight;
        // Rounded up, so a row touched only in part is painted: a bottom of 33 with cells 16 high
        // gives 3. The count passed on may be one row too many, which RepaintRows trims.
        const int bottom = (paint.rcPaint.bottom + cellHeight - 1) / cellHeight;
        RepaintRows(control, window, dc, top + record->TopRow, bottom - top + 1);
    }
    EndPaint(window, &paint);
    return HostDefaultProc(control, window, message, wParam, lParam);
}
