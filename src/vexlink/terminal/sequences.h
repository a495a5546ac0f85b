// Escape-sequence collection shared by the three collectors. A sequence is
// kept in the record (SequenceBuffer, ESC at index 0, SequenceLength bytes)
// across any number of blocks until its final arrives; a NUL goes behind
// its last byte before it is executed, so the executors read it as text.
//
// Collectors -> executors (vt100.cpp, vt52.cpp) -> the teletype and the grid
// (tty.cpp, screen/) -> paint requests.
#pragma once

#include <array>

#include "control/instance.h"
#include "screen/screen_buffer.h"
#include "terminal/tty.h"
#include "vexplat/types.h"

struct ControlInstance;
struct Sequence;

constexpr BYTE ESC = 0x1B;

// Sequences of this many bytes or more are never executed.
constexpr WORD SEQUENCE_LIMIT = 50;

// A final-character set: the NUL-terminated list and its lookup table. The
// terminating NUL is a member, so a NUL inside a sequence ends it.
struct FinalSet {
    const char* characters;
    std::array<bool, 256> member;
};

constexpr FinalSet MakeFinalSet(const char* characters) {
    FinalSet set{characters, {}};
    set.member[0] = true;
    for (const char* c = characters; *c != '\0'; ++c) set.member[static_cast<BYTE>(*c)] = true;
    return set;
}

// clang-format off
constexpr FinalSet CSI_FINALS     = MakeFinalSet("ABCDHJKfmnqsrulhcg");     // ANSI, VT100 ESC [
constexpr FinalSet HASH_FINALS    = MakeFinalSet("ABCDHJKfmnqsrulhcE78M");  // VT100 ESC #
constexpr FinalSet CHARSET_FINALS = MakeFinalSet("ABCEHKQRYZ0124567=");     // VT100 ESC ( and ESC )
// clang-format on

// 1-based position of the first ESC, 0 when there is none.
DWORD FindEscape(const BYTE* bytes, DWORD count);
// 1-based position of the first byte in the set, 0 when there is none.
DWORD FindFinal(const FinalSet& set, const BYTE* bytes, DWORD count);

// Decimal digits from the start of text. A backspace cancels the one digit
// read just before it; the value saturates at 32767 rather than wrapping,
// so a count from the line can never turn negative.
int ParseNumber(const char* text);

// The grid a collector started a block with: after anything that can fire
// OnComm or pump messages, the block stops when the control has gone or its
// grid was replaced underneath it.
struct GridStamp {
    FARPTR text;
    std::int16_t columns;
    std::int16_t rows;
};
GridStamp StampOf(const ControlInstance* record);
bool StillOurs(HCTL control, HWND window, const GridStamp& stamp);

// How a block goes on after a collector's rule has had the bytes of an open
// sequence: with the rest (Next); not at all, the rest kept in the sequence or
// the control or its grid gone (Stop); or with its rest dropped and the
// cursor row repainted as at the block's end (End).
enum class Next { Go, Stop, End };
struct Step {
    DWORD used;
    Next next;
};

// A collector's rule: called while a sequence is open (SequenceLength > 0)
// with the record fetched just before and the rest of the block; takes the
// bytes it uses and executes what is complete.
using SequenceRule = Step (*)(HCTL control, HWND window, const GridStamp& stamp,
                              ControlInstance* record, const BYTE* bytes, DWORD count);

// Collecting rule 2: the text before the next ESC goes to the teletype and
// the ESC opens a sequence. Returns the bytes used; `opened` tells whether a
// sequence was opened (without an ESC the whole rest is text). Text before
// an ESC leaves the cursor row unpainted (`rowLeft`) for the caller.
DWORD TakeText(HCTL control, HWND window, const BYTE* bytes, DWORD count, bool& opened,
               bool& rowLeft);

// Whether the bytes after an opening ESC complete, within the block, a
// sequence that changes only the pen or the cursor row's cells and leaves
// the cursor on its row (SGR, EL), so that painting the row can wait for it.
bool StaysOnCursorRow(const ControlInstance* record, const BYTE* bytes, DWORD count);

// Collecting rules 3 and 4 for a sequence that ends in `set`. Returns the
// bytes used; `complete` is true when the final was appended and the
// sequence is ready to execute (SequenceLength still holds its length).
// A sequence that would reach the limit is dropped: SequenceLength is reset
// and `complete` stays false.
enum class Collected { Open, Complete, Dropped };
DWORD CollectToFinal(ControlInstance* record, const FinalSet& set, const BYTE* bytes, DWORD count,
                     Collected& outcome);

// Executes a complete sequence; false when the block must stop.
using SequenceExecutor = bool (*)(HCTL control, HWND window, const GridStamp& stamp,
                                  const Sequence& sequence);
// Appends bytes to the sequence (the caller keeps it below the limit).
void AppendToSequence(ControlInstance* record, const BYTE* bytes, DWORD count);

// A complete sequence, taken out of the record before it is executed: the
// record may move or be reused while an answer goes to the line, and the
// next block starts outside any sequence whatever the executor meets.
struct Sequence {
    char text[52];  // NUL behind the last byte
    WORD length;
};
Sequence TakeSequence(ControlInstance* record);

// The loop every collector shares: the text up to an ESC goes to the
// teletype, the bytes of a sequence to `rule`, and the cursor row is
// repainted when the block is used up. Nothing is written without a grid.
// Text written before a sequence is painted before the sequence acts, or
// with `csi`, after it when it stays on the cursor row.
// The rule is a template argument so that it is compiled into the loop.
template <SequenceRule rule, bool csi = false>
void CollectBlock(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    const ControlInstance* record = GetRecord(control);
    if (!HasGrid(record)) return;
    const GridStamp stamp = StampOf(record);
    bool rowLeft = false;  // text on the cursor row not painted yet
    DWORD i = 0;
    while (i < count) {
        ControlInstance* current = GetRecord(control);
        if (current->SequenceLength == 0) {
            bool opened = false, left = false;
            i += TakeText(control, window, bytes + i, count - i, opened, left);
            if (!opened || !StillOurs(control, window, stamp)) return;
            rowLeft = rowLeft || left;
            continue;
        }
        if (rowLeft && !(csi && StaysOnCursorRow(current, bytes + i, count - i))) {
            rowLeft = false;
            FinishTextRow(control, window);
            if (!StillOurs(control, window, stamp)) return;
            continue;
        }
        const Step step = rule(control, window, stamp, current, bytes + i, count - i);
        i += step.used;
        if (step.next == Next::Stop) {
            if (rowLeft && StillOurs(control, window, stamp)) FinishTextRow(control, window);
            return;
        }
        if (step.next == Next::End) break;
    }
    if (rowLeft)
        FinishTextRow(control, window);
    else
        RepaintCursorRow(control, window);
}

// CollectToFinal, then `execute` once the sequence is complete: the rule of
// a sequence that ends in a final character.
template <SequenceExecutor execute>
Step CollectAndExecute(HCTL control, HWND window, const GridStamp& stamp, ControlInstance* record,
                       const FinalSet& set, const BYTE* bytes, DWORD count) {
    Collected outcome;
    const DWORD used = CollectToFinal(record, set, bytes, count, outcome);
    if (outcome == Collected::Open) return {used, Next::Stop};
    if (outcome == Collected::Complete && !execute(control, window, stamp, TakeSequence(record))) {
        return {used, Next::Stop};
    }
    return {used, Next::Go};
}
