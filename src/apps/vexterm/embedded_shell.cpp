#include "embedded_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace vexterm {
namespace {

// What a new terminal starts with. The control sends BS for the backspace
// key, so that is the erase character.
void setCookedModes(int fd) {
    termios modes{};
    if (tcgetattr(fd, &modes) != 0) return;
    modes.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | IUTF8;
    modes.c_oflag = OPOST | ONLCR;
    modes.c_cflag = (modes.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | HUPCL;
    modes.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    modes.c_cc[VINTR] = 0x03;
    modes.c_cc[VQUIT] = 0x1C;
    modes.c_cc[VERASE] = 0x08;
    modes.c_cc[VKILL] = 0x15;
    modes.c_cc[VEOF] = 0x04;
    modes.c_cc[VSTART] = 0x11;
    modes.c_cc[VSTOP] = 0x13;
    modes.c_cc[VSUSP] = 0x1A;
    modes.c_cc[VWERASE] = 0x17;
    modes.c_cc[VLNEXT] = 0x16;
    modes.c_cc[VREPRINT] = 0x12;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &modes);
}

std::vector<std::string> shellEnvironment(const std::string& term, const std::string& terminfo) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text = *entry;
        // The size and the terminal are the pty's now, not those vexterm runs in.
        if (text.starts_with("TERM=") || text.starts_with("COLUMNS=") ||
            text.starts_with("LINES=") || text.starts_with("COLORTERM=") ||
            text.starts_with("TMUX=") || text.starts_with("TMUX_PANE="))
            continue;
        if (!terminfo.empty() && text.starts_with("TERMINFO_DIRS=")) continue;
        out.emplace_back(text);
    }
    out.push_back("TERM=" + term);
    if (!terminfo.empty()) {
        // An empty entry stands for the system's own directories.
        const char* others = std::getenv("TERMINFO_DIRS");
        out.push_back("TERMINFO_DIRS=" + terminfo + ":" + (others ? others : ""));
    }
    return out;
}

}  // namespace

EmbeddedShell::~EmbeddedShell() {
    if (child_ > 0) {
        // As a terminal closing would: the session hears SIGHUP.
        kill(-child_, SIGHUP);
        kill(child_, SIGHUP);
        for (int i = 0; i < 50 && waitpid(child_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    }
    if (slave_ >= 0) close(slave_);
}

bool EmbeddedShell::attach(const std::string& path, std::string& error) {
    path_ = path;
    slave_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) error = path + ": " + std::strerror(errno);
    return slave_ >= 0;
}

std::string ownTerminfoDirectory() {
    std::error_code failure;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (failure) return {};
    const auto directory = program.parent_path().parent_path() / "share" / "terminfo";
    if (!std::filesystem::exists(directory / "v" / "vexterm-vt100", failure)) return {};
    return directory.string();
}

bool EmbeddedShell::start(const std::string& term, const std::string& terminfo, int columns,
                          int rows, std::string& error) {
    setCookedModes(slave_);
    resize(columns, rows);

    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0' || access(shell, X_OK) != 0) shell = "/bin/sh";

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Opened after setsid and without O_NOCTTY: it becomes the controlling terminal.
    posix_spawn_file_actions_addopen(&files, 0, path_.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&files, 0, 1);
    posix_spawn_file_actions_adddup2(&files, 0, 2);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> environment = shellEnvironment(term, terminfo);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string name = shell;
    char* argv[] = {name.data(), nullptr};

    const int failed = posix_spawn(&child_, shell, &files, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        child_ = -1;
        error = std::string("cannot start ") + shell + ": " + std::strerror(failed);
        return false;
    }
    return true;
}

void EmbeddedShell::resize(int columns, int rows) {
    if (slave_ < 0 || columns <= 0 || rows <= 0) return;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    winsize now{};
    if (ioctl(slave_, TIOCGWINSZ, &now) == 0 && now.ws_col == size.ws_col &&
        now.ws_row == size.ws_row)
        return;
    ioctl(slave_, TIOCSWINSZ, &size);  // the shell's foreground job hears SIGWINCH
}

std::optional<int> EmbeddedShell::exited() {
    if (child_ <= 0) return std::nullopt;
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) != child_) return std::nullopt;
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

KeepLineModes::KeepLineModes(const EmbeddedShell* shell)
    : fd_(shell && shell->slave() >= 0 ? shell->slave() : -1) {
    if (fd_ >= 0 && tcgetattr(fd_, &saved_) != 0) fd_ = -1;
}

KeepLineModes::~KeepLineModes() {
    if (fd_ < 0) return;
    // The new line shape stays; the modes the shell chose come back.
    termios now{};
    if (tcgetattr(fd_, &now) != 0) return;
    now.c_iflag = saved_.c_iflag;
    now.c_oflag = saved_.c_oflag;
    now.c_lflag = saved_.c_lflag;
    std::memcpy(now.c_cc, saved_.c_cc, sizeof now.c_cc);
    tcsetattr(fd_, TCSANOW, &now);
}

}  // namespace vexterm
