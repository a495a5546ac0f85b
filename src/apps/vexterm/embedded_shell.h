// The embedded default: the user's shell on the far end of a pseudo-terminal,
// so that vexterm is a serial console to this machine without any cable.
//
// The driver keeps the master; the shell gets the slave as its controlling
// terminal. vexterm keeps a descriptor of the slave too, for the window size
// and because the driver puts a pty into raw mode whenever it applies line
// settings: KeepLineModes puts the shell's own modes back afterwards.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <string>

namespace vexterm {

class EmbeddedShell {
public:
    EmbeddedShell() = default;
    ~EmbeddedShell();
    EmbeddedShell(const EmbeddedShell&) = delete;
    EmbeddedShell& operator=(const EmbeddedShell&) = delete;

    // Opens the slave at `path` (before the port opens, so the driver sees a
    // far end that is there).
    bool attach(const std::string& path, std::string& error);
    // Cooked modes as a fresh terminal has them, and the shell started with
    // TERM=`term`: $SHELL, else /bin/sh, as a session leader. A `terminfo`
    // directory goes first in its TERMINFO_DIRS.
    bool start(const std::string& term, const std::string& terminfo, int columns, int rows,
               std::string& error);
    void resize(int columns, int rows);
    // The shell's exit status once it has ended (and been reaped).
    std::optional<int> exited();
    bool running() const { return child_ > 0; }
    int slave() const { return slave_; }

private:
    std::string path_;
    int slave_ = -1;
    pid_t child_ = -1;
};

// The directory of vexterm's own terminfo entries, beside the program
// (../share/terminfo, in the build tree and where it is installed); empty
// when they are not there.
std::string ownTerminfoDirectory();

// Holds the slave's modes across something that makes the driver set them.
class KeepLineModes {
public:
    explicit KeepLineModes(const EmbeddedShell* shell);
    ~KeepLineModes();
    KeepLineModes(const KeepLineModes&) = delete;
    KeepLineModes& operator=(const KeepLineModes&) = delete;

private:
    int fd_ = -1;
    termios saved_{};
};

}  // namespace vexterm
