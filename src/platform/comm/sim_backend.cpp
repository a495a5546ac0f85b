// The "sim" target: an in-process far end that program or test code drives
// through the sim functions of vexplat/comm.h.
#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "comm/backend.h"
#include "comm/sim_far_end.h"
#include "vexplat/kernel.h"

namespace vexplat::comm {
namespace {

std::map<int, SimFarEnd>& farEnds() {
    static std::map<int, SimFarEnd> ends;
    return ends;
}

constexpr unsigned UART_BASE_RATE = 921600;
constexpr std::size_t UART_FIFO = 4096;

unsigned linesOf(const SimFarEnd& far) {
    return (far.cts ? LINE_CTS : 0u) | (far.dsr ? LINE_DSR : 0u) | (far.cd ? LINE_CD : 0u) |
           (far.ring ? LINE_RING : 0u);
}

class SimBackend final : public Backend {
public:
    SimBackend(int number, PortSide& side) : far_(farEnds()[number]), side_(side) {
        far_.received.clear();
        far_.held.clear();
        far_.sending.clear();
    }
    // Closing waits for the FIFO to empty, as a kernel's close of a device
    // waits for its output to drain; a flush before it drops the rest.
    ~SimBackend() override { takeFifo(far_.sending.size()); }

    Capabilities capabilities() const override {
        return {.inProcess = true, .inBandXonXoff = true, .pollsLines = false};
    }
    // A UART clocked for 921600 bits/s at divisor 1: a rate no divisor comes
    // within 2 % of is refused, as a real one refuses it.
    bool configure(const DCB& dcb, unsigned rate) override {
        if (rate == 0 || rate > UART_BASE_RATE + UART_BASE_RATE / 50) return false;
        const unsigned divisor = (UART_BASE_RATE + rate / 2) / rate;
        const unsigned made = UART_BASE_RATE / divisor;
        const unsigned off = made > rate ? made - rate : rate - made;
        if (off * 50 > rate) return false;
        clockOut();
        rate_ = rate;
        frameBits_ = frameBits(dcb);
        startedAt_ = GetTickCount();
        sentSinceStart_ = 0;
        return true;
    }

    // Hands over what the far end sent, as far as input flow control lets it.
    Pull receive(std::size_t) override {
        clockOut();
        while (!far_.held.empty()) {
            const bool flow = side_.inputFlowControl();
            if (flow && side_.receiveRoom() == 0) break;
            std::uint8_t chunk[4096];
            std::size_t count = std::min(far_.held.size(), sizeof chunk);
            if (flow) count = std::min(count, side_.receiveRoom());
            for (std::size_t i = 0; i < count; ++i) {
                chunk[i] = far_.held.front();
                far_.held.pop_front();
            }
            side_.receive(chunk, count);
        }
        return Pull::Drained;
    }

    ssize_t write(const std::uint8_t* bytes, std::size_t count) override {
        if (far_.hold) {
            errno = EAGAIN;
            return -1;
        }
        if (far_.paced) {
            clockOut();
            count = std::min(count, UART_FIFO - far_.sending.size());
            if (count == 0) {
                errno = EAGAIN;
                return -1;
            }
            if (far_.sending.empty()) {
                startedAt_ = GetTickCount();
                sentSinceStart_ = 0;
            }
            far_.sending.insert(far_.sending.end(), bytes, bytes + count);
            return static_cast<ssize_t>(count);
        }
        far_.received.append(reinterpret_cast<const char*>(bytes), count);
        return static_cast<ssize_t>(count);
    }
    std::size_t unsent() override {
        clockOut();
        return far_.sending.size();
    }

