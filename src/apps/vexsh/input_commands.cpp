/*
 * Turns script commands into window messages for a named control, and deletes files for capture
 * scripts. Each input handler looks up the control, checks its arguments and then sends messages
 * built from them, so a bad argument sends nothing. No key or button state is kept between
 * commands; a drag is written as separate down, move and up commands.
 */
#include "input_commands.h"

#include <vexplat/user.h>

#include <cstdint>
#include <cstdio>

#include "interpreter.h"

namespace vexsh {
namespace {

void character(Interpreter& vexsh, const Arguments& args) {
    vexlink::Control& control = vexsh.control(args.word(0, "a control name"));
    if (args[1].kind != Token::Kind::String) throw ScriptError("the characters are a string");
    // The cast to an unsigned byte prevents sign extension where char is signed: byte 0xE9 is sent
    // as 233, not as a negative value. An empty string sends nothing.
    for (const char c : args[1].text) control.send(WM_CHAR, static_cast<std::uint8_t>(c), 0);
}

void key(Interpreter& vexsh, const Arguments& args) {
    vexlink::Control& control = vexsh.control(args.word(0, "a control name"));
    const auto code = args.number(1, "a virtual-key code", 0, 0xFF);
    // The final 1 is the repeat count in the low word of a key message: one press.
    control.send(WM_KEYDOWN, static_cast<std::uint16_t>(code), 1);
}

void mouse(Interpreter& vexsh, const Arguments& args) {
    vexlink::Control& control = vexsh.control(args.word(0, "a control name"));
    const std::size_t action = args.choice(1, {"down", "move", "up"});
    const auto x = args.number(2, "x", INT16_MIN, INT16_MAX);
    const auto y = args.number(3, "y", INT16_MIN, INT16_MAX);
    bool shift = false;
    if (args.size() > 4) shift = args.choice(4, {"shift"}) == 0;
    // Indexed by the action chosen above, so this order must match down, move, up.
    constexpr UINT MESSAGES[] = {WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP};
    // The button is held from down to up; the state of Shift goes with each.
    WPARAM keys = action == 2 ? 0 : MK_LBUTTON;
    if (shift) keys |= MK_SHIFT;
    // Packs x into the low word and y into the high word as 16-bit two's complement. For x = -1
    // and y = 2 the result is 0x0002FFFF, so points left of or above the client area keep their
    // sign.
    const auto point = MAKELONG(static_cast<WORD>(static_cast<std::int16_t>(x)),
                                static_cast<WORD>(static_cast<std::int16_t>(y)));
    control.send(static_cast<std::uint16_t>(MESSAGES[action]), static_cast<std::uint16_t>(keys),
                 static_cast<std::int32_t>(point));
}

// Scripts that capture start from a file that is not there.
void removeFile(Interpreter&, const Arguments& args) { std::remove(args.path(0).c_str()); }

// clang-format off
constexpr CommandRow INPUT_COMMANDS[] = {
    // name     usage                             help                                         arguments handler
    {"char",    "NAME STRING",                    "one WM_CHAR per byte of the string",        2,  2,   character},
    {"key",     "NAME VK",                        "WM_KEYDOWN with that virtual-key code",     2,  2,   key},
    {"mouse",   "NAME down|move|up X Y [shift]",  "left-button message at client pixel X, Y",  4,  5,   mouse},
    {"rm",      "FILE",                           "delete a file, if it is there",             1,  1,   removeFile},
};
// clang-format on

}  // namespace

std::span<const CommandRow> inputCommandTable() { return INPUT_COMMANDS; }

}  // namespace vexsh
