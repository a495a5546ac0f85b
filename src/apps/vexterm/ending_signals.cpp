#include "ending_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <vexplat/loop.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <utility>

namespace vexterm {
namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};

// What the handler touches: plain data set before it is installed.
volatile std::sig_atomic_t takenSignal = 0;
int pipeRead = -1, pipeWrite = -1;
struct sigaction previous[std::size(SIGNALS)];
bool installed[std::size(SIGNALS)];

std::size_t indexOf(int number) {
    std::size_t i = 0;
    while (i + 1 < std::size(SIGNALS) && SIGNALS[i] != number) ++i;
    return i;
}

void onSignal(int number) {
    const int saved = errno;
    if (takenSignal == 0) {
        takenSignal = number;
        const char byte = 1;
        if (write(pipeWrite, &byte, 1) < 0) {
            // The pipe holds a byte already.
        }
    } else {
        // Asked again while ending: what was there before takes it (the
        // terminal display gives the terminal back, the default ends us) once
        // this handler returns.
        sigaction(number, &previous[indexOf(number)], nullptr);
        raise(number);
    }
    errno = saved;
}

}  // namespace

EndingSignals::EndingSignals(std::function<void(int)> ending) : ending_(std::move(ending)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pipeRead = fds[0];
    pipeWrite = fds[1];
    vexplat::watchDescriptor(pipeRead, [this] {
        char bytes[8];
        while (read(pipeRead, bytes, sizeof bytes) > 0) {
        }
        if (const int number = takenSignal; number != 0 && ending_) {
            ending_(number);
            ending_ = nullptr;
        }
    });
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
        sigaction(SIGNALS[i], nullptr, &previous[i]);
        if (previous[i].sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        for (int other : SIGNALS) sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESTART;
        sigaction(SIGNALS[i], &action, nullptr);
        installed[i] = true;
    }
}

EndingSignals::~EndingSignals() {
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
        if (installed[i]) sigaction(SIGNALS[i], &previous[i], nullptr);
        installed[i] = false;
    }
    if (pipeRead < 0) return;
    vexplat::unwatchDescriptor(pipeRead);
    close(pipeRead);
    close(pipeWrite);
    pipeRead = pipeWrite = -1;
}

int EndingSignals::taken() { return takenSignal; }

void EndingSignals::endAsTaken() {
    const int number = takenSignal;
    if (number == 0) return;
    signal(number, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, number);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(number);
}

}  // namespace vexterm
