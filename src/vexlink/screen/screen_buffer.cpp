#include "screen/screen_buffer.h"

#include <cstring>

#include "control/instance.h"
#include "control/properties.h"
#include "vexplat/host.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace {

constexpr long MAX_CELLS = 65534;
constexpr long MAX_SCROLL_BACK_CELLS = 32767;  // also the limit of a ScrollRows set

FARPTR FreeBlock(FARPTR block) {
    if (block != 0) FarFree(block);
    return 0;
}

void ClearSelection(ControlInstance* record) {
    record->SelStartRow = 0;
    record->SelStartColumn = 0;
    record->SelEndRow = 0;
    record->SelEndColumn = 0;
    record->SelAnchorRow = 0;
    record->SelAnchorColumn = 0;
}

// What the scroll-bar update does for a control without an emulation.
void RemoveScrollBars(const ControlInstance* record, HWND window) {
    if (record->CellWidth == 0 || record->CellHeight == 0) return;
    SetScrollRange(window, SB_VERT, 0, 0, TRUE16);
    SetScrollRange(window, SB_HORZ, 0, 0, TRUE16);
}

}  // namespace

void ReleaseScreen(HCTL control) {
    ControlInstance* record = GetRecord(control);
    record->ScreenText = FreeBlock(record->ScreenText);
    record->ScreenAttributes = FreeBlock(record->ScreenAttributes);
    record->ScrollBackText = FreeBlock(record->ScrollBackText);
    record->ScrollBackAttributes = FreeBlock(record->ScrollBackAttributes);
}

LRESULT ResizeScreen(HCTL control, HWND window, std::int16_t columns, std::int16_t rows) {
    ControlInstance* record = GetRecord(control);
    ClearSelection(record);
    if (rows <= 0 || columns <= 0 || long{columns} * rows > MAX_CELLS) return ERR_INVALID_VALUE;
    // The scroll-back follows the new width; it must stay within the limit a
    // ScrollRows set enforces, or its block would be too small for its rows.
    if (long{record->ScrollRows} * columns > MAX_SCROLL_BACK_CELLS) return ERR_INVALID_VALUE;

    if (record->Emulation != 0) {
        // Allocating, filling and copying the grid comes with the terminal screen.
        return ERR_NOT_AVAILABLE;
    }
    ReleaseScreen(control);

    record = GetRecord(control);
    record->Rows = rows;
    record->Columns = columns;
    if (record->CursorRow > rows - 1) record->CursorRow = static_cast<std::int16_t>(rows - 1);
    if (record->CursorColumn > columns - 1) {
        record->CursorColumn = static_cast<std::int16_t>(columns - 1);
    }

    // Without an emulation AutoSize has nothing to size.
    RemoveScrollBars(record, window);
    if (HostGetVersion() != HOST_VERSION_100) HostNotifyChanged(control);
    return ERR_NONE;
}

LRESULT ResizeScrollBack(HCTL control, HWND window, std::int16_t scrollRows) {
    ControlInstance* record = GetRecord(control);
    if (scrollRows == record->ScrollRows) return ERR_NONE;
    // The view of a terminal window follows the scroll-back (terminal screen).
    if (record->Emulation != 0) return ERR_NOT_AVAILABLE;

    const std::size_t size = static_cast<std::size_t>(scrollRows) * record->Columns;
    const FARPTR text = FarAlloc(static_cast<DWORD>(size));
    const FARPTR attributes = text != 0 ? FarAlloc(static_cast<DWORD>(size)) : 0;
    if (attributes == 0) {
        FreeBlock(text);
        return ERR_OUT_OF_MEMORY;
    }
    std::memset(FarDeref(text), ' ', size);
    std::memset(FarDeref(attributes), record->CurrentAttribute & 0xFF, size);

    // The old lines are discarded: every change starts an empty scroll-back.
    record->ScrollBackText = FreeBlock(record->ScrollBackText);
    record->ScrollBackAttributes = FreeBlock(record->ScrollBackAttributes);
    record->ScrollBackText = text;
    record->ScrollBackAttributes = attributes;
    record->ScrollRows = scrollRows;
    RemoveScrollBars(record, window);
    return ERR_NONE;
}
