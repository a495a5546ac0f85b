#include "terminal/vt100.h"

#include <algorithm>
#include <cstring>

#include "control/instance.h"
#include "screen/screen_buffer.h"
#include "terminal/ansi.h"
#include "terminal/collectors.h"
#include "terminal/sequences.h"
#include "terminal/tty.h"

namespace {

constexpr BYTE ALIGNMENT_CHARACTER = 'E';

constexpr char IDENTIFY[] = "\x1b[/Z";

// DECSC_CursorSave: the cursor, the attribute and the character sets.
void SaveCursor(ControlInstance* record) {
    record->SavedCursorColumn = record->CursorColumn;
    record->SavedCursorRow = record->CursorRow;
    record->SavedAttribute = record->CurrentAttribute;
    record->SavedG0Selected = record->G0Selected;
    record->SavedG0Charset = record->G0Charset;
    record->SavedG1Charset = record->G1Charset;
}

// DECRC_CursorRestore: without an earlier save the zero-filled values.
void RestoreSavedCursor(HCTL control, HWND window) {
    RepaintCursorRow(control, window);
    ControlInstance* record = GetRecord(control);
    RestoreCursor(record, record->SavedCursorRow, record->SavedCursorColumn);
    record->CurrentAttribute = record->SavedAttribute;
    record->G0Selected = record->SavedG0Selected;
    record->G0Charset = record->SavedG0Charset;
    record->G1Charset = record->SavedG1Charset;
}

// IND_Index: down a row, scrolling on the last.
bool Index(HCTL control, HWND window, const GridStamp& stamp) {
    RepaintCursorRow(control, window);
    ControlInstance* record = GetRecord(control);
    if (record->CursorRow + 1 < record->Rows) {
        ++record->CursorRow;
        return true;
    }
    ScrollUp(control, window);
    return StillOurs(control, window, stamp);
}

// RI_ReverseIndex: up a row, never scrolling down.
void ReverseIndex(HCTL control, HWND window) {
    RepaintCursorRow(control, window);
    ControlInstance* record = GetRecord(control);
    if (record->CursorRow > 0) --record->CursorRow;
}

// HTS_HorizontalTabSet.
void SetTabStop(ControlInstance* record) {
    if (record->CursorColumn >= 0 && record->CursorColumn <= LAST_TAB_STOP) {
        record->TabStops[record->CursorColumn] = 1;
    }
    record->TabStopsInUse = 1;
}

// Fills the screen after retiring it: reset and screen alignment.
bool RefillScreen(HCTL control, HWND window, const GridStamp& stamp, BYTE character) {
    RetireTopLines(control, window, GetRecord(control)->Rows);
    if (!StillOurs(control, window, stamp)) return false;
    ControlInstance* record = GetRecord(control);
    const std::size_t cells = ScreenCells(record);
    EraseCells(record, 0, cells, static_cast<BYTE>(record->CurrentAttribute));
    if (character != BLANK) std::fill_n(RowText(record, 0), cells, character);
    record->CursorRow = 0;
    record->CursorColumn = 0;
    InvalidateWhole(window);
    return StillOurs(control, window, stamp);
}

// RIS_ResetToInitialState: the creation tab stops are not restored, and
// AutoWrap and the saved cursor stay.
bool Reset(HCTL control, HWND window, const GridStamp& stamp) {
    ControlInstance* record = GetRecord(control);
    std::memset(record->TabStops, 0, sizeof record->TabStops);
    record->TabStopsInUse = 0;
    record->CurrentAttribute = DefaultAttribute(record);
    ResetCharacterSets(record);
    record->ReverseScreen = 0;
    return RefillScreen(control, window, stamp, BLANK);
}

// The commands complete with their introducer. False when the block stops.
bool SingleByteCommand(HCTL control, HWND window, const GridStamp& stamp, char command) {
    ControlInstance* record = GetRecord(control);
    switch (command) {
        case '7':  // DECSC_CursorSave
            SaveCursor(record);
            return true;
        case '8':  // DECRC_CursorRestore
            RestoreSavedCursor(control, window);
            return true;
        case 'D':  // IND_Index
            return Index(control, window, stamp);
        case 'E':  // NEL_NextLine
            record->CursorColumn = 0;
            return Index(control, window, stamp);
        case 'H':  // HTS_HorizontalTabSet
            SetTabStop(record);
            return true;
        case 'I':  // RI_ReverseIndex, as M
        case 'M':  // RI_ReverseIndex
            ReverseIndex(control, window);
            return true;
        case 'Z':  // DECID_Identify
            if (record->PortOpen == 0) return true;
            return Answer(control, window, stamp, IDENTIFY, sizeof IDENTIFY - 1);
        case 'c':  // RIS_ResetToInitialState
            return Reset(control, window, stamp);
        default:  // 1 2 < = >: accepted, no effect
            return true;
    }
}

// The introducers that are complete commands by themselves.
constexpr char SINGLE_BYTE_COMMANDS[] = "78DEHIMZc12<=>";

bool IsSingleByteCommand(BYTE introducer) {
    return std::memchr(SINGLE_BYTE_COMMANDS, introducer, sizeof SINGLE_BYTE_COMMANDS - 1) !=
           nullptr;
}

const FinalSet* FinalsOf(BYTE introducer) {
    switch (introducer) {
        case '[':
            return &CSI_FINALS;
        case '#':
            return &HASH_FINALS;
        case '(':
        case ')':
            return &CHARSET_FINALS;
        default:
            return nullptr;
    }
}

bool ExecuteCollected(HCTL control, HWND window, const GridStamp& stamp, const Sequence& sequence) {
    const char introducer = sequence.text[1];
    if (introducer == '[') return ExecuteControlSequence(control, window, stamp, sequence);
    if (introducer == '#') return ExecuteHashSequence(control, window, stamp, sequence);
    DesignateCharacterSet(control, sequence, introducer);
    return true;
}

// The introducer picks a command complete by itself or the final set of
// the sequence it opens; an unknown one drops the rest of the block.
Step Vt100Sequence(HCTL control, HWND window, const GridStamp& stamp, ControlInstance* record,
                   const BYTE* bytes, DWORD count) {
    DWORD used = 0;
    if (record->SequenceLength == 1) {
        AppendToSequence(record, bytes, 1);
        used = 1;
    }
    const BYTE introducer = static_cast<BYTE>(record->SequenceBuffer[1]);
    if (IsSingleByteCommand(introducer)) {
        TakeSequence(record);
        const bool goOn = SingleByteCommand(control, window, stamp, static_cast<char>(introducer));
        return {used, goOn ? Next::Go : Next::Stop};
    }
    const FinalSet* finals = FinalsOf(introducer);
    if (finals == nullptr) {
        record->SequenceLength = 0;
        return {used, Next::End};
    }
    Step step = CollectAndExecute<ExecuteCollected>(control, window, stamp, record, *finals,
                                                    bytes + used, count - used);
    step.used += used;
    return step;
}

}  // namespace

bool ExecuteHashSequence(HCTL control, HWND window, const GridStamp& stamp,
                         const Sequence& sequence) {
    // DECALN_ScreenAlignment is the only one that acts.
    if (sequence.text[sequence.length - 1] != '8') return true;
    ControlInstance* record = GetRecord(control);
    record->CurrentAttribute =
        record->ReverseScreen != 0 ? record->ReverseAttribute : record->NormalAttribute;
    return RefillScreen(control, window, stamp, ALIGNMENT_CHARACTER);
}

void DesignateCharacterSet(HCTL control, const Sequence& sequence, char introducer) {
    ControlInstance* record = GetRecord(control);
    // SCS_SelectCharacterSet: line drawing turns the wrap off, ASCII on.
    const bool lineDrawing = sequence.text[sequence.length - 1] == '0';
    const WORD set = lineDrawing ? CHARSET_LINE_DRAWING : CHARSET_ASCII;
    if (introducer == '(') {
        record->G0Charset = set;
    } else {
        record->G1Charset = set;
    }
    record->AutoWrap = lineDrawing ? 0 : 1;
}

void Vt100Write(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    CollectBlock<Vt100Sequence, true>(control, window, bytes, count);
}
