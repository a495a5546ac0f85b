/*
 * Lets a script inspect what a control shows, as character cells and as a drawn window. The text
 * commands fetch the control's record from the host, copy its dimensions and buffer pointers into
 * a small view, and print rows from that. The window commands skip the record and ask the window
 * system or the platform about the control's window. The view borrows the control's memory, so it
 * is built afresh for each command and dropped before the next can change the buffers.
 */
#include "screen_commands.h"

#include <vexplat/display.h>
#include <vexplat/host.h>
#include <vexplat/kernel.h>
#include <vexplat/testing.h>
#include <vexplat/user.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "format.h"
#include "interpreter.h"

namespace vexsh {
namespace {

// Where the control keeps its grid in the record the host allocates: the
// record's layout is part of the host interface, so it is read here by
// offset rather than through the control's own headers.
constexpr std::size_t OFFSET_COLUMNS = 0x061;
constexpr std::size_t OFFSET_ROWS = 0x063;
// This and the next three offsets hold far pointers to separately allocated blocks, not the cells
// themselves.
constexpr std::size_t OFFSET_SCREEN_TEXT = 0x08b;
constexpr std::size_t OFFSET_SCREEN_ATTRIBUTES = 0x08f;
constexpr std::size_t OFFSET_SCROLL_BACK_TEXT = 0x0af;
constexpr std::size_t OFFSET_SCROLL_BACK_ATTRIBUTES = 0x0b3;
constexpr std::size_t OFFSET_SCROLL_ROWS = 0x0b7;

// A borrowed view of the cell buffers, one byte per cell, with text and attributes in parallel
// blocks. Row 0 is the top of the screen; negative rows count back into the scroll-back, -1 being
// the newest.
struct Grid {
    int columns = 0;
    int rows = 0;
    int scrollRows = 0;
    const std::uint8_t* text = nullptr;  // null: no grid
    const std::uint8_t* attributes = nullptr;
    const std::uint8_t* scrollText = nullptr;
    const std::uint8_t* scrollAttributes = nullptr;

