#include "terminal/ansi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control/instance.h"
#include "screen/painting.h"
#include "screen/screen_buffer.h"
#include "terminal/collectors.h"
#include "terminal/dispatch.h"
#include "terminal/sequences.h"
#include "terminal/tty.h"
#include "vexplat/user.h"

namespace {

constexpr int PARAMETERS = 2;  // behind ESC and the introducer

constexpr char DEVICE_ATTRIBUTES[] = "\x1b[?1;0c";
constexpr char STATUS_OK[] = "\x1b[c";

// ANSI colour order to palette order.
constexpr BYTE COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool ColoursTaken(const ControlInstance* record) {
    return record->Emulation == EMULATION_ANSI || record->ColorFilter != FILTER_BLACK_AND_WHITE;
}

bool OwnDefaults(const ControlInstance* record) {
    return record->Emulation == EMULATION_VT100 || record->ColorFilter == FILTER_BLACK_AND_WHITE;
}

// What a VT100 erase leaves behind.
BYTE VtEraseAttribute(const ControlInstance* record) {
    return static_cast<BYTE>(record->ReverseScreen != 0 ? record->ReverseAttribute
                                                        : record->NormalAttribute);
}

BYTE EraseAttribute(const ControlInstance* record) {
    return record->Emulation == EMULATION_ANSI ? static_cast<BYTE>(record->CurrentAttribute)
                                               : VtEraseAttribute(record);
}

void SetAttribute(ControlInstance* record, int attribute) {
    record->CurrentAttribute = static_cast<WORD>(attribute & 0xFF);
}

// Relative moves compute in int and always land on the grid.
int Clamped(int value, int last) { return std::clamp(value, 0, std::max(last, 0)); }

int CountOf(const char* sequence, WORD length) {
    const int n = length > 3 ? ParseNumber(sequence + PARAMETERS) : 1;
    return n == 0 ? 1 : n;
}

// CUP_CursorPosition: outside the grid the sequence is ignored.
void CursorPosition(HCTL control, HWND window, const char* sequence) {
    int row = ParseNumber(sequence + PARAMETERS) - 1;
    const char* semicolon = std::strchr(sequence + PARAMETERS, ';');
    int column = semicolon ? ParseNumber(semicolon + 1) - 1 : 0;
    if (row == -1) row = 0;
    if (column == -1) column = 0;
    ControlInstance* record = GetRecord(control);
    if (row < 0 || row >= record->Rows || column < 0 || column >= record->Columns) return;
    if (row != record->CursorRow) RepaintCursorRow(control, window);
    record = GetRecord(control);
    record->CursorRow = static_cast<std::int16_t>(row);
    record->CursorColumn = static_cast<std::int16_t>(column);
}

// ED_EraseDisplay.
bool EraseInDisplay(HCTL control, HWND window, const GridStamp& stamp, char mode) {
    if (mode == '2') {
        RetireTopLines(control, window, GetRecord(control)->Rows);
        if (!StillOurs(control, window, stamp)) return false;
    }
    ControlInstance* record = GetRecord(control);
    const BYTE attribute = EraseAttribute(record);
    switch (mode) {
        case '1':
            EraseCells(record, 0, CursorCell(record) + 1, attribute);
            break;
        case '2':
            EraseCells(record, 0, ScreenCells(record), attribute);
            if (record->Emulation == EMULATION_ANSI) {
                record->CursorRow = 0;
                record->CursorColumn = 0;
            } else {
                ResetCharacterSets(record);
            }
            break;
        default:
            EraseCells(record, CursorCell(record), ScreenCells(record), attribute);
            break;
    }
    InvalidateWhole(window);
    return StillOurs(control, window, stamp);
}

// EL_EraseLine: the collector's last repaint draws the row.
void EraseInLine(ControlInstance* record, char mode) {
    const std::size_t cursor = CursorCell(record);
    const std::size_t columns = static_cast<std::size_t>(record->Columns);
    const std::size_t rowStart = cursor - cursor % columns;
    const BYTE attribute = EraseAttribute(record);
    switch (mode) {
        case '1':
            EraseCells(record, rowStart, cursor + 1, attribute);
            break;
        case '2':
            EraseCells(record, rowStart, rowStart + columns, attribute);
            break;
        default:
            EraseCells(record, cursor, rowStart + columns, attribute);
            break;
    }
}

// TBC_TabClear.
void ClearTabStop(ControlInstance* record, char mode, WORD length) {
    if (mode == '3' && length >= 3) {
        std::memset(record->TabStops, 0, sizeof record->TabStops);
        record->TabStopsInUse = 0;
    } else if (record->CursorColumn >= 0 && record->CursorColumn <= LAST_TAB_STOP) {
        record->TabStops[record->CursorColumn] = 0;
    }
}

// DECSET / DECRST: only the first number behind "?" counts.
bool SetMode(HCTL control, HWND window, const GridStamp& stamp, const char* sequence, bool set) {
    const char* question = std::strchr(sequence, '?');
    if (question == nullptr) return true;
    ControlInstance* record = GetRecord(control);
    switch (ParseNumber(question + 1)) {
        case 3:  // DECCOLM: clears, whichever way
            RetireTopLines(control, window, record->Rows);
            if (!StillOurs(control, window, stamp)) return false;
            record = GetRecord(control);
            if (record->Emulation == EMULATION_VT100) ResetCharacterSets(record);
            EraseCells(record, 0, ScreenCells(record), VtEraseAttribute(record));
            InvalidateWhole(window);
            return StillOurs(control, window, stamp);
        case 4:  // DECSCLM smooth scrolling
            record->SmoothScroll = set ? TRUE_VALUE : 0;
            record->FastScroll = set ? 0 : TRUE_VALUE;
            break;
        case 5:  // DECSCNM reverse screen
            record->ReverseScreen = set ? TRUE_VALUE : 0;
            if (set) {
                SetAttribute(record, OwnDefaults(record) ? record->ReverseAttribute : 7);
            } else {
                SetAttribute(record, DefaultAttribute(record));
            }
            break;
        case 7:  // DECAWM auto wrap
            record->AutoWrap = set ? 1 : 0;
            break;
        default:
            break;
    }
    return true;
}

// SGR_SetGraphicsRendition, parameters in order.
void GraphicRendition(ControlInstance* record, const char* sequence) {
    const char* parameter = sequence + PARAMETERS;
    for (;;) {
        const int p = ParseNumber(parameter);
        const int attribute = record->CurrentAttribute & 0xFF;
        if (p == 1 || p == 4) {
            SetAttribute(record, attribute | 0x08);  // bold, underline shown bright
        } else if (p == 5) {
            SetAttribute(record, attribute | 0x80);  // blink shown as bright background
        } else if (p == 7) {
            SetAttribute(record, ReverseDefault(record));
        } else if (p == 8) {
            SetAttribute(record, attribute & ((attribute >> 4) + 0xF0));  // concealed
        } else if (p >= 30 && p <= 37) {
            if (ColoursTaken(record)) SetAttribute(record, (attribute & 0xF8) | COLOUR[p - 30]);
        } else if (p >= 40 && p <= 47) {
            if (ColoursTaken(record)) {
                SetAttribute(record, (attribute & 0x8F) | (COLOUR[p - 40] << 4));
            }
        } else {
            SetAttribute(record, DefaultAttribute(record));  // 0, 22, 24, 25, 27 and the rest
        }
        parameter = std::strchr(parameter, ';');
        if (parameter == nullptr) return;
        ++parameter;
    }
}

// DSR_DeviceStatusReport.
bool StatusReport(HCTL control, HWND window, const GridStamp& stamp, char mode) {
    const ControlInstance* record = GetRecord(control);
    switch (mode) {
        case '6': {
            if (record->PortOpen == 0) return true;
            char report[24];
            const int length = std::snprintf(report, sizeof report, "\x1b[%d;%dR",
                                             record->CursorRow + 1, record->CursorColumn + 1);
            return Answer(control, window, stamp, report, static_cast<DWORD>(length));
        }
        case '0':
            return Answer(control, window, stamp, DEVICE_ATTRIBUTES, sizeof DEVICE_ATTRIBUTES - 1);
        case '5':
            return Answer(control, window, stamp, STATUS_OK, sizeof STATUS_OK - 1);
        default:
            return true;
    }
}

}  // namespace

