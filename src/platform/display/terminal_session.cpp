#include "display/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace vexplat::display {
namespace {

// Everything the signal handlers touch is plain data set before they are installed.
// The terminal's title is saved and given back (where it keeps a stack of
// titles); the mouse is reported while a button is held (SGR form), the
// wheel included, so Shift with a drag still selects in the terminal itself.
constexpr char ENTER_MODES[] =
    "\x1b[22;0t\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[?1002h\x1b[?1006h\x1b[0m\x1b[H\x1b[2J";
constexpr char LEAVE_MODES[] =
    "\x1b[0m\x1b[?1006l\x1b[?1002l\x1b[?25h\x1b[?7h\x1b[?1049l\x1b[23;0t";
constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
                                  SIGSEGV, SIGBUS,  SIGFPE, SIGILL,  SIGPIPE};

int terminalFd = -1;
termios foundModes{};
termios rawModes{};
pid_t ownerPid = 0;
std::atomic<bool> taken{false};
int pipeRead = -1, pipeWrite = -1;
struct sigaction previous[NSIG];
std::terminate_handler previousTerminate = nullptr;
bool exitHookInstalled = false;

void writeAll(const char* bytes, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t n = ::write(terminalFd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd out{terminalFd, POLLOUT, 0};
                poll(&out, 1, 100);
                continue;
            }
            return;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Async-signal-safe: write and tcsetattr only. A forked child never restores
// what its parent still holds.
void giveBack() noexcept {
    if (terminalFd < 0 || getpid() != ownerPid || !taken.exchange(false)) return;
    writeAll(LEAVE_MODES, sizeof LEAVE_MODES - 1);
    tcsetattr(terminalFd, TCSADRAIN, &foundModes);
}

void take() noexcept {
    tcsetattr(terminalFd, TCSADRAIN, &rawModes);
    writeAll(ENTER_MODES, sizeof ENTER_MODES - 1);
    taken = true;
}

void notifyLoop(char what) noexcept {
    const int saved = errno;
    if (pipeWrite >= 0 && ::write(pipeWrite, &what, 1) < 0) {
        // A full pipe already holds a request of each kind.
    }
    errno = saved;
}

void onEndingSignal(int number) {
    const int saved = errno;
    giveBack();
    // What was there before takes the signal: the default ends the program
    // once this handler returns and the signal is unblocked.
    sigaction(number, &previous[number], nullptr);
    raise(number);
    errno = saved;
}

void onStop(int) {
    const int saved = errno;
    giveBack();
    signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    // Continued.
    struct sigaction again {};
    again.sa_handler = onStop;
    sigemptyset(&again.sa_mask);
    sigaction(SIGTSTP, &again, nullptr);
    errno = saved;
}

void onContinue(int) {
    if (!taken && terminalFd >= 0 && getpid() == ownerPid) take();
    notifyLoop('C');
}

void onResize(int) { notifyLoop('W'); }

void onTerminate() {
    giveBack();
    if (previousTerminate != nullptr) previousTerminate();
    std::abort();
}

bool installed[NSIG];

// Only where the signal would end (or stop) the program: a program that
// handles or ignores a signal itself keeps it.
void install(int number, void (*handler)(int), bool onlyOverDefault) {
    sigaction(number, nullptr, &previous[number]);
    if (onlyOverDefault && previous[number].sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
    installed[number] = true;
}

void uninstall(int number) {
    if (installed[number]) sigaction(number, &previous[number], nullptr);
    installed[number] = false;
}

constexpr int OTHER_SIGNALS[] = {SIGTSTP, SIGCONT, SIGWINCH};

}  // namespace

std::unique_ptr<TerminalSession> TerminalSession::open(int fd, std::string& error) {
    if (terminalFd >= 0) {
        error = "the terminal is already in use as the display";
        return nullptr;
    }
    bool owned = false;
    if (fd < 0) {
        fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        owned = fd >= 0;
    }
    if (fd < 0 || !isatty(fd)) {
        error = "no terminal to show the display in";
        if (owned) ::close(fd);
        return nullptr;
    }
    termios modes{};
    if (tcgetattr(fd, &modes) != 0) {
        error = std::string("cannot read the terminal's modes: ") + std::strerror(errno);
        if (owned) ::close(fd);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        if (owned) ::close(fd);
        return nullptr;
    }
    pipeRead = fds[0];
    pipeWrite = fds[1];
    foundModes = modes;
    rawModes = modes;
    cfmakeraw(&rawModes);
    rawModes.c_cc[VMIN] = 1;
    rawModes.c_cc[VTIME] = 0;
    terminalFd = fd;
    ownerPid = getpid();

    for (int number : ENDING_SIGNALS) install(number, onEndingSignal, true);
    install(SIGTSTP, onStop, true);
    install(SIGCONT, onContinue, false);
    install(SIGWINCH, onResize, false);
    previousTerminate = std::set_terminate(onTerminate);
    if (!exitHookInstalled) {
        std::atexit(giveBack);
        exitHookInstalled = true;
    }
    take();
    return std::unique_ptr<TerminalSession>(new TerminalSession(fd, owned));
}

TerminalSession::~TerminalSession() {
    giveBack();
    for (int number : ENDING_SIGNALS) uninstall(number);
    for (int number : OTHER_SIGNALS) uninstall(number);
    std::set_terminate(previousTerminate);
    ::close(pipeRead);
    ::close(pipeWrite);
    pipeRead = pipeWrite = -1;
    if (owned_) ::close(fd_);
    terminalFd = -1;
}

int TerminalSession::signalDescriptor() const { return pipeRead; }

TerminalSession::Signals TerminalSession::takeSignals() {
    Signals signals;
    char what[64];
    ssize_t n;
    while ((n = ::read(pipeRead, what, sizeof what)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (what[i] == 'W') signals.resized = true;
            if (what[i] == 'C') signals.resumed = true;
        }
    }
    return signals;
}

void TerminalSession::size(int& columns, int& rows) const {
    winsize size{};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        columns = size.ws_col;
        rows = size.ws_row;
        return;
    }
    columns = 80;
    rows = 24;
}

void TerminalSession::write(std::string_view bytes) { writeAll(bytes.data(), bytes.size()); }

}  // namespace vexplat::display
