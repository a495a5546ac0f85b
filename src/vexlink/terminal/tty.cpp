#include "terminal/tty.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "control/instance.h"
#include "screen/font.h"
#include "screen/painting.h"
#include "screen/screen_buffer.h"
#include "screen/scrolling.h"
#include "screen/selection.h"
#include "terminal/collectors.h"
#include "terminal/dispatch.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace {

constexpr BYTE BEL = 0x07;
constexpr BYTE BS = 0x08;
constexpr BYTE TAB = 0x09;
constexpr BYTE LF = 0x0A;
constexpr BYTE FF = 0x0C;
constexpr BYTE CR = 0x0D;
constexpr BYTE SO = 0x0E;
constexpr BYTE SI = 0x0F;

constexpr std::int16_t BACKSPACE_DESTRUCTIVE = 0;
constexpr int TAB_EVERY = 8;

// The bytes a teletype acts on; every other byte is printed.
constexpr std::array<bool, 256> ACTS = [] {
    std::array<bool, 256> acts{};
    for (BYTE code : {BEL, BS, TAB, LF, FF, CR, SO, SI}) acts[code] = true;
    return acts;
}();

// DEC special graphics 0x60..0x7F in code page 437.
// clang-format off
constexpr BYTE LINE_DRAWING[32] = {
    0x04,  // 60 diamond
    0xDB,  // 61 checkerboard
    0x1A,  // 62 HT
    0x1E,  // 63 FF
    0x1B,  // 64 CR
    0x18,  // 65 LF
    0xF8,  // 66 degree
    0xF1,  // 67 plus/minus
    0x19,  // 68 NL
    0x17,  // 69 VT
    0xD9,  // 6A lower right corner
    0xBF,  // 6B upper right corner
    0xDA,  // 6C upper left corner
    0xC0,  // 6D lower left corner
    0xC5,  // 6E crossing lines
    0xC4,  // 6F scan line 1
    0xC4,  // 70 scan line 3
    0xC4,  // 71 horizontal line
    0xC4,  // 72 scan line 7
    0xC4,  // 73 scan line 9
    0xC3,  // 74 left tee
    0xB4,  // 75 right tee
    0xC1,  // 76 bottom tee
    0xC2,  // 77 top tee
    0xB3,  // 78 vertical bar
    0xF3,  // 79 less than or equal
    0xF2,  // 7A greater than or equal
    0x14,  // 7B pi
    0xF7,  // 7C not equal
    0x9C,  // 7D pound sign
    0xFA,  // 7E centred dot
    0x20,  // 7F blank
};
// clang-format on

// The FastScroll jump: the first row whose backlog range holds the backlog
// and whose screen is tall enough.
struct Jump {
    WORD leastBacklog;
    WORD mostBacklog;
    std::int16_t leastRows;
    int lines;
};
constexpr Jump JUMPS[] = {
    {16000, 0xFFFF, 25, 25}, {12000, 15999, 20, 20}, {8000, 11999, 15, 15},
    {4000, 7999, 10, 10},    {2000, 3999, 5, 5},
};

int JumpSize(const ControlInstance* record) {
    if (record->FastScroll != TRUE_VALUE) return 1;
    const WORD backlog = record->ReceiveBacklog;
    for (const Jump& jump : JUMPS) {
        if (backlog >= jump.leastBacklog && backlog <= jump.mostBacklog) {
            if (record->Rows >= jump.leastRows) return jump.lines;
        }
    }
    return 1;
}

bool LineDrawingActive(const ControlInstance* record) {
    return record->G0Selected != 0 ? record->G0Charset == CHARSET_LINE_DRAWING
                                   : record->G1Charset == CHARSET_LINE_DRAWING;
}

std::size_t Columns(const ControlInstance* record) {
    return static_cast<std::size_t>(record->Columns);
}

void FillRows(const ControlInstance* record, int first, int count) {
    const std::size_t cells = static_cast<std::size_t>(count) * Columns(record);
    std::memset(RowText(record, first), BLANK, cells);
    std::memset(RowAttributes(record, first), record->CurrentAttribute & 0xFF, cells);
}