BYTE DefaultAttribute(const ControlInstance* record) {
    return OwnDefaults(record) ? static_cast<BYTE>(record->NormalAttribute) : BYTE{0x07};
}

BYTE ReverseDefault(const ControlInstance* record) {
    return OwnDefaults(record) ? static_cast<BYTE>(record->ReverseAttribute) : BYTE{0x70};
}

std::size_t ScreenCells(const ControlInstance* record) {
    return static_cast<std::size_t>(record->Columns) * static_cast<std::size_t>(record->Rows);
}

std::size_t CursorCell(const ControlInstance* record) {
    const int row = Clamped(record->CursorRow, record->Rows - 1);
    const int column = Clamped(record->CursorColumn, record->Columns - 1);
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(record->Columns) +
           static_cast<std::size_t>(column);
}

void EraseCells(ControlInstance* record, std::size_t from, std::size_t to, BYTE attribute) {
    to = std::min(to, ScreenCells(record));
    if (from >= to) return;
    std::memset(RowText(record, 0) + from, BLANK, to - from);
    std::memset(RowAttributes(record, 0) + from, attribute, to - from);
}

void InvalidateWhole(HWND window) {
    InvalidateRect(window, nullptr, FALSE16);
    UpdateWindow(window);
}

void ResetCharacterSets(ControlInstance* record) {
    record->G0Selected = 1;
    record->G0Charset = CHARSET_ASCII;
    record->G1Charset = CHARSET_ASCII;
}

