// The command key's menu as a table of keys and actions, and the one-line
// editor of the menu's questions (settings, file names).
#pragma once

#include <optional>
#include <string>

namespace vexterm {

enum class Action {
    Quit,
    Break,
    ToggleDtr,
    ToggleRts,
    Information,
    Settings,
    Flow,
    Parity,
    DataBits,
    StopBits,
    Echo,
    Timestamps,
    Hex,
    Capture,
    Clear,
    Protocol,
    SendFile,
    Receive,
    Abort,
    SendCommandKey,
    Help,
    Leave,
};

struct MenuEntry {
    char key;  // lower case; the upper-case letter does the same
    Action action;
    const char* label;  // on the status line's menu (nullptr: only in the help)
    const char* help;   // in the help box and --help; "{key}" is the command key's name
};

// The action of a key pressed after the command key; nullopt for none.
std::optional<Action> actionFor(char key);
// The menu on the status line, the keys used most and ? for the rest:
// " Ctrl-A: q quit i info ... ? all keys Esc back", within 80 columns.
std::string menuLine(const std::string& keyName);
// One line per entry, "  q    quit", for the help box and --help.
std::string menuHelp(const std::string& keyName = "the command key");
std::size_t menuHelpLines();

// The menu's questions, asked on the status line.
enum class Prompt { Settings, Capture, SendFile, ReceiveInto, ReceiveAs };
const char* promptLabel(Prompt prompt);

// The answer being typed: Backspace, Ctrl-U, Enter, Esc as in a shell.
struct LineEditor {
    enum class Result { Editing, Done, Cancelled };
    std::string text;
    Result key(char c);
};

}  // namespace vexterm
