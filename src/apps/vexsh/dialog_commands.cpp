/*
 * Puts the dialog, popup and help side of the platform under a script's control. A script can set
 * the reported screen, choose where windows appear and queue an answer before a command opens a
 * modal dialog. The platform library holds the queued answers and the recorded dialogs and help
 * requests, so the handlers keep no state of their own. The reporting commands take those records
 * and print them as quoted text for later expectation lines to match. Handlers are reached through
 * the command table returned at the end.
 */
#include "dialog_commands.h"

#include <vexplat/display.h>
#include <vexplat/help.h>
#include <vexplat/testing.h>

#include <cstdio>
#include <string>

#include "format.h"
#include "interpreter.h"

namespace vexsh {
namespace {

void display(Interpreter&, const Arguments& args) {
    const std::string size = args.word(0, "a screen size WxH");
    int width = 0, height = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "640x350" converts two fields and passes, while
    // "640x350z" converts three and is refused. Zero, negative and above-32767 sizes are refused
    // as well.
    if (std::sscanf(size.c_str(), "%dx%d%c", &width, &height, &extra) != 2 || width <= 0 ||
        height <= 0 || width > 32767 || height > 32767)
        throw ScriptError("'" + size + "' is no screen size WxH");
    const auto colours = static_cast<int>(args.number(1, "a colour count", 2, 32767));
    vexplat::overrideScreen(width, height, colours);
}

// Where windows are shown from now on: dialogs and help pages then wait for
// the user there.
void view(Interpreter&, const Arguments& args) {
    const std::size_t which = args.choice(0, {"headless", "desktop", "terminal"});
    // Headless needs no display, so it closes the current one and returns before the code that can
    // report a failure.
    if (which == 0) {
        vexplat::closeDisplay();
        return;
    }
    std::string error;
    const auto kind = which == 1 ? vexplat::DisplayKind::Desktop : vexplat::DisplayKind::Terminal;
    if (!vexplat::useDisplay(kind, {}, &error)) throw ScriptError("cannot show windows: " + error);
}

void popup(Interpreter& vexsh, const Arguments& args) {
    vexlink::Control& control = vexsh.control(args.word(0, "a control name"));
    const std::string property = args.word(1, "a property name");
    bool shown = false;
    try {
        shown = control.popup(property);
    } catch (const vexlink::Error& error) {
        // Rethrown as a ScriptError carrying only the library's text; the interpreter adds the
        // file and line when it reports it.
        throw ScriptError(error.what());
    }
    vexsh.print(shown ? "popup shown" : "popup 0");
}

std::string place(int x, int y, int width, int height) {
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
           std::to_string(height);
}

void dialogs(Interpreter& vexsh, const Arguments&) {
    // Taking the records also starts the next listing afresh, so a second call prints only dialogs
    // shown in between.
    for (const vexplat::RecordedDialog& dialog : vexplat::takeDialogs()) {
        vexsh.print("dialog " + quote(dialog.caption) + " " +
                    place(dialog.x, dialog.y, dialog.width, dialog.height));
        for (const vexplat::RecordedDialogItem& item : dialog.items) {
            std::string line = "item " + std::to_string(item.id) + " " + item.kind + " " +
                               place(item.x, item.y, item.width, item.height) + " " +
                               quote(item.text);
            if (item.hidden) line += " hidden";
            if (item.disabled) line += " disabled";
            // Only owner-drawn items carry a picture field; a negative picture number prints as
            // none, so 0 still counts as a picture.
            if (item.kind == "ownerdraw")
                line +=
                    item.picture < 0 ? " picture=none" : " picture=" + std::to_string(item.picture);
            vexsh.print(line);
        }
    }
}

void answer(Interpreter&, const Arguments& args) {
    vexplat::DialogAnswer answer;
    // The token kind decides the meaning: a number such as 2 is a button id, while a word must be
    // enter or esc. Negative ids down to the signed 16-bit limit are accepted.
    if (args[0].kind == Token::Kind::Number) {
        answer.kind = vexplat::AnswerKind::Button;
        answer.button = static_cast<int>(args.number(0, "a button id", INT16_MIN, INT16_MAX));
    } else {
        answer.kind = args.choice(0, {"enter", "esc"}) == 0 ? vexplat::AnswerKind::Enter
                                                            : vexplat::AnswerKind::Escape;
    }
    vexplat::queueDialogAnswer(answer);
}

void helps(Interpreter& vexsh, const Arguments&) {
    for (const vexplat::RecordedHelp& help : vexplat::takeHelpRequests()) {
        char command[8];
        // Pads to four digits, so 1 prints as 0x0001. The buffer holds seven characters and the
        // terminator, and snprintf cuts anything longer.
        std::snprintf(command, sizeof command, "0x%04X", help.command);
        // A zero letter prints as a dash, which keeps the number of fields on the line constant.
        const std::string letter = help.letter ? std::string(1, help.letter) : std::string("-");
        vexsh.print("help " + quote(help.file) + " " + command + " " + letter + " " +
                    quote(help.key));
    }
}

// clang-format off
constexpr CommandRow DIALOG_COMMANDS[] = {
    // name      usage          help                                                  arguments handler
    {"display",  "WxH COLOURS", "the screen the platform reports (1024x768 16)",      2,  2,   display},
    {"popup",    "NAME PROP",   "press \"...\" on a property: popup 0 or popup shown", 2,  2,   popup},
    {"dialogs",  "",            "the modal dialogs shown since the last dialogs",     0,  0,   dialogs},
    {"answer",   "enter|esc|ID", "how the user ends the next dialog or message box",  1,  1,   answer},
    {"helps",    "",            "the help requests since the last helps",             0,  0,   helps},
    {"view",     "headless|desktop|terminal", "where windows are shown from now on",   1,  1,   view},
};
// clang-format on

}  // namespace

std::span<const CommandRow> dialogCommandTable() { return DIALOG_COMMANDS; }

}  // namespace vexsh
