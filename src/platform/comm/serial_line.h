// Line settings and modem lines of a tty descriptor, in plain terms the
// driver can use without any termios header.
#pragma once

#include <cstdint>
#include <optional>

namespace vexplat::comm {

enum class Parity { None, Odd, Even, Mark, Space };

struct LineSettings {
    unsigned rate = 9600;
    int dataBits = 8;
    Parity parity = Parity::None;
    int stopBits = 1;
    bool rtsCts = false;
    bool xonOutput = false;  // obey XON/XOFF from the far end
    bool xonInput = false;   // send XON/XOFF as the kernel queue fills
    char xonChar = 0x11;
    char xoffChar = 0x13;
    bool checkParity = false;  // INPCK
    bool markErrors = false;   // PARMRK: errors and breaks come marked in the data
    // As read back: the raw parity bits. A pty keeps these and the rate and
    // stop bits, but always clears PARENB and forces 8 data bits.
    bool oddBit = false;
    bool stickBit = false;
};

// Whether `fd` is either side of a pseudo-terminal.
bool isPseudoTerminal(int fd);

enum ModemLine : unsigned {
    LINE_DTR = 1u << 0,
    LINE_RTS = 1u << 1,
    LINE_CTS = 1u << 2,
    LINE_DSR = 1u << 3,
    LINE_CD = 1u << 4,
    LINE_RING = 1u << 5,
};

struct ErrorCounts {
    std::uint32_t overrun = 0;
    std::uint32_t bufferOverrun = 0;
};

// Raw mode with the given line; false when the kernel refuses it or does not
// take the rate or character size as asked (the previous settings are put
// back then). On a pty only the rate is checked (see LineSettings).
bool applyLineSettings(int fd, const LineSettings& settings);
std::optional<LineSettings> readLineSettings(int fd);
// Only the rate (any rate), the rest of the mode left as it is; false when
// the kernel refuses it.
bool setLineRate(int fd, unsigned rate);

// Input lines as LINE_* bits, or nothing when the descriptor has no modem lines.
std::optional<unsigned> readModemLines(int fd);
bool setModemLine(int fd, unsigned line, bool on);
bool setBreak(int fd, bool on);
bool setExclusive(int fd);
void discardKernelQueues(int fd, bool input, bool output);
std::optional<ErrorCounts> readErrorCounts(int fd);

}  // namespace vexplat::comm
