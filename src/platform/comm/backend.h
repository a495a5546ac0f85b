// A port target behind the comm driver. The driver keeps what every port
// shares (queues, error flags, the event word, notification, timers); a
// back-end moves bytes and line states to and from one kind of target. The
// back-end is chosen once, when the port opens, from the table in
// backend.cpp (target text -> factory).
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm/serial_line.h"
#include "vexplat/comm.h"

namespace vexplat::comm {

constexpr unsigned MODEM_INPUTS = LINE_CTS | LINE_DSR | LINE_CD;

// What a back-end may ask of the port it serves.
class PortSide {
public:
    // Received data, through the port's input handling (XON/XOFF, events, queue).
    virtual void receive(const std::uint8_t* bytes, std::size_t count) = 0;
    virtual void addErrors(WORD flags) = 0;
    // The input lines now (LINE_CTS, LINE_DSR, LINE_CD, LINE_RING).
    virtual void setInputLines(unsigned lines) = 0;
    virtual const DCB& settings() const = 0;
    // The rate the target says its line runs at, when it tells (an RFC 2217
    // server answers with the rate it set, which may not be the one asked).
    virtual void setLineRate(unsigned rate) = 0;
    virtual std::size_t receiveRoom() const = 0;
    virtual bool inputFlowControl() const = 0;
    // Moves data both ways now and posts what the port owes.
    virtual void service() = 0;

protected:
    ~PortSide() = default;
};

struct Capabilities {
    // No descriptor: the driver itself holds output while CTS or DSR is low
    // (when the DCB asks) and sends XOFF or drops RTS as the receive queue fills.
    bool inProcess = false;
    // The driver obeys XON/XOFF found in the received data (nothing below does).
    bool inBandXonXoff = false;
    // The input lines change without telling: the driver polls inputLines().
    bool pollsLines = false;
    // The descriptor is a tty read through its line discipline: a read
    // shorter than asked emptied it, and the kernel's buffer work wakes the
    // loop when more has come, so the driver reads no further until then.
    bool tty = false;
};

// The output lines as the port holds them.
struct OutputLines {
    bool dtr = true;
    bool rts = true;       // as set by the program
    bool rtsShown = true;  // as the far end sees it (dropped by input flow control)
    bool rtsFlow = false;  // RTS follows the receive queue (fRtsflow)
    bool breakHeld = false;
};

enum class Pull {
    More,     // took bytes and the target may hold more
    Drained,  // the target holds nothing more now
    HungUp,   // the target has gone
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual Capabilities capabilities() const = 0;
    // The descriptor the loop watches, or -1.
    virtual int descriptor() const { return -1; }

    // Carries a DCB (already checked) and its rate to the target; false when
    // the target refuses it, with its previous settings kept.
    virtual bool configure(const DCB& dcb, unsigned rate) = 0;
    // Hands the port what the target holds, up to `room` bytes read from it.
    virtual Pull receive(std::size_t room) = 0;
    // Takes up to `count` bytes for the far end: how many it took, or -1 with
    // errno (EAGAIN: nothing fits now; anything else: the target has gone).
    virtual ssize_t write(const std::uint8_t* bytes, std::size_t count) = 0;
    // Sends what the back-end holds of its own (protocol bytes, a partly sent
    // unit), as far as the target takes it now.
    virtual void flush() {}
    // Whether some of that still waits (the driver then watches for room).
    virtual bool holdsOutput() const { return false; }
    // Bytes the target has taken for the far end and not yet put on the line
    // (a device's kernel queue), which a purge of the output would drop.
    virtual std::size_t unsent() { return 0; }
    // Errors the target reports apart from the data (overrun counters).
    virtual void checkLine() {}

    // The input lines, or nothing when the target has none (then they show
    // as on while the target is there).
    virtual std::optional<unsigned> inputLines() { return std::nullopt; }
    virtual void setOutputLines(const OutputLines& lines) { (void)lines; }
    virtual void setBreak(bool on) { (void)on; }
    // Sends an XON or XOFF the driver's input flow control decided on; false
    // when the target does not carry it.
    virtual bool sendFlowChar(char flow) {
        (void)flow;
        return false;
    }
    // Drops what the target still holds for the port (input) or for the far
    // end (output).
    virtual void purge(bool input, bool output) {
        (void)input;
        (void)output;
    }
    // Whether the target has gone (a hung-up line, a closed connection).
    virtual bool hungUp();
};

struct OpenRequest {
    int number = 0;      // n of COMn
    std::string target;  // as resolved
    PortSide& side;
};

// The back-end for a resolved target, open; null with `failure` set to an
// IE_ code when it cannot be opened.
std::unique_ptr<Backend> openBackend(const OpenRequest& request, std::int16_t& failure);

// --- for the back-ends ---

std::unique_ptr<Backend> openDeviceBackend(const OpenRequest& request, std::int16_t& failure);
std::unique_ptr<Backend> openPtyBackend(const OpenRequest& request, std::int16_t& failure);
std::unique_ptr<Backend> openLoopBackend(const OpenRequest& request, std::int16_t& failure);
std::unique_ptr<Backend> openSimBackend(const OpenRequest& request, std::int16_t& failure);
std::unique_ptr<Backend> openTcpBackend(const OpenRequest& request, std::int16_t& failure);
std::unique_ptr<Backend> openRfc2217Backend(const OpenRequest& request, std::int16_t& failure);

// The termios shape of a DCB. `wholeLine` for a real device; on a pty the
// termios input side is what the far end receives, so flow characters or
// marks there would change its data and only the line shape is set.
LineSettings lineSettingsOf(const DCB& dcb, unsigned rate, bool wholeLine);

// Whether poll reports `fd` hung up (or in error).
bool descriptorHungUp(int fd);

// How far readDescriptor goes: until a read finds nothing (Empty), or, on a
// tty (Capabilities::tty), until a read shorter than asked (Short). A tty
// hands over at most its line discipline's buffer (about 4 KiB) per read,
// but a tty read that finds that buffer empty first waits for the port's
// buffer work to finish, a sleep whenever a writer keeps it busy; after a
// short read the loop's edge-triggered watch says when more has come. A
// short read ending a line reads on while the tty counts more (canonical
// mode hands over a line per read).
enum class ReadUntil { Empty, Short };

// Reads a non-blocking descriptor into `deliver(bytes, count)` until the
// kernel has nothing more as `until` tells it (Drained) or `room` bytes have
// come (More).
template <typename Deliver>
Pull readDescriptor(int fd, std::size_t room, Deliver&& deliver,
                    ReadUntil until = ReadUntil::Empty) {
    std::uint8_t buffer[16384];
    while (room > 0) {
        const std::size_t asked = room < sizeof buffer ? room : sizeof buffer;
        const ssize_t got = ::read(fd, buffer, asked);
        if (got > 0) {
            deliver(buffer, static_cast<std::size_t>(got));
            room -= static_cast<std::size_t>(got);
            // In canonical mode (a far program on a pty's master may set it)
            // a read hands over one line, and more lines may wait behind it.
            int waiting = 0;
            if (until == ReadUntil::Short && static_cast<std::size_t>(got) < asked &&
                (buffer[got - 1] != '\n' || ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0)) {
                return Pull::Drained;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return Pull::Drained;
        return Pull::HungUp;  // 0 (hang-up) or EIO
    }
    return Pull::More;
}

// The port open as COMn, if any (for code that drives a far end).
struct OpenPort {
    PortSide* side = nullptr;
    Backend* backend = nullptr;
};
OpenPort openPortNumbered(int number);

}  // namespace vexplat::comm
