/*
 * Owns the memory behind the terminal picture: two blocks for the screen and two for the
 * scroll-back, each holding text or attributes row after row without separators. The control
 * record keeps the block references beside Rows, Columns and ScrollRows, and the row accessors
 * compute their pointers from those fields, so blocks and sizes must change together. When a
 * resize builds new blocks, it allocates and fills them first and releases the old ones only after
 * that has worked. The scroll bars are then recomputed from the new sizes.
 */
#include "screen/screen_buffer.h"

#include <algorithm>
#include <cstring>

#include "control/instance.h"
#include "screen/scrolling.h"
#include "screen/selection.h"
#include "screen/sizing.h"
#include "vexplat/host.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace {

// Shown from the top-left cell of a grid made at design time.
constexpr int BANNER_LENGTH = 32;
constexpr int VERSION_MAJOR = 2;
constexpr int VERSION_MINOR = 10;
constexpr int VERSION_BUILD = 7;

// Returns 0 so that a caller can free a block and clear its reference in one assignment. A
// reference that is already 0 is left alone.
FARPTR FreeBlock(FARPTR block) {
    if (block != 0) FarFree(block);
    return 0;
}

BYTE* Bytes(FARPTR block) { return static_cast<BYTE*>(FarDeref(block)); }

struct Grid {
    FARPTR text = 0;
    FARPTR attributes = 0;
    FARPTR scrollText = 0;
    FARPTR scrollAttributes = 0;
};

void FreeGrid(const Grid& grid) {
    FreeBlock(grid.text);
    FreeBlock(grid.attributes);
    FreeBlock(grid.scrollText);
    FreeBlock(grid.scrollAttributes);
}

// All four or none.
bool AllocateGrid(Grid& grid, std::size_t screenSize, std::size_t scrollSize) {
    // Each allocation is tried only when the one before it worked, and a Grid starts out as zeros,
    // so a nonzero last reference proves that all four blocks exist.
    grid.text = FarAlloc(static_cast<DWORD>(screenSize));
    if (grid.text != 0) grid.attributes = FarAlloc(static_cast<DWORD>(screenSize));
    if (grid.attributes != 0) grid.scrollText = FarAlloc(static_cast<DWORD>(scrollSize));
    if (grid.scrollText != 0) grid.scrollAttributes = FarAlloc(static_cast<DWORD>(scrollSize));
    if (grid.scrollAttributes != 0) return true;
    FreeGrid(grid);
    grid = Grid{};
    return false;
}

void WriteBanner(BYTE* text) {
    // The label takes 24 characters and 2.10.007 another 8, which is exactly BANNER_LENGTH. A
    // version with more digits would lose its end in the copy below, so the length has to follow
    // the version.
    char banner[64];
    wsprintf(banner, "Vexlink Control Version %1.1i.%02.2i.%03.3i", VERSION_MAJOR, VERSION_MINOR,
             VERSION_BUILD);
    // The terminator stays out of the grid: the cell after the text is a space.
    std::memcpy(text, banner, BANNER_LENGTH);
    text[BANNER_LENGTH] = BLANK;
}

void CopyRows(BYTE* to, std::size_t toColumns, const BYTE* from, std::size_t fromColumns,
              std::size_t rows) {
    const std::size_t width = std::min(toColumns, fromColumns);
    // Rows go one at a time because their offsets differ: from 80 to 132 columns, row 1 moves from
    // offset 80 to offset 132, and its last 52 cells keep what the caller filled in.
    for (std::size_t i = 0; i < rows; ++i) {
        std::memcpy(to + i * toColumns, from + i * fromColumns, width);
    }
}

// Applies the upper bounds only, and reads them from the record, so the new Rows and Columns must
// be stored first.
void ClampCursor(ControlInstance* record) {
    record->CursorRow = std::min<int>(record->CursorRow, record->Rows - 1);
    record->CursorColumn = std::min<int>(record->CursorColumn, record->Columns - 1);
}

}  // namespace

bool HasGrid(const ControlInstance* record) { return record->ScreenText != 0; }

BYTE* RowText(const ControlInstance* record, int row) {
    const std::size_t columns = static_cast<std::size_t>(record->Columns);
    if (row >= 0) return Bytes(record->ScreenText) + static_cast<std::size_t>(row) * columns;
    // The oldest line comes first in the block: with ScrollRows 100, row -100 is at index 0 and
    // row -1 at index 99.
    return Bytes(record->ScrollBackText) +
           static_cast<std::size_t>(record->ScrollRows + row) * columns;
}

BYTE* RowAttributes(const ControlInstance* record, int row) {
    const std::size_t columns = static_cast<std::size_t>(record->Columns);
    if (row >= 0) return Bytes(record->ScreenAttributes) + static_cast<std::size_t>(row) * columns;
    return Bytes(record->ScrollBackAttributes) +
           static_cast<std::size_t>(record->ScrollRows + row) * columns;
}

