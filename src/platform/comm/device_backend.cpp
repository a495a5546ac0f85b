// A serial device through termios: the kernel does the flow control, errors
// and breaks come marked in the data (PARMRK), the modem lines are polled.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "comm/backend.h"
#include "comm/parity_marks.h"
#include "comm/uucp_lock.h"

namespace vexplat::comm {
namespace {

class DeviceBackend final : public Backend {
public:
    DeviceBackend(int fd, PortSide& side, std::unique_ptr<UucpLock> lock)
        : fd_(fd), side_(side), lock_(std::move(lock)) {
        modemLines_ = readModemLines(fd_).has_value();
        pseudoTerminal_ = isPseudoTerminal(fd_);
        counts_ = readErrorCounts(fd_);
    }
    ~DeviceBackend() override { close(fd_); }

    Capabilities capabilities() const override {
        return {.inProcess = false, .inBandXonXoff = false, .pollsLines = modemLines_, .tty = true};
    }
    int descriptor() const override { return fd_; }

    bool configure(const DCB& dcb, unsigned rate) override {
        LineSettings line = lineSettingsOf(dcb, rate, true);
        // Nothing reaches a pty's tty side marked (no breaks, parity or
        // framing errors), while PARMRK would send all its input through the
        // line discipline's per-byte path at a quarter of the raw rate.
        if (pseudoTerminal_) line.markErrors = false;
        if (!applyLineSettings(fd_, line)) return false;
        marked_ = line.markErrors;
        kernelRts_ = line.rtsCts;
        return true;
    }

    Pull receive(std::size_t room) override {
        return readDescriptor(
            fd_, room,
            [this](const std::uint8_t* bytes, std::size_t count) {
                if (marked_) {
                    deliverMarked(bytes, count);
                } else {
                    side_.receive(bytes, count);
                }
            },
            ReadUntil::Short);
    }

    ssize_t write(const std::uint8_t* bytes, std::size_t count) override {
        return ::write(fd_, bytes, count);
    }

    void checkLine() override {
        if (!counts_) return;
        const auto now = readErrorCounts(fd_);
        if (!now) return;
        if (now->overrun != counts_->overrun || now->bufferOverrun != counts_->bufferOverrun) {
            side_.addErrors(CE_OVERRUN);
        }
        counts_ = now;
    }

    std::optional<unsigned> inputLines() override {
        if (!modemLines_) return std::nullopt;
        return readModemLines(fd_);
    }
    void setOutputLines(const OutputLines& lines) override {
        setModemLine(fd_, LINE_DTR, lines.dtr);
        // Under CRTSCTS the kernel drives RTS by its input buffer.
        if (!kernelRts_) setModemLine(fd_, LINE_RTS, lines.rts);
    }
    void setBreak(bool on) override { vexplat::comm::setBreak(fd_, on); }
    std::size_t unsent() override {
        // A pty's writes are the far end's input at once.
        int queued = 0;
        if (pseudoTerminal_ || ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
        return static_cast<std::size_t>(queued);
    }
    void purge(bool input, bool output) override {
        // On a pty, what was written is the far end's input already, which
        // TCOFLUSH would take back; a device's kernel still has it to send.
        discardKernelQueues(fd_, input, output && !pseudoTerminal_);
    }

private:
    // A marked byte is a parity error when parity is checked, otherwise a
    // framing error; it is kept, or replaced by PeChar for a parity error.
    void deliverMarked(const std::uint8_t* bytes, std::size_t count) {
        std::uint8_t run[4096];
        std::size_t runLength = 0;
        auto flush = [&] {
            side_.receive(run, runLength);
            runLength = 0;
        };
        const DCB& dcb = side_.settings();
        parser_.feed(bytes, count, [&](Received kind, std::uint8_t byte) {
            if (kind == Received::Data) {
                run[runLength++] = byte;
                if (runLength == sizeof run) flush();
                return;
            }
            flush();
            if (kind == Received::Break) {
                side_.addErrors(CE_BREAK);
                return;
            }
            const bool parity = dcb.fParity && dcb.Parity != NOPARITY;
            side_.addErrors(parity ? CE_RXPARITY : CE_FRAME);
            const std::uint8_t kept =
                parity && dcb.fPeChar ? static_cast<std::uint8_t>(dcb.PeChar) : byte;
            side_.receive(&kept, 1);
        });
        flush();
    }

    int fd_;
    PortSide& side_;
    bool modemLines_ = false;  // the device answers TIOCMGET
    bool pseudoTerminal_ = false;
    std::optional<ErrorCounts> counts_;
    bool marked_ = false;
    bool kernelRts_ = false;  // CRTSCTS is on
    ParityMarkParser parser_;
    std::unique_ptr<UucpLock> lock_;  // released after the descriptor closes
};

}  // namespace

// A device opened for us alone: a UUCP lock file keeps off programs that
// lock that way (minicom and friends), flock keeps out other programs (and
// root, which TIOCEXCL does not stop), TIOCEXCL keeps out programs that do
// not lock at all.
std::unique_ptr<Backend> openDeviceBackend(const OpenRequest& request, std::int16_t& failure) {
    auto lock = std::make_unique<UucpLock>();
    if (lock->acquire(request.target) == UucpLock::Result::HeldByOther) {
        failure = IE_OPEN;
        return nullptr;
    }
    const int fd = open(request.target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure = errno == EBUSY ? IE_OPEN : IE_HARDWARE;
        return nullptr;
    }
    failure = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failure = errno == EWOULDBLOCK ? IE_OPEN : IE_HARDWARE;
    } else if (!readLineSettings(fd)) {
        failure = IE_HARDWARE;
    }
    if (failure) {
        close(fd);
        return nullptr;
    }
    setExclusive(fd);
    auto backend = std::make_unique<DeviceBackend>(fd, request.side, std::move(lock));
    backend->purge(true, true);
    return backend;
}

}  // namespace vexplat::comm
