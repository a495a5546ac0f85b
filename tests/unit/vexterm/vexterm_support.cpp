#include "vexterm_support.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "comm/serial_line.h"

namespace vexterm_test {

FarEnd::FarEnd() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0)
        return;
    device_ = name;
    // Bytes pass unchanged both ways, as on a serial line.
    termios modes{};
    const int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave >= 0 && tcgetattr(slave, &modes) == 0) {
        cfmakeraw(&modes);
        // A mark the port's own settings clear: waitOpened() waits for them,
        // not for any open of the device (vexterm reads a device's settings
        // before its port opens, and the open throws away what came before).
        modes.c_iflag |= IMAXBEL;
        tcsetattr(slave, TCSANOW, &modes);
    }
    if (slave >= 0) close(slave);
}

FarEnd::~FarEnd() { hangUp(); }

void FarEnd::hangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

void FarEnd::send(const std::string& bytes) const {
    std::size_t done = 0;
    while (master_ >= 0 && done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

termios FarEnd::modes() const {
    termios modes{};
    tcgetattr(master_, &modes);
    return modes;
}

unsigned FarEnd::rate() const {
    const int tty = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (tty < 0) return 0;
    const auto line = vexplat::comm::readLineSettings(tty);
    close(tty);
    return line ? line->rate : 0;
}

bool FarEnd::waitOpened(int ms) const {
    return waitFor(
        [&] {
            // Opened, and set by the port: bytes sent before that would meet
            // the open's purge or the line discipline's echo and editing.
            pollfd ready{master_, 0, 0};
            termios mode{};
            return master_ >= 0 && poll(&ready, 1, 0) == 0 && tcgetattr(master_, &mode) == 0 &&
                   (mode.c_lflag & (ICANON | ECHO)) == 0 && (mode.c_iflag & IMAXBEL) == 0;
        },
        ms);
}

std::string FarEnd::receiveUntil(const std::string& expected, int ms) {
    waitFor(
        [&] {
            pollfd ready{master_, POLLIN, 0};
            while (master_ >= 0 && poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
                char buffer[4096];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n <= 0) break;
                received_.append(buffer, static_cast<std::size_t>(n));
            }
            return received_.find(expected) != std::string::npos;
        },
        ms);
    return received_;
}

}  // namespace vexterm_test
