#include "terminal/sequences.h"

#include <algorithm>
#include <cstring>

#include "control/instance.h"
#include "terminal/tty.h"

namespace {

constexpr int NUMBER_CEILING = 32767;

}  // namespace

DWORD FindEscape(const BYTE* bytes, DWORD count) {
    const void* found = std::memchr(bytes, ESC, count);
    return found ? static_cast<DWORD>(static_cast<const BYTE*>(found) - bytes) + 1 : 0;
}

DWORD FindFinal(const FinalSet& set, const BYTE* bytes, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (set.member[bytes[i]]) return i + 1;
    }
    return 0;
}

int ParseNumber(const char* text) {
    int value = 0;
    int beforeDigit = 0;
    bool cancellable = false;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9') {
            beforeDigit = value;
            value = value * 10 + (c - '0');
            if (value > NUMBER_CEILING) value = NUMBER_CEILING;
            cancellable = true;
        } else if (c == '\b') {
            // Only the digit just read can be taken back; a leading
            // backspace is skipped.
            if (cancellable) value = beforeDigit;
            cancellable = false;
        } else {
            return value;
        }
    }
}

GridStamp StampOf(const ControlInstance* record) {
    return {record->ScreenText, record->Columns, record->Rows};
}

bool StillOurs(HCTL control, HWND window, const GridStamp& stamp) {
    if (HostGetControlFromWindow(window) != control) return false;
    const ControlInstance* record = GetRecord(control);
    return record->ScreenText == stamp.text && record->Columns == stamp.columns &&
           record->Rows == stamp.rows;
}

DWORD TakeText(HCTL control, HWND window, const BYTE* bytes, DWORD count, bool& opened,
               bool& rowLeft) {
    const DWORD escape = FindEscape(bytes, count);
    rowLeft = false;
    if (escape == 0) {
        TtyWrite(control, window, bytes, count);
        opened = false;
        return count;
    }
    if (escape > 1) {
        TtyWriteLeavingRow(control, window, bytes, escape - 1);
        rowLeft = true;
        if (HostGetControlFromWindow(window) != control) {
            opened = false;
            return count;
        }
    }
    ControlInstance* record = GetRecord(control);
    record->SequenceBuffer[0] = static_cast<char>(ESC);
    record->SequenceLength = 1;
    opened = true;
    return escape;
}

bool StaysOnCursorRow(const ControlInstance* record, const BYTE* bytes, DWORD count) {
    constexpr DWORD MOST_PARAMETER_BYTES = 16;
    if (record->SequenceLength != 1 || count < 2 || bytes[0] != '[') return false;
    DWORD at = 1;
    while (at < count && at <= MOST_PARAMETER_BYTES &&
           ((bytes[at] >= '0' && bytes[at] <= '9') || bytes[at] == ';'))
        ++at;
    return at < count && (bytes[at] == 'm' || bytes[at] == 'K');
}

void AppendToSequence(ControlInstance* record, const BYTE* bytes, DWORD count) {
    std::memcpy(record->SequenceBuffer + record->SequenceLength, bytes, count);
    record->SequenceLength = static_cast<WORD>(record->SequenceLength + count);
}

Sequence TakeSequence(ControlInstance* record) {
    Sequence sequence{};
    sequence.length = static_cast<WORD>(std::min<int>(record->SequenceLength, SEQUENCE_LIMIT));
    record->SequenceBuffer[sequence.length] = '\0';
    std::memcpy(sequence.text, record->SequenceBuffer, sequence.length + 1u);
    record->SequenceLength = 0;
    return sequence;
}

DWORD CollectToFinal(ControlInstance* record, const FinalSet& set, const BYTE* bytes, DWORD count,
                     Collected& outcome) {
    const DWORD final = FindFinal(set, bytes, count);
    if (final == 0) {
        // Without its final the sequence stays open; a rest that would take
        // it to the limit is lost.
        if (record->SequenceLength + count < SEQUENCE_LIMIT) AppendToSequence(record, bytes, count);
        outcome = Collected::Open;
        return count;
    }
    if (record->SequenceLength + final < SEQUENCE_LIMIT) {
        AppendToSequence(record, bytes, final);
        outcome = Collected::Complete;
    } else {
        record->SequenceLength = 0;
        outcome = Collected::Dropped;
    }
    return final;
}
