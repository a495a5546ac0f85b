// VT52 (Emulation 3): a sequence is ESC, one byte that is not examined, and
// the command byte at index 2; direct cursor addressing adds the row and
// the column, each as the value + 32. A sequence can be split over blocks
// at any byte and is complete with its 3 (or, for Y, 5) bytes.
#include <algorithm>

#include "control/instance.h"
#include "screen/screen_buffer.h"
#include "terminal/ansi.h"
#include "terminal/collectors.h"
#include "terminal/sequences.h"
#include "terminal/tty.h"

namespace {

constexpr WORD COMMAND_LENGTH = 3;
constexpr WORD ADDRESS_LENGTH = 5;
constexpr int ADDRESS_OFFSET = 32;

constexpr char IDENTIFY[] = "\x1b[/Z";

// Appends up to `wanted` bytes in all; returns how many were taken.
DWORD FillTo(ControlInstance* record, WORD wanted, const BYTE* bytes, DWORD count) {
    if (record->SequenceLength >= wanted) return 0;
    const DWORD taken = std::min<DWORD>(count, wanted - record->SequenceLength);
    AppendToSequence(record, bytes, taken);
    return taken;
}

int Limited(int value, int last) { return std::clamp(value, 0, std::max(last, 0)); }

// Y: the row and the column as signed bytes, held on the screen.
void DirectCursorAddress(HCTL control, HWND window) {
    RepaintCursorRow(control, window);
    ControlInstance* record = GetRecord(control);
    const int row = static_cast<signed char>(record->SequenceBuffer[3]) - ADDRESS_OFFSET;
    const int column = static_cast<signed char>(record->SequenceBuffer[4]) - ADDRESS_OFFSET;
    record->CursorRow = static_cast<std::int16_t>(Limited(row, record->Rows - 1));
    record->CursorColumn = static_cast<std::int16_t>(Limited(column, record->Columns - 1));
}

// Erases from the cursor cell to `to` with the current attribute, then
// repaints the whole window.
bool EraseFromCursor(HCTL control, HWND window, const GridStamp& stamp, bool toEndOfScreen) {
    ControlInstance* record = GetRecord(control);
    const std::size_t cursor = CursorCell(record);
    const std::size_t columns = static_cast<std::size_t>(record->Columns);
    const std::size_t to =
        toEndOfScreen ? ScreenCells(record) : cursor - cursor % columns + columns;
    EraseCells(record, cursor, to, static_cast<BYTE>(record->CurrentAttribute));
    InvalidateWhole(window);
    return StillOurs(control, window, stamp);
}

// Cursor moves never leave the screen and never scroll it.
bool Command(HCTL control, HWND window, const GridStamp& stamp, char command) {
    ControlInstance* record = GetRecord(control);
    switch (command) {
        case 'A':  // cursor up
        case 'I':  // reverse line feed, without scrolling
            RepaintCursorRow(control, window);
            record = GetRecord(control);
            if (record->CursorRow > 0) --record->CursorRow;
            return true;
        case 'B':  // cursor down
            RepaintCursorRow(control, window);
            record = GetRecord(control);
            if (record->CursorRow + 1 < record->Rows) ++record->CursorRow;
            return true;
        case 'C':  // cursor right
            if (record->CursorColumn + 1 < record->Columns) ++record->CursorColumn;
            return true;
        case 'D':  // cursor left
            if (record->CursorColumn > 0) --record->CursorColumn;
            return true;
        case 'H':  // cursor home
            RepaintCursorRow(control, window);
            record = GetRecord(control);
            record->CursorRow = 0;
            record->CursorColumn = 0;
            return true;
        case 'J':  // erase to end of screen
            return EraseFromCursor(control, window, stamp, true);
        case 'K':  // erase to end of line
            return EraseFromCursor(control, window, stamp, false);
        case 'Z':  // identify
            return Answer(control, window, stamp, IDENTIFY, sizeof IDENTIFY - 1);
        case '<':  // enter ANSI mode: the next block goes to the ANSI collector
            record->Emulation = EMULATION_ANSI;
            return true;
        default:  // 1 2 and unknown commands: consumed, no effect
            return true;
    }
}

// The command byte, and for Y the row and the column, may come in later
// blocks; a sequence is executed once it has all its bytes.
Step Vt52Sequence(HCTL control, HWND window, const GridStamp& stamp, ControlInstance* record,
                  const BYTE* bytes, DWORD count) {
    if (record->SequenceLength + count < COMMAND_LENGTH) {
        AppendToSequence(record, bytes, count);
        return {count, Next::Stop};
    }
    DWORD used = FillTo(record, COMMAND_LENGTH, bytes, count);
    const char command = record->SequenceBuffer[2];
    if (command == 'Y') {
        used += FillTo(record, ADDRESS_LENGTH, bytes + used, count - used);
        if (record->SequenceLength < ADDRESS_LENGTH) return {used, Next::End};
        DirectCursorAddress(control, window);
        GetRecord(control)->SequenceLength = 0;
        return {used, Next::Go};
    }
    record->SequenceLength = 0;
    return {used, Command(control, window, stamp, command) ? Next::Go : Next::Stop};
}

}  // namespace

void Vt52Write(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    CollectBlock<Vt52Sequence>(control, window, bytes, count);
}
