// The terminal the program runs in, taken over for the text display: raw
// input, the alternate screen, no line wrap, the cursor hidden until the
// caret needs it.
//
// Whatever way the program leaves, the terminal is given back as it was
// found: on close, at exit, on an uncaught exception, and on the signals
// that end a program (the modes are restored, then the signal goes on to
// what was there before). A stop (SIGTSTP) gives the terminal back while
// stopped; continuing takes it again and asks for a full redraw. Window
// size changes and continues reach the loop through a pipe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexplat::display {

class TerminalSession {
public:
    // -1: /dev/tty. Null, with the reason, when that is not a terminal.
    static std::unique_ptr<TerminalSession> open(int fd, std::string& error);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    int fd() const { return fd_; }
    // Readable when a resize or a continue is to be taken.
    int signalDescriptor() const;
    struct Signals {
        bool resized = false;
        bool resumed = false;
    };
    Signals takeSignals();

    // Columns and rows (80 x 24 when the terminal does not say).
    void size(int& columns, int& rows) const;
    void write(std::string_view bytes);

private:
    explicit TerminalSession(int fd, bool owned) : fd_(fd), owned_(owned) {}
    int fd_;
    bool owned_;
};

}  // namespace vexplat::display
