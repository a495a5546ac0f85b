/*
 * Moves text between the host's string properties and the terminal grid. Reading copies rows from
 * the buffer into a temporary block as trimmed lines and hands that to the host with an explicit
 * length. Writing never touches the cells directly: the bytes go through the terminal output
 * functions, just as other output does. The cursor properties are checked against the grid size
 * and then stored in the record.
 */
#include "screen/text_properties.h"

#include <cstring>

#include "control/instance.h"
#include "control/properties.h"
#include "host/model.h"
#include "screen/font.h"
#include "screen/screen_buffer.h"
#include "terminal/dispatch.h"
#include "terminal/tty.h"
#include "vexplat/kernel.h"

namespace {

constexpr BYTE FORM_FEED = 0x0C;
constexpr std::size_t LINE_END = 2;  // CR LF

// Only spaces at the end are dropped; other bytes, zeros included, count as text. A row of spaces
// gives 0.
std::size_t TrimmedLength(const BYTE* row, std::size_t columns) {
    while (columns > 0 && row[columns - 1] == BLANK) --columns;
    return columns;
}

bool BlankRow(const BYTE* row, std::size_t columns) { return TrimmedLength(row, columns) == 0; }

// Rows first..last of the buffer as lines, handed to the host. A grid of
// 65534 cells gives up to 196602 bytes, so sizes are not 16-bit.
LRESULT StoreLines(HCTL control, LPARAM result, int first, int last) {
    const ControlInstance* record = GetRecord(control);
    const std::size_t columns = static_cast<std::size_t>(record->Columns);
    // A last row before the first gives no lines and so an empty string, as happens when the whole
    // scroll-back is blank and the range is 0 to -1.
    const std::size_t lines = last >= first ? static_cast<std::size_t>(last - first + 1) : 0;
    // Sized for rows with nothing to trim: 24 rows of 80 need 24 x 82 + 1 = 1969 bytes. The extra
    // byte keeps the request above zero when there are no lines.
    const HGLOBAL block = GlobalAlloc(GHND, static_cast<DWORD>(lines * (columns + LINE_END) + 1));
    if (block == 0) return ERR_OUT_OF_MEMORY;
    auto* text = static_cast<char*>(GlobalLock(block));
    std::size_t length = 0;
    for (int row = first; row <= last; ++row) {
        const BYTE* line = RowText(record, row);
        const std::size_t used = TrimmedLength(line, columns);
        std::memcpy(text + length, line, used);
        length += used;
        text[length++] = '\r';
        text[length++] = '\n';
    }
    StoreCountedString(control, result, text, static_cast<DWORD>(length));
    GlobalUnlock(block);
    GlobalFree(block);
    return ERR_NONE;
}

CountedBytes StringOf(WORD index, LPARAM value) { return CountedValue(index, value); }

}  // namespace

LRESULT GetScreenText(HCTL control, LPARAM result) {
    const ControlInstance* record = GetRecord(control);
    if (record->ScreenText == 0) return ERR_PERMISSION_DENIED;
    return StoreLines(control, result, 0, record->Rows - 1);
}

LRESULT GetScrollBackText(HCTL control, LPARAM result) {
    const ControlInstance* record = GetRecord(control);
    if (record->ScrollBackText == 0) return ERR_PERMISSION_DENIED;
    const std::size_t columns = static_cast<std::size_t>(record->Columns);
    // Blank lines before the oldest line with text are left out; blank
    // lines after it are kept.
    int first = -record->ScrollRows;
    while (first < 0 && BlankRow(RowText(record, first), columns)) ++first;
    // Row -1 is the newest line, so the text ends just above the screen.
    return StoreLines(control, result, first, -1);
}

LRESULT SetDisp(HCTL control, HWND window, WORD index, LPARAM value) {
    const CountedBytes string = StringOf(index, value);
    TerminalWrite(control, window, reinterpret_cast<const BYTE*>(string.bytes), string.length);
    return ERR_NONE;
}

LRESULT SetText(HCTL control, HWND window, WORD index, LPARAM value) {
    const CountedBytes string = StringOf(index, value);
    TtyWrite(control, window, &FORM_FEED, 1);
    // If the form feed has cost the window its control, the string is dropped and the call still
    // reports success.
    if (HostGetControlFromWindow(window) != control) return ERR_NONE;
    TerminalWrite(control, window, reinterpret_cast<const BYTE*>(string.bytes), string.length);
    return ERR_NONE;
}

LRESULT SetCursorPosition(HCTL control, HWND window, WORD index, LPARAM value) {
    ControlInstance* record = GetRecord(control);
    std::int16_t position = WordValue(value);
    // Turns the 1-based value into an index: 24 becomes 23, while 0 and 1 both give 0. A negative
    // value is refused by the check below, with the cursor left where it was.
    if (position != 0) --position;
    // Every index other than IndexCursorRow is treated as the column.
    const std::int16_t limit = index == IndexCursorRow ? record->Rows : record->Columns;
    if (position < 0 || position >= limit) return ERR_INVALID_VALUE;
    if (index == IndexCursorRow) {
        record->CursorRow = position;
    } else {
        record->CursorColumn = position;
    }
    // The caret is placed from the record, so the new position has to be stored first.
    PlaceCaret(control, window);
    return ERR_NONE;
}