    // With 80 columns and 50 scroll-back rows, row -1 starts at (50 - 1) * 80 = 3920 and row -50
    // at 0. The row is not checked here, so callers must stay within the grid and have tested the
    // block for null.
    const std::uint8_t* rowText(int row) const {
        return row >= 0 ? text + static_cast<std::size_t>(row) * columns
                        : scrollText + static_cast<std::size_t>(scrollRows + row) * columns;
    }
    const std::uint8_t* rowAttributes(int row) const {
        return row >= 0 ? attributes + static_cast<std::size_t>(row) * columns
                        : scrollAttributes + static_cast<std::size_t>(scrollRows + row) * columns;
    }
};

// Copies the bytes because fields sit at odd offsets such as 0x061, where reading through a typed
// pointer would be misaligned.
template <typename T>
T field(const std::uint8_t* record, std::size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// A zero far pointer means the block is not allocated and gives null, without being dereferenced.
const std::uint8_t* block(const std::uint8_t* record, std::size_t offset) {
    const auto handle = field<FARPTR>(record, offset);
    return handle != 0 ? static_cast<const std::uint8_t*>(FarDeref(handle)) : nullptr;
}

Grid gridOf(vexlink::Control& control) {
    // The slot constant is divided by four to turn it into an index into the host's function
    // table.
    const auto getInstance =
        reinterpret_cast<HostGetInstanceFn>(HostFunctionTable()[SLOT_GET_INSTANCE / 4]);
    const auto* record = static_cast<const std::uint8_t*>(getInstance(control.handle()));
    Grid grid;
    if (record == nullptr) return grid;
    grid.columns = field<std::int16_t>(record, OFFSET_COLUMNS);
    grid.rows = field<std::int16_t>(record, OFFSET_ROWS);
    grid.scrollRows = field<std::int16_t>(record, OFFSET_SCROLL_ROWS);
    grid.text = block(record, OFFSET_SCREEN_TEXT);
    grid.attributes = block(record, OFFSET_SCREEN_ATTRIBUTES);
    grid.scrollText = block(record, OFFSET_SCROLL_BACK_TEXT);
    grid.scrollAttributes = block(record, OFFSET_SCROLL_BACK_ATTRIBUTES);
    // Text and attributes count only as a pair: if the attributes are missing, the text is dropped
    // too, so callers need to test just the text pointer.
    if (grid.attributes == nullptr) grid.text = nullptr;
    if (grid.scrollAttributes == nullptr) grid.scrollText = nullptr;
    return grid;
}

// Only spaces are trimmed, so other blank-looking bytes stay visible in the output. A row of
// spaces gives an empty string. The length is passed on because rows have no terminator.
std::string trimmedRow(const Grid& grid, int row) {
    const std::uint8_t* text = grid.rowText(row);
    std::size_t length = static_cast<std::size_t>(grid.columns);
    while (length > 0 && text[length - 1] == ' ') --length;
    return std::string(reinterpret_cast<const char*>(text), length);
}

void screen(Interpreter& vexsh, const Arguments& args) {
    const Grid grid = gridOf(vexsh.control(args.word(0, "a control name")));
    // A control without a grid prints nothing and is no error, unlike in attrs.
    if (grid.text == nullptr) return;
    for (int row = 0; row < grid.rows; ++row) vexsh.print(quote(trimmedRow(grid, row)));
}

void scrollback(Interpreter& vexsh, const Arguments& args) {
    const Grid grid = gridOf(vexsh.control(args.word(0, "a control name")));
    if (grid.scrollText == nullptr) return;
    // Starts at the most negative row, the oldest: three rows are printed as -3, -2, -1.
    for (int row = -grid.scrollRows; row < 0; ++row) vexsh.print(quote(trimmedRow(grid, row)));
}

void attrs(Interpreter& vexsh, const Arguments& args) {
    const Grid grid = gridOf(vexsh.control(args.word(0, "a control name")));
    const auto row = static_cast<int>(args.number(1, "a buffer row", INT16_MIN, INT16_MAX));
    if (grid.text == nullptr) throw ScriptError("the control has no grid");
    // Without a scroll-back block the lower limit becomes 0, so a negative row is refused before a
    // null pointer is used.
    if (row < -(grid.scrollText ? grid.scrollRows : 0) || row >= grid.rows) {
        throw ScriptError("row " + std::to_string(row) + " is not in the grid");
    }
    const std::uint8_t* attributes = grid.rowAttributes(row);
    std::string line;
    // Each pass takes the longest run of equal attributes: 07 07 1f prints as "07*2 1f*1". The run
    // has at least one cell, so the loop always advances.
    for (int column = 0; column < grid.columns;) {
        int end = column;
        while (end < grid.columns && attributes[end] == attributes[column]) ++end;
        char run[32];
        std::snprintf(run, sizeof run, "%s%02x*%d", line.empty() ? "" : " ", attributes[column],
                      end - column);
        line += run;
        column = end;
    }
    vexsh.print(line);
}

// Formats a scroll bar as MIN..MAX@POS, for example 0..24@3.
std::string bar(HWND window, int which) {
    const vexplat::ScrollBarState state = vexplat::scrollBarState(window, which);
    return std::to_string(state.minPos) + ".." + std::to_string(state.maxPos) + "@" +
           std::to_string(state.pos);
}

void window(Interpreter& vexsh, const Arguments& args) {
    const HWND handle = vexsh.control(args.word(0, "a control name")).window();
    RECT rect;
    GetWindowRect(handle, &rect);
    // Right and bottom lie just outside a window rectangle, so the differences are the full width
    // and height, borders included.
    vexsh.print(std::to_string(rect.right - rect.left) + "x" +
                std::to_string(rect.bottom - rect.top) +
                " visible=" + std::to_string(IsWindowVisible(handle) ? 1 : 0) +
                " vbar=" + bar(handle, SB_VERT) + " hbar=" + bar(handle, SB_HORZ));
}

void pixel(Interpreter& vexsh, const Arguments& args) {
    const HWND handle = vexsh.control(args.word(0, "a control name")).window();
    const auto x = static_cast<int>(args.number(1, "x", INT16_MIN, INT16_MAX));
    const auto y = static_cast<int>(args.number(2, "y", INT16_MIN, INT16_MAX));
    const std::int64_t colour = vexplat::clientPixel(handle, x, y);
    // A negative result means there is no pixel to report, so it must be caught before the cast to
    // unsigned.
    if (colour < 0)
        throw ScriptError("pixel " + std::to_string(x) + "," + std::to_string(y) +
                          " is outside the client area or not drawn");
    // Exactly room for the hash sign, six digits and the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(colour));
    vexsh.print(text);
}

void shot(Interpreter& vexsh, const Arguments& args) {
    const HWND handle = vexsh.control(args.word(0, "a control name")).window();
    const std::string path = args.path(1);
    // The platform reports failure only as false, so the message can name the path but not the
    // cause.
    if (!vexplat::writePng(handle, path)) throw ScriptError("cannot write '" + path + "'");
}

// clang-format off
constexpr CommandRow SCREEN_COMMANDS[] = {
    // name        usage              help                                                arguments handler
    {"screen",     "NAME",            "the screen rows, trailing spaces removed",         1,  1,   screen},
    {"scrollback", "NAME",            "the scroll-back rows, oldest first",               1,  1,   scrollback},
    {"attrs",      "NAME ROW",        "attribute runs of a buffer row as HH*COUNT",       2,  2,   attrs},
    {"window",     "NAME",            "size, visibility and scroll bars of the window",   1,  1,   window},
    {"pixel",      "NAME X Y",        "colour of a client pixel as #rrggbb",              3,  3,   pixel},
    {"shot",       "NAME FILE",       "write the window's picture as PNG",                2,  2,   shot},
};
// clang-format on

}  // namespace

std::span<const CommandRow> screenCommandTable() { return SCREEN_COMMANDS; }

}  // namespace vexsh