void RestoreCursor(ControlInstance* record, std::int16_t row, std::int16_t column) {
    record->CursorRow = static_cast<std::int16_t>(Clamped(row, record->Rows - 1));
    record->CursorColumn = static_cast<std::int16_t>(Clamped(column, record->Columns - 1));
}

bool Answer(HCTL control, HWND window, const GridStamp& stamp, const char* bytes, DWORD count) {
    SendToLine(control, window, reinterpret_cast<const BYTE*>(bytes), count);
    return StillOurs(control, window, stamp);
}

bool ExecuteControlSequence(HCTL control, HWND window, const GridStamp& stamp,
                            const Sequence& taken) {
    ControlInstance* record = GetRecord(control);
    const WORD length = taken.length;
    const char* sequence = taken.text;
    const char final = length >= 1 ? sequence[length - 1] : '\0';
    const char mode = length >= 2 ? sequence[length - 2] : '\0';
    switch (final) {
        case 'A':  // CUU_CursorUp
            RepaintCursorRow(control, window);
            record = GetRecord(control);
            record->CursorRow = static_cast<std::int16_t>(
                Clamped(record->CursorRow - CountOf(sequence, length), record->Rows - 1));
            break;
        case 'B':  // CUD_CursorDown
            RepaintCursorRow(control, window);
            record = GetRecord(control);
            record->CursorRow = static_cast<std::int16_t>(
                Clamped(record->CursorRow + CountOf(sequence, length), record->Rows - 1));
            break;
        case 'C':  // CUF_CursorForward
            record->CursorColumn = static_cast<std::int16_t>(
                Clamped(record->CursorColumn + CountOf(sequence, length), record->Columns - 1));
            break;
        case 'D':  // CUB_CursorBackward
            record->CursorColumn = static_cast<std::int16_t>(
                Clamped(record->CursorColumn - CountOf(sequence, length), record->Columns - 1));
            break;
        case 'H':  // CUP_CursorPosition
        case 'f':  // HVP_HorizontalVerticalPosition
            CursorPosition(control, window, sequence);
            break;
        case 'J':  // ED_EraseDisplay
            return EraseInDisplay(control, window, stamp, mode);
        case 'K':  // EL_EraseLine
            EraseInLine(record, mode);
            break;
        case 'c':  // DA_DeviceAttributes
            return Answer(control, window, stamp, DEVICE_ATTRIBUTES, sizeof DEVICE_ATTRIBUTES - 1);
        case 'g':  // TBC_TabClear
            ClearTabStop(record, mode, length);
            break;
        case 'h':  // SM_SetMode
            return SetMode(control, window, stamp, sequence, true);
        case 'l':  // RM_ResetMode
            return SetMode(control, window, stamp, sequence, false);
        case 'm':  // SGR_SetGraphicsRendition
            GraphicRendition(record, sequence);
            break;
        case 'n':  // DSR_DeviceStatusReport
            return StatusReport(control, window, stamp, mode);
        case 's':  // SCOSC_SaveCursor
            record->SavedCursorColumn = record->CursorColumn;
            record->SavedCursorRow = record->CursorRow;
            record->SavedG0Selected = record->G0Selected;
            record->SavedG0Charset = record->G0Charset;
            record->SavedG1Charset = record->G1Charset;
            break;
        case 'u':  // SCORC_RestoreCursor
            RepaintCursorRow(control, window);
            record = GetRecord(control);
            RestoreCursor(record, record->SavedCursorRow, record->SavedCursorColumn);
            record->G0Selected = record->SavedG0Selected;
            record->G0Charset = record->SavedG0Charset;
            record->G1Charset = record->SavedG1Charset;
            break;
        case 'q':  // DECLL_LoadLeds: accepted
        case 'r':  // DECSTBM_ScrollingRegion: accepted
        default:
            break;
    }
    return true;
}

namespace {

// One kind of sequence: ESC, anything, and a byte of CSI_FINALS.
Step AnsiSequence(HCTL control, HWND window, const GridStamp& stamp, ControlInstance* record,
                  const BYTE* bytes, DWORD count) {
    return CollectAndExecute<ExecuteControlSequence>(control, window, stamp, record, CSI_FINALS,
                                                     bytes, count);
}

}  // namespace

void AnsiWrite(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    CollectBlock<AnsiSequence, true>(control, window, bytes, count);
}
