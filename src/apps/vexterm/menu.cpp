#include "menu.h"

#include <cctype>

namespace vexterm {
namespace {

constexpr std::size_t MAX_ANSWER = 200;

// clang-format off
constexpr MenuEntry MENU[] = {
    // key  action                  label          help
    {'q',   Action::Quit,           "quit",        "quit"},
    {'b',   Action::Break,          nullptr,       "send a break (250 ms)"},
    {'d',   Action::ToggleDtr,      nullptr,       "turn DTR on or off"},
    {'r',   Action::ToggleRts,      nullptr,       "turn RTS on or off"},
    {'i',   Action::Information,    "info",        "show the line states and settings"},
    {'s',   Action::Settings,       "settings",    "change the settings"},
    {'w',   Action::Flow,           nullptr,       "next flow control: none, RTS/CTS, XON/XOFF"},
    {'y',   Action::Parity,         nullptr,       "next parity: n, e, o, m, s"},
    {'u',   Action::DataBits,       nullptr,       "next data bits: 8, 7, 6, 5"},
    {'j',   Action::StopBits,       nullptr,       "next stop bits: 1, 2"},
    {'e',   Action::Echo,           nullptr,       "turn local echo on or off"},
    {'t',   Action::Timestamps,     nullptr,       "timestamps: on, the next of tio's formats, off"},
    {'o',   Action::Hex,            nullptr,       "show received bytes as hex codes, or as text again"},
    {'c',   Action::Capture,        nullptr,       "start or stop capture"},
    {'x',   Action::Clear,          nullptr,       "clear the screen"},
    {'p',   Action::Protocol,       nullptr,       "choose the file transfer protocol"},
    {'f',   Action::SendFile,       "send",        "send a file"},
    {'g',   Action::Receive,        "receive",     "receive files"},
    {'a',   Action::Abort,          "abort",       "abort the transfer"},
    {'k',   Action::SendCommandKey, nullptr,       "send {key} itself (or press it twice)"},
    {'?',   Action::Help,           "all keys",    "this help (h too)"},
    {'h',   Action::Help,           nullptr,       nullptr},
    {0x11,  Action::Quit,           nullptr,       nullptr},  // Ctrl-Q
    {0x1B,  Action::Leave,          "back",        "leave the menu"},
};
// clang-format on

std::string withKey(std::string text, const std::string& keyName) {
    if (auto at = text.find("{key}"); at != std::string::npos) text.replace(at, 5, keyName);
    return text;
}

std::string keyText(char key) { return key == 0x1B ? "Esc" : std::string(1, key); }

}  // namespace

std::optional<Action> actionFor(char key) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
    for (const MenuEntry& entry : MENU)
        if (entry.key == lower) return entry.action;
    return std::nullopt;
}

std::string menuLine(const std::string& keyName) {
    std::string text = " " + keyName + ":";
    for (const MenuEntry& entry : MENU)
        if (entry.label) text += " " + keyText(entry.key) + " " + withKey(entry.label, keyName);
    return text;
}

std::size_t menuHelpLines() {
    std::size_t lines = 0;
    for (const MenuEntry& entry : MENU) lines += entry.help != nullptr;
    return lines;
}

std::string menuHelp(const std::string& keyName) {
    std::string text;
    for (const MenuEntry& entry : MENU) {
        if (!entry.help) continue;
        const std::string key = keyText(entry.key);
        text += "  " + key + std::string(key.size() < 5 ? 5 - key.size() : 1, ' ') +
                withKey(entry.help, keyName) + "\n";
    }
    return text;
}

const char* promptLabel(Prompt prompt) {
    switch (prompt) {
        case Prompt::Settings:
            return " Settings: ";
        case Prompt::Capture:
            return " Capture to: ";
        case Prompt::SendFile:
            return " Send file: ";
        case Prompt::ReceiveInto:
            return " Receive into directory: ";
        case Prompt::ReceiveAs:
            return " Receive as file: ";
    }
    return " ";
}

LineEditor::Result LineEditor::key(char c) {
    if (c == 0x1B) return Result::Cancelled;
    if (c == '\b' || c == 0x7F) {
        if (!text.empty()) text.pop_back();
    } else if (c == 0x15) {  // Ctrl-U
        text.clear();
    } else if (c == '\r' || c == '\n') {
        return Result::Done;
    } else if (static_cast<unsigned char>(c) >= 0x20 && text.size() < MAX_ANSWER) {
        text += c;
    }
    return Result::Editing;
}

}  // namespace vexterm