    std::optional<unsigned> inputLines() override { return linesOf(far_); }
    void setOutputLines(const OutputLines& lines) override {
        far_.seen.dtr = lines.dtr;
        far_.seen.rts = lines.rtsShown;
        far_.seen.brk = lines.breakHeld;
    }
    bool sendFlowChar(char flow) override {
        far_.received.push_back(flow);
        return true;
    }
    void purge(bool input, bool output) override {
        if (input) far_.held.clear();
        if (output) far_.sending.clear();
    }

private:
    static unsigned frameBits(const DCB& dcb) {
        return 1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0) +
               (dcb.StopBits == ONESTOPBIT ? 1 : 2);
    }
    // The FIFO's bytes that the line has sent since it was last looked at.
    void clockOut() {
        if (far_.sending.empty() || rate_ == 0) return;
        const std::uint64_t bits = std::uint64_t{GetTickCount() - startedAt_} * rate_ / 1000;
        const std::uint64_t due = bits / frameBits_ - sentSinceStart_;
        const std::size_t sent =
            static_cast<std::size_t>(std::min<std::uint64_t>(due, far_.sending.size()));
        sentSinceStart_ += sent;
        takeFifo(sent);
    }
    void takeFifo(std::size_t count) {
        far_.received.append(far_.sending.begin(), far_.sending.begin() + count);
        far_.sending.erase(far_.sending.begin(), far_.sending.begin() + count);
    }

    unsigned rate_ = 0;
    unsigned frameBits_ = 10;
    // Since the FIFO last began to send: when, and how many bytes left it.
    DWORD startedAt_ = 0;
    std::uint64_t sentSinceStart_ = 0;
    SimFarEnd& far_;  // std::map keeps it in place
    PortSide& side_;
};

// The side of COMn when it is open on the sim target.
PortSide* openSim(int port) {
    const OpenPort open = openPortNumbered(port);
    return open.backend && dynamic_cast<SimBackend*>(open.backend) ? open.side : nullptr;
}

}  // namespace

std::unique_ptr<Backend> openSimBackend(const OpenRequest& request, std::int16_t& failure) {
    failure = 0;
    return std::make_unique<SimBackend>(request.number, request.side);
}

SimFarEnd& simFarEnd(int port) { return farEnds()[port]; }

void resetSimFarEnd(int port) { farEnds()[port] = SimFarEnd{}; }

void simSend(int port, const std::string& bytes) {
    PortSide* open = openSim(port);
    if (!open) return;  // a closed port hears nothing
    auto& held = simFarEnd(port).held;
    held.insert(held.end(), bytes.begin(), bytes.end());
    open->service();
}

std::string simReceive(int port) {
    if (PortSide* open = openSim(port)) open->service();
    return std::exchange(simFarEnd(port).received, {});
}

void simSetLine(int port, SimLine line, bool on) {
    SimFarEnd& far = simFarEnd(port);
    switch (line) {
        case SimLine::Cts:
            far.cts = on;
            break;
        case SimLine::Dsr:
            far.dsr = on;
            break;
        case SimLine::Cd:
            far.cd = on;
            break;
        case SimLine::Ring:
            far.ring = on;
            break;
    }
    if (PortSide* open = openSim(port)) {
        open->setInputLines(linesOf(far));
        open->service();
    }
}

SimLines simLines(int port) { return simFarEnd(port).seen; }

void simInjectError(int port, SimError error) {
    PortSide* open = openSim(port);
    if (!open) return;
    switch (error) {
        case SimError::Frame:
            open->addErrors(CE_FRAME);
            break;
        case SimError::Parity:
            // With parity checking off the line detects no parity errors.
            if (open->settings().fParity) open->addErrors(CE_RXPARITY);
            break;
        case SimError::Overrun:
            open->addErrors(CE_OVERRUN);
            break;
        case SimError::Break:
            open->addErrors(CE_BREAK);
            break;
        case SimError::ReceiveOverflow:
            open->addErrors(CE_RXOVER);
            break;
    }
    open->service();
}

void simPace(int port, bool paced) { simFarEnd(port).paced = paced; }

void simHold(int port, bool hold) {
    simFarEnd(port).hold = hold;
    if (PortSide* open = openSim(port)) open->service();
}

}  // namespace vexplat::comm