// Past the bottom row the screen scrolls; false when the control has gone.
bool NextLine(HCTL control, HWND window) {
    ControlInstance* record = GetRecord(control);
    if (record->CursorRow + 1 < record->Rows) {
        ++record->CursorRow;
        return true;
    }
    ScrollUp(control, window);
    return HostGetControlFromWindow(window) == control;
}

void Tab(ControlInstance* record) {
    const int last = record->Columns - 1;
    const int column = record->CursorColumn;
    if (record->Emulation == EMULATION_VT100 && record->TabStopsInUse != 0) {
        for (int stop = column + 1; stop <= LAST_TAB_STOP; ++stop) {
            if (record->TabStops[stop] == 1) {
                record->CursorColumn = static_cast<std::int16_t>(std::min(stop, last));
                return;
            }
        }
        return;
    }
    record->CursorColumn =
        static_cast<std::int16_t>(std::min(column - column % TAB_EVERY + TAB_EVERY, last));
}

void FormFeed(HCTL control, HWND window) {
    RetireTopLines(control, window, GetRecord(control)->Rows);
    ControlInstance* record = GetRecord(control);
    FillRows(record, 0, record->Rows);
    record->CursorRow = 0;
    record->CursorColumn = 0;
    InvalidateRect(window, nullptr, FALSE16);
    UpdateWindow(window);
}

// Prints bytes[0..count) from the cursor on, all of them printable. Returns
// how many were taken: up to the end of the row, where the caller wraps.
DWORD PrintRun(ControlInstance* record, const BYTE* bytes, DWORD count) {
    const int column = record->CursorColumn;
    const DWORD room = static_cast<DWORD>(record->Columns - column);
    const DWORD taken = std::min(count, room);
    BYTE* text = RowText(record, record->CursorRow) + column;
    if (LineDrawingActive(record)) {
        for (DWORD i = 0; i < taken; ++i) {
            const BYTE byte = bytes[i];
            text[i] = byte >= 0x60 && byte <= 0x7F ? LINE_DRAWING[byte - 0x60] : byte;
        }
    } else {
        std::memcpy(text, bytes, taken);
    }
    std::memset(RowAttributes(record, record->CursorRow) + column, record->CurrentAttribute & 0xFF,
                taken);
    record->CursorColumn = static_cast<std::int16_t>(column + taken - 1);
    return taken;
}

// The cursor is on the cell just written; false when the control has gone.
bool Advance(HCTL control, HWND window) {
    ControlInstance* record = GetRecord(control);
    if (record->CursorColumn + 1 < record->Columns) {
        ++record->CursorColumn;
        return true;
    }
    // The wrap happens right after the last column is written.
    RepaintCursorRow(control, window);
    record = GetRecord(control);
    if (record->Emulation == EMULATION_VT100 && record->AutoWrap == 0) return true;
    if (!NextLine(control, window)) return false;
    GetRecord(control)->CursorColumn = 0;
    return true;
}

}  // namespace

void RepaintCursorRow(HCTL control, HWND window) {
    // A hidden window draws nothing; showing it repaints it whole.
    if (!IsWindowVisible(window)) return;
    const HDC dc = GetDC(window);
    RepaintRows(control, window, dc, GetRecord(control)->CursorRow, 1);
    ReleaseDC(window, dc);
}

void RetireTopLines(HCTL control, HWND window, int n) {
    ControlInstance* record = GetRecord(control);
    if (record->CaptureMode == CAPTURE_VISIBLE) {
        CaptureVisibleRows(control, n);
        if (HostGetControlFromWindow(window) != control) return;
        record = GetRecord(control);
    }
    const int k = std::min(n, static_cast<int>(record->ScrollRows));
    if (record->ScrollBackText == 0 || k <= 0) return;
    // When more rows retire than the scroll-back holds, it keeps the first
    // of them.
    const std::size_t columns = Columns(record);
    const std::size_t kept = static_cast<std::size_t>(record->ScrollRows - k) * columns;
    const std::size_t moved = static_cast<std::size_t>(k) * columns;
    // The far heap slides the blocks, so a line feed does not move the whole scroll-back.
    FarDropFront(record->ScrollBackText, static_cast<DWORD>(moved));
    FarDropFront(record->ScrollBackAttributes, static_cast<DWORD>(moved));
    std::memcpy(RowText(record, -record->ScrollRows) + kept, RowText(record, 0), moved);
    std::memcpy(RowAttributes(record, -record->ScrollRows) + kept, RowAttributes(record, 0), moved);
    ShiftSelectionRows(record, k);
}

