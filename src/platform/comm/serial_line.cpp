// Kept apart because the termios2 ioctls (TCGETS2/TCSETS2 with BOTHER, the
// only way to set any rate) need <asm/termbits.h>, whose struct termios clashes
// with the C library's <termios.h>: no other file of the driver may see them.
#include "comm/serial_line.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <asm/termios.h>
#include <linux/serial.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace vexplat::comm {
namespace {

tcflag_t sizeFlag(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

int dataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

int control(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// UARTs may report the rate their divisor really gives.
bool closeEnough(unsigned taken, unsigned asked) {
    const unsigned difference = taken > asked ? taken - asked : asked - taken;
    return difference * 50 <= asked;
}

}  // namespace

bool isPseudoTerminal(int fd) {
    unsigned number = 0;
    if (control(fd, TIOCGPTN, &number) == 0) return true;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    const unsigned deviceMajor = major(info.st_rdev);
    return deviceMajor >= 136 && deviceMajor <= 143;
}

bool applyLineSettings(int fd, const LineSettings& settings) {
    if (settings.dataBits < 5 || settings.dataBits > 8 || settings.rate == 0) return false;
    termios2 previous{};
    if (control(fd, TCGETS2, &previous) < 0) return false;

    termios2 wanted{};
    if (settings.markErrors) wanted.c_iflag |= PARMRK;
    if (settings.checkParity) wanted.c_iflag |= INPCK;
    if (settings.xonOutput) wanted.c_iflag |= IXON;
    if (settings.xonInput) wanted.c_iflag |= IXOFF;
    wanted.c_oflag = 0;
    wanted.c_lflag = 0;
    wanted.c_cflag = CREAD | CLOCAL | BOTHER | sizeFlag(settings.dataBits);
    if (settings.stopBits == 2) wanted.c_cflag |= CSTOPB;
    switch (settings.parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            wanted.c_cflag |= PARENB | PARODD;
            break;
        case Parity::Even:
            wanted.c_cflag |= PARENB;
            break;
        case Parity::Mark:
            wanted.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case Parity::Space:
            wanted.c_cflag |= PARENB | CMSPAR;
            break;
    }
    if (settings.rtsCts) wanted.c_cflag |= CRTSCTS;
    wanted.c_cflag |= BOTHER << IBSHIFT;
    wanted.c_ispeed = settings.rate;
    wanted.c_ospeed = settings.rate;
    wanted.c_line = previous.c_line;
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;
    wanted.c_cc[VSTART] = static_cast<cc_t>(settings.xonChar);
    wanted.c_cc[VSTOP] = static_cast<cc_t>(settings.xoffChar);

    if (control(fd, TCSETS2, &wanted) < 0) return false;
    termios2 taken{};
    if (control(fd, TCGETS2, &taken) < 0 || !closeEnough(taken.c_ospeed, settings.rate) ||
        (!isPseudoTerminal(fd) && (taken.c_cflag & CSIZE) != (wanted.c_cflag & CSIZE))) {
        control(fd, TCSETS2, &previous);
        return false;
    }
    return true;
}

bool setLineRate(int fd, unsigned rate) {
    termios2 mode{};
    if (rate == 0 || control(fd, TCGETS2, &mode) < 0) return false;
    mode.c_cflag &= ~(CBAUD | CBAUD << IBSHIFT);
    mode.c_cflag |= BOTHER | BOTHER << IBSHIFT;
    mode.c_ispeed = rate;
    mode.c_ospeed = rate;
    return control(fd, TCSETS2, &mode) == 0 && control(fd, TCGETS2, &mode) == 0 &&
           closeEnough(mode.c_ospeed, rate);
}

std::optional<LineSettings> readLineSettings(int fd) {
    termios2 current{};
    if (control(fd, TCGETS2, &current) < 0) return std::nullopt;
    LineSettings settings;
    settings.rate = current.c_ospeed;
    settings.dataBits = dataBitsOf(current.c_cflag);
    settings.stopBits = (current.c_cflag & CSTOPB) ? 2 : 1;
    if (!(current.c_cflag & PARENB)) {
        settings.parity = Parity::None;
    } else if (current.c_cflag & CMSPAR) {
        settings.parity = (current.c_cflag & PARODD) ? Parity::Mark : Parity::Space;
    } else {
        settings.parity = (current.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    }
    settings.oddBit = (current.c_cflag & PARODD) != 0;
    settings.stickBit = (current.c_cflag & CMSPAR) != 0;
    settings.rtsCts = (current.c_cflag & CRTSCTS) != 0;
    settings.xonOutput = (current.c_iflag & IXON) != 0;
    settings.xonInput = (current.c_iflag & IXOFF) != 0;
    settings.xonChar = static_cast<char>(current.c_cc[VSTART]);
    settings.xoffChar = static_cast<char>(current.c_cc[VSTOP]);
    settings.checkParity = (current.c_iflag & INPCK) != 0;
    settings.markErrors = (current.c_iflag & PARMRK) != 0;
    return settings;
}

std::optional<unsigned> readModemLines(int fd) {
    int bits = 0;
    if (control(fd, TIOCMGET, &bits) < 0) return std::nullopt;
    unsigned lines = 0;
    if (bits & TIOCM_DTR) lines |= LINE_DTR;
    if (bits & TIOCM_RTS) lines |= LINE_RTS;
    if (bits & TIOCM_CTS) lines |= LINE_CTS;
    if (bits & TIOCM_DSR) lines |= LINE_DSR;
    if (bits & TIOCM_CD) lines |= LINE_CD;
    if (bits & TIOCM_RI) lines |= LINE_RING;
    return lines;
}

bool setModemLine(int fd, unsigned line, bool on) {
    int bits = 0;
    if (line & LINE_DTR) bits |= TIOCM_DTR;
    if (line & LINE_RTS) bits |= TIOCM_RTS;
    return control(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool setBreak(int fd, bool on) { return control(fd, on ? TIOCSBRK : TIOCCBRK, nullptr) == 0; }

bool setExclusive(int fd) { return control(fd, TIOCEXCL, nullptr) == 0; }

void discardKernelQueues(int fd, bool input, bool output) {
    if (!input && !output) return;
    const long which = input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH);
    ioctl(fd, TCFLSH, which);
}

std::optional<ErrorCounts> readErrorCounts(int fd) {
    serial_icounter_struct counts{};
    if (control(fd, TIOCGICOUNT, &counts) < 0) return std::nullopt;
    return ErrorCounts{static_cast<std::uint32_t>(counts.overrun),
                       static_cast<std::uint32_t>(counts.buf_overrun)};
}

}  // namespace vexplat::comm