int ClampBufferRow(const ControlInstance* record, int row) {
    // std::clamp needs a lower bound no higher than the upper one, so without a scroll-back Rows
    // must be at least 1.
    return std::clamp(row, -static_cast<int>(record->ScrollRows), record->Rows - 1);
}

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
    // The product is taken in long, where even 32767 x 32767 fits, so an oversized request cannot
    // wrap into the permitted range.
    if (rows <= 0 || columns <= 0 || long{columns} * rows > MAX_SCREEN_CELLS) {
        return ERR_INVALID_VALUE;
    }
    // The scroll-back follows the new width; it must stay within the limit a
    // ScrollRows set enforces.
    if (long{record->ScrollRows} * columns > MAX_SCROLL_BACK_CELLS) return ERR_INVALID_VALUE;

    // Without an emulation only the sizes below are recorded; the blocks are made by a later call
    // with an emulation set.
    if (record->Emulation == EMULATION_NONE) {
        ReleaseScreen(control);
        record = GetRecord(control);
    } else if (!HasGrid(record) || columns != record->Columns || rows != record->Rows) {
        const std::size_t screenSize = static_cast<std::size_t>(columns) * rows;
        const std::size_t scrollSize = static_cast<std::size_t>(record->ScrollRows) * columns;
        Grid grid;
        // One spare byte in the scroll-back, as the blocks have always had.
        if (!AllocateGrid(grid, screenSize, scrollSize + 1)) return ERR_OUT_OF_MEMORY;

        const BYTE attribute = static_cast<BYTE>(record->CurrentAttribute & 0xFF);
        std::memset(Bytes(grid.text), BLANK, screenSize);
        std::memset(Bytes(grid.attributes), attribute, screenSize);
        std::memset(Bytes(grid.scrollText), BLANK, scrollSize);
        std::memset(Bytes(grid.scrollAttributes), attribute, scrollSize);
        // Written before the old rows are copied in, so an existing screen covers it. More than 32
        // cells are needed because a blank follows the banner.
        if (screenSize > BANNER_LENGTH && HostGetMode() != HOST_MODE_RUN) {
            WriteBanner(Bytes(grid.text));
        }

        const std::size_t oldColumns = static_cast<std::size_t>(record->Columns);
        const std::size_t newColumns = static_cast<std::size_t>(columns);
        if (record->ScreenText != 0 && record->ScreenAttributes != 0) {
            // Rows are kept from the top: shrinking from 24 to 20 drops rows 20 to 23.
            const std::size_t kept = static_cast<std::size_t>(std::min<int>(record->Rows, rows));
            CopyRows(Bytes(grid.text), newColumns, Bytes(record->ScreenText), oldColumns, kept);
            CopyRows(Bytes(grid.attributes), newColumns, Bytes(record->ScreenAttributes),
                     oldColumns, kept);
        }
        record->ScreenText = FreeBlock(record->ScreenText);
        record->ScreenAttributes = FreeBlock(record->ScreenAttributes);
        if (record->ScrollBackText != 0 && record->ScrollBackAttributes != 0) {
            const std::size_t kept = static_cast<std::size_t>(record->ScrollRows);
            CopyRows(Bytes(grid.scrollText), newColumns, Bytes(record->ScrollBackText), oldColumns,
                     kept);
            CopyRows(Bytes(grid.scrollAttributes), newColumns, Bytes(record->ScrollBackAttributes),
                     oldColumns, kept);
        }
        record->ScrollBackText = FreeBlock(record->ScrollBackText);
        record->ScrollBackAttributes = FreeBlock(record->ScrollBackAttributes);

        record->ScreenText = grid.text;
        record->ScreenAttributes = grid.attributes;
        record->ScrollBackText = grid.scrollText;
        record->ScrollBackAttributes = grid.scrollAttributes;
    }

    // Stored only now, since the copying above needs the old Columns and a failed allocation must
    // leave sizes that still match the old blocks.
    record->Rows = rows;
    record->Columns = columns;
    ClampCursor(record);

    UpdateScrollBars(control, window);
    record = GetRecord(control);
    if (record->AutoSize != 0) AutoSizeWindow(control, window);
    if (HostGetVersion() != HOST_VERSION_100) HostNotifyChanged(control);
    return ERR_NONE;
}

LRESULT ResizeScrollBack(HCTL control, HWND window, std::int16_t scrollRows) {
    ControlInstance* record = GetRecord(control);
    if (scrollRows == record->ScrollRows) return ERR_NONE;
    // The old lines are discarded, so a selection in them would name rows
    // the new block may not have.
    ClearSelection(record);

    const std::size_t size = static_cast<std::size_t>(scrollRows) * record->Columns;
    // Both new blocks exist before an old one is freed, so running out of memory leaves the old
    // lines and ScrollRows in place.
    const FARPTR text = FarAlloc(static_cast<DWORD>(size));
    const FARPTR attributes = text != 0 ? FarAlloc(static_cast<DWORD>(size)) : 0;
    if (attributes == 0) {
        FreeBlock(text);
        return ERR_OUT_OF_MEMORY;
    }
    std::memset(Bytes(text), BLANK, size);
    std::memset(Bytes(attributes), record->CurrentAttribute & 0xFF, size);

    record->ScrollBackText = FreeBlock(record->ScrollBackText);
    record->ScrollBackAttributes = FreeBlock(record->ScrollBackAttributes);
    record->ScrollBackText = text;
    record->ScrollBackAttributes = attributes;
    // RowText counts back from ScrollRows, so it changes together with the blocks. The scroll bar
    // update after it also pulls TopRow into the new range: a view at -50 moves to -20 when 20
    // lines are left.
    record->ScrollRows = scrollRows;
    UpdateScrollBars(control, window);
    return ERR_NONE;
}