void ScrollUp(HCTL control, HWND window) {
    const int n = JumpSize(GetRecord(control));
    RetireTopLines(control, window, n);
    if (HostGetControlFromWindow(window) != control) return;

    ControlInstance* record = GetRecord(control);
    const std::size_t columns = Columns(record);
    const std::size_t kept = static_cast<std::size_t>(record->Rows - n) * columns;
    std::memmove(RowText(record, 0), RowText(record, n), kept);
    std::memmove(RowAttributes(record, 0), RowAttributes(record, n), kept);
    FillRows(record, record->Rows - n, n);

    if (!IsWindowVisible(window)) {
        // Nothing to move: showing the window repaints it whole.
        if (record->SmoothScroll == TRUE_VALUE) record->FastScroll = 0;
    } else if (record->SmoothScroll == TRUE_VALUE) {
        record->FastScroll = 0;
        const int steps = record->CellHeight / 2;
        for (int step = 0; step < steps; ++step) {
            ScrollWindow(window, 0, -2, nullptr, nullptr);
            UpdateWindow(window);
        }
    } else {
        ScrollWindow(window, 0, static_cast<std::int16_t>(-n * record->CellHeight), nullptr,
                     nullptr);
        UpdateWindow(window);
    }
    if (HostGetControlFromWindow(window) != control) return;
    record = GetRecord(control);
    record->CursorRow = static_cast<std::int16_t>(record->Rows - n);
    PlaceCaret(control, window);
}

void FinishTextRow(HCTL control, HWND window) {
    RepaintCursorRow(control, window);
    if (HostGetControlFromWindow(window) != control) return;
    EnsureCursorVisible(control, window, AFTER_OUTPUT);
}

namespace {

// False when nothing was written or the control has gone.
bool WriteBytes(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    ControlInstance* record = GetRecord(control);
    if (!HasGrid(record) || count == 0) return false;
    if (record->CaptureMode == CAPTURE_STANDARD && record->CaptureHandle != HFILE_ERROR) {
        CaptureBytes(record->CaptureHandle, bytes, count);
    }

    DWORD i = 0;
    while (i < count) {
        record = GetRecord(control);
        const BYTE byte = bytes[i];
        if (!ACTS[byte]) {
            DWORD run = 1;
            while (i + run < count && !ACTS[bytes[i + run]]) ++run;
            if (record->Emulation == EMULATION_VT100 && record->AutoWrap == 0) {
                // Without wrap every byte past the margin lands on the last
                // column; only the last of them stays.
                const DWORD taken = PrintRun(record, bytes + i, run);
                if (taken < run) PrintRun(record, bytes + i + run - 1, 1);
                if (!Advance(control, window)) return false;
            } else {
                const DWORD taken = PrintRun(record, bytes + i, run);
                run = taken;
                if (!Advance(control, window)) return false;
            }
            i += run;
            continue;
        }
        switch (byte) {
            case BEL:
                MessageBeep(0xFFFF);
                break;
            case BS:
                if (record->CursorColumn > 0) --record->CursorColumn;
                if (record->Backspace == BACKSPACE_DESTRUCTIVE) {
                    RowText(record, record->CursorRow)[record->CursorColumn] = BLANK;
                }
                break;
            case TAB:
                Tab(record);
                break;
            case LF:
                RepaintCursorRow(control, window);
                if (!NextLine(control, window)) return false;
                break;
            case FF:
                FormFeed(control, window);
                if (HostGetControlFromWindow(window) != control) return false;
                break;
            case CR:
                record->CursorColumn = 0;
                break;
            case SO:
                if (record->Emulation == EMULATION_VT100) record->G0Selected = 0;
                break;
            case SI:
                if (record->Emulation == EMULATION_VT100) record->G0Selected = 1;
                break;
            default:
                break;
        }
        ++i;
    }
    return true;
}

}  // namespace

void TtyWrite(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    if (WriteBytes(control, window, bytes, count)) FinishTextRow(control, window);
}

void TtyWriteLeavingRow(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    WriteBytes(control, window, bytes, count);
}
