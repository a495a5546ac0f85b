// The comm functions over the port targets.
//
// Everything runs on the UI thread. A descriptor-backed port is watched by the
// loop; its callback, and every comm call before it answers, moves what the
// kernel has into the receive queue and writes the transmit queue through, so
// a byte costs no thread hop either way. A read that found the kernel empty is
// not repeated until the loop's poll reports the descriptor readable or a tick
// has passed: the counts stay live to the tick, and the dozen comm calls of
// one OnComm handler cost one read, not a dozen. One driver timer (on a hidden
// window of our own) covers what no descriptor wakes: draining a transmit
// queue the kernel would not take, the receive time-out notification,
// modem-line polling and re-checking a line that hung up.
//
// Choices kept fixed:
// - OpenComm raises DTR and RTS; CloseComm lowers neither (no HUPCL) and drops
//   what is still queued.
// - A descriptor port with a full receive queue stops reading the descriptor,
//   so the kernel holds the bytes (and applies flow control): nothing is lost.
//   Only a zero-size receive queue drops, with CE_RXOVER. The loop and sim
//   targets drop with CE_RXOVER unless input flow control is on, in which case
//   the sender is held instead.
// - A PARMRK-marked byte is a parity error when parity is checked (fParity and
//   a parity other than none), otherwise a framing error; the byte is kept (or
//   replaced by PeChar for a parity error when fPeChar). A break is CE_BREAK
//   with EV_BREAK and gives no data byte. A parity error the sim far end
//   injects while fParity is off is not seen at all.
// - 1.5 stop bits are sent as 2 with 5 data bits and refused otherwise.
// - A line that hangs up (pty peer closed, device gone) drops CTS, DSR and CD
//   with their events, is no longer watched and is re-checked every 250 ms;
//   writes meanwhile queue nothing and set CE_RLSDTO.
// - WriteComm that cannot queue everything queues what fits, sets CE_TXFULL and
//   returns minus the count queued (-1 when nothing fit).
// - EV_CTSS, EV_DSRS and EV_RLSDS follow the state of their line at its last
//   change: set when it came on, cleared when it went off.
// - Notification: CN_RECEIVE when the queue reaches the threshold (then not
//   again until it has dropped below it), or when bytes below the threshold
//   have waited 100 ms on the loop's clock with none arriving; CN_TRANSMIT when
//   the transmit queue falls below its threshold; CN_EVENT when a masked event
//   is set. At most one WM_COMMNOTIFY per port is on its way; flags raised
//   meanwhile ride along with it. Nothing arrives for a port that has closed.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/byte_ring.h"
#include "comm/parity_marks.h"
#include "comm/port_map.h"
#include "comm/serial_line.h"
#include "comm/sim_far_end.h"
#include "vexplat/comm.h"
#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace vexplat::comm {
namespace {

enum class Kind { Device, Pty, Loop, Sim };

constexpr UINT MAX_QUEUE = 32767;
constexpr std::size_t MAX_PORTS = 128;
constexpr DWORD RECEIVE_TIMEOUT_MS = 100;
constexpr DWORD GONE_RECHECK_MS = 250;
// How long a descriptor found empty is believed empty without the loop's word.
constexpr auto EMPTY_TRUSTED = std::chrono::milliseconds(1);
constexpr UINT TIMEOUT_TICK_MS = 20;
constexpr UINT MODEM_POLL_MS = 50;
constexpr UINT DRAIN_FAST_MS = 2;
constexpr UINT DRAIN_SLOW_MS = 50;
constexpr UINT WM_DRIVER_NOTIFY = WM_USER + 0x44;
constexpr UINT DRIVER_TIMER = 1;
constexpr const char* DRIVER_CLASS = "VexCommDriver";

constexpr unsigned MODEM_INPUTS = LINE_CTS | LINE_DSR | LINE_CD;

constexpr BYTE STATUS_CTS_HOLD = 0x01;
constexpr BYTE STATUS_DSR_HOLD = 0x02;
constexpr BYTE STATUS_XOFF_HOLD = 0x08;
constexpr BYTE STATUS_XOFF_SENT = 0x10;

struct EventArea {
    WORD word = 0;
    BYTE reserved[MODEM_STATUS_OFFSET - sizeof(WORD)] = {};
    BYTE modemStatus = 0;
    BYTE spare[4] = {};
};
static_assert(offsetof(EventArea, modemStatus) == MODEM_STATUS_OFFSET);

struct Port {
    Port(std::size_t receiveSize, std::size_t transmitSize) : rx(receiveSize), tx(transmitSize) {}

    std::int16_t id = 0;
    int number = 0;
    Kind kind = Kind::Sim;
    WORD generation = 0;

    int fd = -1;
    std::shared_ptr<PtyEndpoint> pty;  // keeps the master of a pty port open
    bool watched = false;
    bool readable = true;  // the kernel may hold input: the last read did not drain it
    std::chrono::steady_clock::time_point drainedAt{};

    ByteRing rx;
    ByteRing tx;
    std::optional<std::uint8_t> unget;
    WORD errors = 0;
    EventArea events;
    WORD eventMask = 0;

    DCB dcb{};
    bool parityChecked = false;
    bool markedInput = false;
    ParityMarkParser parser;

    bool dtr = true;
    bool rts = true;
    bool breakHeld = false;
    bool stoppedByXoff = false;  // the far end sent XOFF (software flow)
    bool sentXoff = false;
    bool inputHeld = false;  // input flow control holds the far end
    unsigned inputLines = 0;
    bool modemLines = false;  // the device answers TIOCMGET
    std::optional<ErrorCounts> counts;
    bool gone = false;
    DWORD goneCheckedAt = 0;
    bool drainProgress = true;
    bool outputWatched = false;  // the loop wakes us when a full descriptor takes output again

    HWND window = 0;
    int rxThreshold = -1;
    int txThreshold = -1;
    WORD pending = 0;
    bool posted = false;
    bool rxLatched = false;
    bool txLatched = true;
    bool rxTimeoutArmed = false;
    DWORD lastByteAt = 0;

    std::size_t inQueue() const { return rx.size() + (unget ? 1 : 0); }
    bool inputFlowControl() const { return dcb.fInX || dcb.fRtsflow || dcb.fDtrflow; }
    bool softwareFlow() const { return kind != Kind::Device; }
};

struct Driver {
    std::vector<std::unique_ptr<Port>> ports;
    std::map<int, SimFarEnd> farEnds;
    HWND window = 0;
    UINT timerPeriod = 0;
    WORD lastGeneration = 0;
};

Driver& driver() {
    static Driver instance;
    return instance;
}

const std::intptr_t DRIVER_COOKIE = reinterpret_cast<std::intptr_t>(&driver);

Port* portById(std::int16_t id) {
    auto& ports = driver().ports;
    if (id < 0 || static_cast<std::size_t>(id) >= ports.size()) return nullptr;
    return ports[id].get();
}

Port* openPortNumbered(int number) {
    for (auto& port : driver().ports) {
        if (port && port->number == number) return port.get();
    }
    return nullptr;
}

Port* openSimPort(int number) {
    Port* port = openPortNumbered(number);
    return port && port->kind == Kind::Sim ? port : nullptr;
}

void service(Port& port);
void updateTimer();
LRESULT driverWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// --- notification ---

void postPending(Port& port);

HWND driverWindow() {
    Driver& d = driver();
    if (d.window && IsWindow(d.window) && GetWindowUserData(d.window) == DRIVER_COOKIE)
        return d.window;
    WNDCLASS wc{};
    wc.lpfnWndProc = driverWindowProc;
    wc.lpszClassName = DRIVER_CLASS;
    RegisterClass(&wc);
    d.window = CreateWindow(DRIVER_CLASS, "", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, nullptr);
    d.timerPeriod = 0;
    if (d.window) SetWindowUserData(d.window, DRIVER_COOKIE);
    // Whatever was on its way to the old window went with it.
    for (auto& port : d.ports) {
        if (port) port->posted = false;
    }
    return d.window;
}

void postPending(Port& port) {
    if (port.posted || port.pending == 0 || port.window == 0) return;
    const HWND window = driverWindow();
    port.posted = window && PostMessage(window, WM_DRIVER_NOTIFY, static_cast<WPARAM>(port.id),
                                        static_cast<LPARAM>(port.generation));
}

void notify(Port& port, WORD flag) {
    if (port.window == 0) return;
    port.pending |= flag;
    postPending(port);
}

void forwardNotification(WPARAM id, LPARAM generation) {
    Port* port = portById(static_cast<std::int16_t>(id));
    if (!port || port->generation != static_cast<WORD>(generation)) return;
    port->posted = false;
    const WORD flags = std::exchange(port->pending, 0);
    if (flags == 0 || port->window == 0) return;
    SendMessage(port->window, WM_COMMNOTIFY, static_cast<WPARAM>(port->id), flags);
}

void checkThresholds(Port& port) {
    if (port.window == 0) return;
    if (port.rxThreshold >= 0) {
        const std::size_t level =
            static_cast<std::size_t>(port.rxThreshold > 0 ? port.rxThreshold : 1);
        const std::size_t waiting = port.inQueue();
        if (waiting < level) {
            port.rxLatched = false;
            if (waiting == 0) port.rxTimeoutArmed = false;
        } else {
            port.rxTimeoutArmed = false;
            if (!port.rxLatched) {
                port.rxLatched = true;
                notify(port, CN_RECEIVE);
            }
        }
    }
    if (port.txThreshold >= 0) {
        if (port.tx.size() >= static_cast<std::size_t>(port.txThreshold)) {
            port.txLatched = false;
        } else if (!port.txLatched) {
            port.txLatched = true;
            notify(port, CN_TRANSMIT);
        }
    }
}

void checkReceiveTimeout(Port& port) {
    if (!port.rxTimeoutArmed) return;
    if (port.window == 0 || port.rxThreshold < 0 || port.inQueue() == 0) {
        port.rxTimeoutArmed = false;
        return;
    }
    if (GetTickCount() - port.lastByteAt >= RECEIVE_TIMEOUT_MS) {
        port.rxTimeoutArmed = false;
        notify(port, CN_RECEIVE);
    }
}

// --- events, errors and lines ---

void addEvents(Port& port, WORD bits) {
    bits &= port.eventMask;
    if (bits == 0) return;
    port.events.word |= bits;
    notify(port, CN_EVENT);
}

void addErrors(Port& port, WORD flags) {
    port.errors |= flags;
    if (flags & (CE_FRAME | CE_OVERRUN | CE_RXPARITY)) addEvents(port, EV_ERR);
    if (flags & CE_BREAK) addEvents(port, EV_BREAK);
}

void followState(Port& port, WORD stateBit, bool on) {
    if (!(port.eventMask & stateBit)) return;
    if (on) {
        port.events.word |= stateBit;
    } else {
        port.events.word &= static_cast<WORD>(~stateBit);
    }
}

void setInputLines(Port& port, unsigned lines) {
    const unsigned changed = port.inputLines ^ lines;
    port.inputLines = lines;
    port.events.modemStatus = static_cast<BYTE>(
        ((lines & LINE_CTS) ? MS_CTS_ON : 0) | ((lines & LINE_DSR) ? MS_DSR_ON : 0) |
        ((lines & LINE_RING) ? MS_RING_ON : 0) | ((lines & LINE_CD) ? MS_RLSD_ON : 0));
    if (changed == 0) return;
    WORD events = 0;
    if (changed & LINE_CTS) {
        followState(port, EV_CTSS, lines & LINE_CTS);
        events |= EV_CTS;
    }
    if (changed & LINE_DSR) {
        followState(port, EV_DSRS, lines & LINE_DSR);
        events |= EV_DSR;
    }
    if (changed & LINE_CD) {
        followState(port, EV_RLSDS, lines & LINE_CD);
        events |= EV_RLSD;
    }
    if (changed & LINE_RING) events |= (lines & LINE_RING) ? EV_RING : EV_RINGTE;
    addEvents(port, events);
}

SimLines& simSeen(Port& port) { return driver().farEnds[port.number].seen; }

unsigned simInputLines(const SimFarEnd& far) {
    return (far.cts ? LINE_CTS : 0u) | (far.dsr ? LINE_DSR : 0u) | (far.cd ? LINE_CD : 0u) |
           (far.ring ? LINE_RING : 0u);
}

// The lines of a descriptor port with no modem lines of its own (a pty): all
// on while someone holds the far end.
unsigned presentLines(const Port& port) { return port.gone ? 0u : MODEM_INPUTS; }

void applyOutputLines(Port& port) {
    const bool rtsShown = port.rts && !(port.dcb.fRtsflow && port.inputHeld);
    switch (port.kind) {
        case Kind::Device:
            setModemLine(port.fd, LINE_DTR, port.dtr);
            if (!port.dcb.fRtsflow) setModemLine(port.fd, LINE_RTS, port.rts);
            break;
        case Kind::Pty:
            break;  // a pty has no modem lines to drive
        case Kind::Loop:
            setInputLines(port, (rtsShown ? LINE_CTS : 0u) | (port.dtr ? LINE_DSR | LINE_CD : 0u));
            break;
        case Kind::Sim: {
            SimLines& seen = simSeen(port);
            seen.dtr = port.dtr;
            seen.rts = rtsShown;
            seen.brk = port.breakHeld;
            break;
        }
    }
}

// --- receiving ---

void acceptByte(Port& port, std::uint8_t byte) {
    if (port.dcb.fNull && byte == 0) return;
    if (port.softwareFlow() && port.dcb.fOutX) {
        if (byte == static_cast<std::uint8_t>(port.dcb.XoffChar)) {
            port.stoppedByXoff = true;
            return;
        }
        if (byte == static_cast<std::uint8_t>(port.dcb.XonChar)) {
            port.stoppedByXoff = false;
            return;
        }
    }
    if (port.rx.push(&byte, 1) == 0) {
        addErrors(port, CE_RXOVER);
        return;
    }
    WORD events = EV_RXCHAR;
    if (port.dcb.fChEvt && byte == static_cast<std::uint8_t>(port.dcb.EvtChar)) events |= EV_RXFLAG;
    addEvents(port, events);
}

void acceptData(Port& port, const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return;
    port.lastByteAt = GetTickCount();
    if (port.window && port.rxThreshold >= 0) port.rxTimeoutArmed = true;
    const bool plain =
        !port.dcb.fNull && !port.dcb.fChEvt && !(port.softwareFlow() && port.dcb.fOutX);
    if (!plain) {
        for (std::size_t i = 0; i < count; ++i) acceptByte(port, bytes[i]);
        return;
    }
    const std::size_t kept = port.rx.push(bytes, count);
    if (kept > 0) addEvents(port, EV_RXCHAR);
    if (kept < count) addErrors(port, CE_RXOVER);
}

void acceptMarked(Port& port, const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t run[4096];
    std::size_t runLength = 0;
    auto flush = [&] {
        acceptData(port, run, runLength);
        runLength = 0;
    };
    port.parser.feed(bytes, count, [&](Received kind, std::uint8_t byte) {
        if (kind == Received::Data) {
            run[runLength++] = byte;
            if (runLength == sizeof run) flush();
            return;
        }
        flush();
        if (kind == Received::Break) {
            addErrors(port, CE_BREAK);
            return;
        }
        const bool parity = port.parityChecked;
        addErrors(port, parity ? CE_RXPARITY : CE_FRAME);
        const std::uint8_t kept =
            parity && port.dcb.fPeChar ? static_cast<std::uint8_t>(port.dcb.PeChar) : byte;
        acceptData(port, &kept, 1);
    });
    flush();
}

void markGone(Port& port);

void drained(Port& port) {
    port.readable = false;
    port.drainedAt = std::chrono::steady_clock::now();
}

// Reads what the kernel has, as far as the receive queue has room.
// False when the read found the line hung up.
bool pullDescriptor(Port& port) {
    if (!port.readable && std::chrono::steady_clock::now() - port.drainedAt < EMPTY_TRUSTED) {
        return true;
    }
    port.readable = true;
    std::uint8_t buffer[16384];
    for (;;) {
        std::size_t want =
            port.rx.capacity() == 0 ? sizeof buffer : std::min(port.rx.room(), sizeof buffer);
        if (want == 0) return true;
        const ssize_t got = read(port.fd, buffer, want);
        if (got > 0) {
            if (port.markedInput) {
                acceptMarked(port, buffer, static_cast<std::size_t>(got));
            } else {
                acceptData(port, buffer, static_cast<std::size_t>(got));
            }
            // A short read emptied the kernel's buffer.
            if (static_cast<std::size_t>(got) < want) {
                drained(port);
                return true;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            drained(port);
            return true;
        }
        return false;  // 0 (hang-up) or EIO
    }
}

void deliverHeld(Port& port) {
    SimFarEnd& far = driver().farEnds[port.number];
    while (!far.held.empty()) {
        if (port.rx.room() == 0 && port.inputFlowControl()) break;
        std::uint8_t chunk[4096];
        std::size_t count = std::min(far.held.size(), sizeof chunk);
        if (port.inputFlowControl()) count = std::min(count, port.rx.room());
        for (std::size_t i = 0; i < count; ++i) {
            chunk[i] = far.held.front();
            far.held.pop_front();
        }
        acceptData(port, chunk, count);
    }
}

// XOFF/XON and RTS toward an in-process far end as the receive queue fills.
void updateInputFlow(Port& port) {
    if (port.kind != Kind::Sim && port.kind != Kind::Loop) return;
    const std::size_t capacity = port.rx.capacity();
    const std::size_t xoffRoom = std::max<std::size_t>(port.dcb.XoffLim, 1);
    bool held = port.inputHeld;
    if (!port.inputFlowControl() || capacity == 0) {
        held = false;
    } else if (!held && port.rx.room() < xoffRoom) {
        held = true;
    } else if (held && port.inQueue() < std::max<std::size_t>(port.dcb.XonLim, 1)) {
        held = false;
    }
    if (held == port.inputHeld) return;
    port.inputHeld = held;
    if (port.dcb.fInX && port.kind == Kind::Sim) {
        port.sentXoff = held;
        driver().farEnds[port.number].received.push_back(held ? port.dcb.XoffChar
                                                              : port.dcb.XonChar);
    }
    if (port.dcb.fRtsflow) applyOutputLines(port);
}

void checkOverruns(Port& port) {
    if (!port.counts) return;
    const auto now = readErrorCounts(port.fd);
    if (!now) return;
    if (now->overrun != port.counts->overrun || now->bufferOverrun != port.counts->bufferOverrun) {
        addErrors(port, CE_OVERRUN);
    }
    port.counts = now;
}

// --- transmitting ---

bool mayTransmit(const Port& port) {
    if (port.breakHeld || port.stoppedByXoff || port.gone) return false;
    if (port.kind == Kind::Sim || port.kind == Kind::Loop) {
        if (port.dcb.fOutxCtsFlow && !(port.inputLines & LINE_CTS)) return false;
        if (port.dcb.fOutxDsrFlow && !(port.inputLines & LINE_DSR)) return false;
    }
    return true;
}

// A descriptor that refused output wakes the loop when it has room again, so
// the transmit queue keeps the line busy instead of waiting for the timer.
void watchOutput(Port& port, bool wanted) {
    wanted = wanted && port.watched;
    if (wanted == port.outputWatched) return;
    port.outputWatched = wanted;
    watchDescriptorOutput(port.fd, wanted);
}

void pushTransmit(Port& port) {
    if (port.tx.empty() || !mayTransmit(port)) {
        if (port.fd >= 0) watchOutput(port, false);
        return;
    }
    switch (port.kind) {
        case Kind::Device:
        case Kind::Pty: {
            bool progress = false;
            while (!port.tx.empty()) {
                const ssize_t wrote = write(port.fd, port.tx.front(), port.tx.contiguous());
                if (wrote > 0) {
                    port.tx.drop(static_cast<std::size_t>(wrote));
                    progress = true;
                    continue;
                }
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote < 0 && errno != EAGAIN) markGone(port);
                break;
            }
            port.drainProgress = progress;
            watchOutput(port, !port.tx.empty());
            break;
        }
        case Kind::Loop: {
            std::uint8_t chunk[4096];
            while (!port.tx.empty()) {
                std::size_t count = std::min(port.tx.size(), sizeof chunk);
                if (port.inputFlowControl()) count = std::min(count, port.rx.room());
                if (count == 0) break;
                port.tx.pop(chunk, count);
                acceptData(port, chunk, count);
                updateInputFlow(port);
                if (!mayTransmit(port)) break;
            }
            break;
        }
        case Kind::Sim: {
            SimFarEnd& far = driver().farEnds[port.number];
            if (far.hold) return;
            while (!port.tx.empty()) {
                far.received.append(reinterpret_cast<const char*>(port.tx.front()),
                                    port.tx.contiguous());
                port.tx.drop(port.tx.contiguous());
            }
            break;
        }
    }
    if (port.tx.empty()) addEvents(port, EV_TXEMPTY);
}

// --- the line going away and coming back ---

bool hungUp(int fd) {
    pollfd probe{fd, POLLIN, 0};
    if (poll(&probe, 1, 0) <= 0) return false;
    return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void unwatch(Port& port) {
    if (!port.watched) return;
    unwatchDescriptor(port.fd);
    port.watched = false;
    port.outputWatched = false;
}

void markGone(Port& port) {
    if (port.gone) return;
    port.gone = true;
    port.goneCheckedAt = GetTickCount();
    unwatch(port);
    setInputLines(port, 0);
}

void recheckGone(Port& port) {
    if (GetTickCount() - port.goneCheckedAt < GONE_RECHECK_MS) return;
    port.goneCheckedAt = GetTickCount();
    if (hungUp(port.fd)) return;
    port.gone = false;
    port.readable = true;
    const auto lines = port.modemLines ? readModemLines(port.fd) : std::nullopt;
    setInputLines(port, lines ? (*lines & (MODEM_INPUTS | LINE_RING)) : presentLines(port));
}

void updateWatch(Port& port) {
    if (port.fd < 0) return;
    const bool wanted = !port.gone && (port.rx.room() > 0 || port.rx.capacity() == 0);
    if (wanted == port.watched) return;
    if (!wanted) {
        unwatch(port);
        return;
    }
    port.watched = true;
    port.outputWatched = false;
    const std::int16_t id = port.id;
    const WORD generation = port.generation;
    watchDescriptor(port.fd, [id, generation] {
        Port* ready = portById(id);
        if (!ready || ready->generation != generation) return;
        ready->readable = true;
        const std::size_t before = ready->inQueue();
        service(*ready);
        if (ready->watched && ready->inQueue() == before && hungUp(ready->fd)) {
            markGone(*ready);
            updateTimer();
        }
    });
}

void service(Port& port) {
    switch (port.kind) {
        case Kind::Device:
        case Kind::Pty:
            if (port.gone) {
                recheckGone(port);
            }
            if (!port.gone) {
                if (!pullDescriptor(port)) markGone(port);
                checkOverruns(port);
                if (port.modemLines && !port.gone) {
                    if (const auto lines = readModemLines(port.fd)) {
                        setInputLines(port, *lines & (MODEM_INPUTS | LINE_RING));
                    }
                }
            }
            break;
        case Kind::Loop:
            break;
        case Kind::Sim:
            deliverHeld(port);
            break;
    }
    pushTransmit(port);
    updateInputFlow(port);
    if (port.kind == Kind::Sim) deliverHeld(port);
    checkThresholds(port);
    updateWatch(port);
    updateTimer();
}

// --- the driver timer ---

UINT wantedTimerPeriod() {
    UINT period = 0;
    auto want = [&period](UINT ms) { period = period == 0 ? ms : std::min(period, ms); };
    for (auto& port : driver().ports) {
        if (!port) continue;
        if (port->gone) want(GONE_RECHECK_MS);
        if (port->fd >= 0 && !port->tx.empty() && mayTransmit(*port)) {
            want(port->drainProgress ? DRAIN_FAST_MS : DRAIN_SLOW_MS);
        }
        if (port->rxTimeoutArmed) want(TIMEOUT_TICK_MS);
        if (port->modemLines) want(MODEM_POLL_MS);
    }
    return period;
}

void updateTimer() {
    Driver& d = driver();
    const UINT period = wantedTimerPeriod();
    if (period == d.timerPeriod && (period == 0 || (d.window && IsWindow(d.window)))) return;
    if (period == 0) {
        if (d.window) KillTimer(d.window, DRIVER_TIMER);
        d.timerPeriod = 0;
        return;
    }
    const HWND window = driverWindow();
    if (window && SetTimer(window, DRIVER_TIMER, period, nullptr)) d.timerPeriod = period;
}

void onTimer() {
    for (auto& port : driver().ports) {
        if (!port) continue;
        service(*port);
        checkReceiveTimeout(*port);
    }
    updateTimer();
}

LRESULT driverWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == DRIVER_TIMER) {
        onTimer();
        return 0;
    }
    if (message == WM_DRIVER_NOTIFY) {
        forwardNotification(wParam, lParam);
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

// --- opening ---

std::optional<int> portNumberOf(const char* name) {
    if (!name) return std::nullopt;
    if (std::strlen(name) < 4 || std::strlen(name) > 5) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return std::nullopt;
    }
    int number = 0;
    for (const char* digit = name + 3; *digit; ++digit) {
        if (*digit < '0' || *digit > '9') return std::nullopt;
        number = number * 10 + (*digit - '0');
    }
    if (name[3] == '0' || number < 1 || number > 99) return std::nullopt;
    return number;
}

// A device opened for us alone: flock keeps out other programs (and root,
// which TIOCEXCL does not stop), TIOCEXCL keeps out programs that do not lock.
std::int16_t openDevice(const std::string& path, int* fd) {
    *fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0) return errno == EBUSY ? IE_OPEN : IE_HARDWARE;
    std::int16_t failure = 0;
    if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        failure = errno == EWOULDBLOCK ? IE_OPEN : IE_HARDWARE;
    } else if (!readLineSettings(*fd)) {
        failure = IE_HARDWARE;
    }
    if (failure) {
        close(*fd);
        *fd = -1;
        return failure;
    }
    setExclusive(*fd);
    return 0;
}

DCB defaultDcb(std::int16_t id, UINT receiveSize) {
    DCB dcb{};
    dcb.Id = static_cast<BYTE>(id);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = static_cast<UINT>(receiveSize / 4);
    dcb.XoffLim = static_cast<UINT>(receiveSize / 4);
    dcb.EofChar = 0x1A;
    return dcb;
}

std::optional<unsigned> rateOf(UINT code) {
    switch (code) {
        case CBR_38400:
            return 38400;
        case CBR_57600:
            return 57600;
        case CBR_115200:
            return 115200;
        case CBR_230400:
            return 230400;
        case 110:
        case 300:
        case 600:
        case 1200:
        case 2400:
        case 4800:
        case 9600:
        case 14400:
        case 19200:
        case 38400:
        case 57600:
            return code;
        default:
            return std::nullopt;
    }
}

LineSettings lineSettingsOf(const DCB& dcb, unsigned rate, Kind kind) {
    LineSettings line;
    line.rate = rate;
    line.dataBits = dcb.ByteSize;
    static constexpr Parity PARITIES[] = {Parity::None, Parity::Odd, Parity::Even, Parity::Mark,
                                          Parity::Space};
    line.parity = PARITIES[dcb.Parity];
    line.stopBits = dcb.StopBits == ONESTOPBIT ? 1 : 2;
    line.rtsCts = dcb.fOutxCtsFlow || dcb.fRtsflow;
    line.xonChar = dcb.XonChar;
    line.xoffChar = dcb.XoffChar;
    // On a pty the termios input side is what the far end receives: flow
    // characters or marks there would change its data, so only the line shape
    // is set.
    if (kind == Kind::Device) {
        line.xonOutput = dcb.fOutX;
        line.xonInput = dcb.fInX;
        line.checkParity = dcb.fParity && dcb.Parity != NOPARITY;
        line.markErrors = true;
    }
    return line;
}

}  // namespace

// --- the sim far end ---

SimFarEnd& simFarEnd(int port) { return driver().farEnds[port]; }

void resetSimFarEnd(int port) { driver().farEnds[port] = SimFarEnd{}; }

void simSend(int port, const std::string& bytes) {
    Port* open = openSimPort(port);
    if (!open) return;  // a closed port hears nothing
    auto& held = simFarEnd(port).held;
    held.insert(held.end(), bytes.begin(), bytes.end());
    service(*open);
}

std::string simReceive(int port) {
    if (Port* open = openSimPort(port)) service(*open);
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
    if (Port* open = openSimPort(port)) {
        setInputLines(*open, simInputLines(far));
        service(*open);
    }
}

SimLines simLines(int port) { return simFarEnd(port).seen; }

void simInjectError(int port, SimError error) {
    Port* open = openSimPort(port);
    if (!open) return;
    switch (error) {
        case SimError::Frame:
            addErrors(*open, CE_FRAME);
            break;
        case SimError::Parity:
            // With parity checking off the line detects no parity errors.
            if (open->dcb.fParity) addErrors(*open, CE_RXPARITY);
            break;
        case SimError::Overrun:
            addErrors(*open, CE_OVERRUN);
            break;
        case SimError::Break:
            addErrors(*open, CE_BREAK);
            break;
        case SimError::ReceiveOverflow:
            addErrors(*open, CE_RXOVER);
            break;
    }
    service(*open);
}

void simHold(int port, bool hold) {
    simFarEnd(port).hold = hold;
    if (Port* open = openSimPort(port)) service(*open);
}

}  // namespace vexplat::comm

using namespace vexplat::comm;

extern "C" {

std::int16_t OpenComm(const char* name, UINT receiveQueueSize, UINT transmitQueueSize) {
    const auto number = portNumberOf(name);
    if (!number) return IE_BADID;
    if (receiveQueueSize > MAX_QUEUE || transmitQueueSize > MAX_QUEUE) return IE_MEMORY;
    if (openPortNumbered(*number)) return IE_OPEN;

    Driver& d = driver();
    std::size_t slot = 0;
    while (slot < d.ports.size() && d.ports[slot]) ++slot;
    if (slot >= MAX_PORTS) return IE_MEMORY;

    auto port = std::make_unique<Port>(receiveQueueSize, transmitQueueSize);
    port->id = static_cast<std::int16_t>(slot);
    port->number = *number;
    port->generation = ++d.lastGeneration;
    port->dcb = defaultDcb(port->id, receiveQueueSize);

    const std::string target = resolveTarget(*number);
    if (target == "sim") {
        port->kind = Kind::Sim;
        SimFarEnd& far = simFarEnd(*number);
        far.received.clear();
        far.held.clear();
        port->inputLines = simInputLines(far);
    } else if (target == "loop") {
        port->kind = Kind::Loop;
    } else if (isPtyTarget(target)) {
        port->kind = Kind::Pty;
        port->pty = ptyFor(*number, target);
        if (!port->pty) return IE_HARDWARE;
        port->fd = port->pty->master;
    } else {
        port->kind = Kind::Device;
        if (const std::int16_t failure = openDevice(target, &port->fd)) return failure;
        port->modemLines = readModemLines(port->fd).has_value();
        port->counts = readErrorCounts(port->fd);
    }

    if (port->fd >= 0) {
        const LineSettings line = lineSettingsOf(port->dcb, 9600, port->kind);
        applyLineSettings(port->fd, line);
        port->markedInput = line.markErrors;
        discardKernelQueues(port->fd, true, port->kind == Kind::Device);
        port->gone = hungUp(port->fd);
        port->goneCheckedAt = GetTickCount();
        const auto lines = port->modemLines ? readModemLines(port->fd) : std::nullopt;
        port->inputLines = lines ? (*lines & (MODEM_INPUTS | LINE_RING)) : presentLines(*port);
    }
    applyOutputLines(*port);
    setInputLines(*port, port->inputLines);

    if (slot == d.ports.size()) d.ports.emplace_back();
    d.ports[slot] = std::move(port);
    service(*d.ports[slot]);
    return static_cast<std::int16_t>(slot);
}

std::int16_t CloseComm(std::int16_t id) {
    Port* port = portById(id);
    if (!port) return IE_NOPEN;
    unwatch(*port);
    if (port->kind == Kind::Device) close(port->fd);
    driver().ports[id].reset();
    updateTimer();
    return 0;
}

std::int16_t SetCommState(const DCB* dcb) {
    if (!dcb) return IE_DEFAULT;
    Port* port = portById(static_cast<std::int16_t>(dcb->Id));
    if (!port) return IE_NOPEN;
    if (dcb->ByteSize < 5 || dcb->ByteSize > 8) return IE_BYTESIZE;
    const auto rate = rateOf(dcb->BaudRate);
    if (!rate) return IE_BAUDRATE;
    if (dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS) return IE_DEFAULT;
    if (dcb->StopBits == ONE5STOPBITS && dcb->ByteSize != 5) return IE_DEFAULT;

    if (port->fd >= 0) {
        const LineSettings line = lineSettingsOf(*dcb, *rate, port->kind);
        if (!applyLineSettings(port->fd, line)) return IE_BAUDRATE;
        port->markedInput = line.markErrors;
        port->readable = true;
    }
    port->dcb = *dcb;
    port->parityChecked = dcb->fParity && dcb->Parity != NOPARITY;
    if (!dcb->fOutX) port->stoppedByXoff = false;
    port->dtr = !dcb->fDtrDisable;
    port->rts = !dcb->fRtsDisable;
    applyOutputLines(*port);
    service(*port);
    return 0;
}

std::int16_t GetCommState(std::int16_t id, DCB* dcb) {
    Port* port = portById(id);
    if (!port || !dcb) return IE_NOPEN;
    *dcb = port->dcb;
    dcb->Id = static_cast<BYTE>(id);
    return 0;
}

std::int16_t ReadComm(std::int16_t id, void* buffer, std::int16_t count) {
    Port* port = portById(id);
    if (!port || !buffer || count <= 0) return 0;
    service(*port);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    if (port->unget) {
        out[got++] = *port->unget;
        port->unget.reset();
    }
    got += port->rx.pop(out + got, static_cast<std::size_t>(count) - got);
    // The read may have taken the queue below the threshold; see that before
    // the refill from the kernel hides it, or the next crossing is missed.
    checkThresholds(*port);
    service(*port);
    return static_cast<std::int16_t>(got);
}

std::int16_t WriteComm(std::int16_t id, const void* buffer, std::int16_t count) {
    Port* port = portById(id);
    if (!port) return -1;
    if (!buffer || count <= 0) return 0;
    service(*port);
    if (port->gone) {
        port->errors |= CE_RLSDTO;
        return -1;
    }
    const std::size_t queued =
        port->tx.push(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
    if (queued < static_cast<std::size_t>(count)) port->errors |= CE_TXFULL;
    service(*port);
    if (queued == static_cast<std::size_t>(count)) return count;
    return queued > 0 ? static_cast<std::int16_t>(-static_cast<int>(queued)) : -1;
}

std::int16_t UngetCommChar(std::int16_t id, char byte) {
    Port* port = portById(id);
    if (!port || port->unget) return -1;
    port->unget = static_cast<std::uint8_t>(byte);
    checkThresholds(*port);
    return 0;
}

std::int16_t GetCommError(std::int16_t id, COMSTAT* status) {
    Port* port = portById(id);
    if (!port) {
        if (status) *status = COMSTAT{};
        return 0;
    }
    service(*port);
    const WORD flags = std::exchange(port->errors, 0);
    if (status) {
        BYTE bits = 0;
        if (port->dcb.fOutxCtsFlow && !(port->inputLines & LINE_CTS)) bits |= STATUS_CTS_HOLD;
        if (port->dcb.fOutxDsrFlow && !(port->inputLines & LINE_DSR)) bits |= STATUS_DSR_HOLD;
        if (port->stoppedByXoff) bits |= STATUS_XOFF_HOLD;
        if (port->sentXoff) bits |= STATUS_XOFF_SENT;
        status->status = bits;
        status->cbInQue = static_cast<UINT>(port->inQueue());
        status->cbOutQue = static_cast<UINT>(port->tx.size());
    }
    return static_cast<std::int16_t>(flags);
}

WORD GetCommEventMask(std::int16_t id, WORD clearMask) {
    Port* port = portById(id);
    if (!port) return 0;
    service(*port);
    const WORD word = port->events.word;
    port->events.word &= static_cast<WORD>(~clearMask);
    return word;
}

WORD* SetCommEventMask(std::int16_t id, WORD mask) {
    Port* port = portById(id);
    if (!port) return nullptr;
    port->eventMask = mask;
    service(*port);
    return &port->events.word;
}

BOOL EnableCommNotification(std::int16_t id, HWND window, std::int16_t receiveThreshold,
                            std::int16_t transmitThreshold) {
    Port* port = portById(id);
    if (!port) return FALSE16;
    port->window = window;
    port->pending = 0;
    if (window == 0) {
        port->rxThreshold = port->txThreshold = -1;
        port->rxTimeoutArmed = false;
        updateTimer();
        return TRUE16;
    }
    port->rxThreshold = receiveThreshold < 0 ? -1 : receiveThreshold;
    port->txThreshold = transmitThreshold < 0 ? -1 : transmitThreshold;
    port->rxLatched = false;
    port->txLatched =
        port->txThreshold >= 0 && port->tx.size() < static_cast<std::size_t>(port->txThreshold);
    port->rxTimeoutArmed = port->rxThreshold >= 0 && port->inQueue() > 0;
    port->lastByteAt = GetTickCount();
    service(*port);
    return TRUE16;
}

LONG EscapeCommFunction(std::int16_t id, std::int16_t function) {
    Port* port = portById(id);
    if (!port) return IE_NOPEN;
    switch (function) {
        case SETDTR:
            port->dtr = true;
            break;
        case CLRDTR:
            port->dtr = false;
            break;
        case SETRTS:
            port->rts = true;
            break;
        case CLRRTS:
            port->rts = false;
            break;
        case SETXOFF:
            port->stoppedByXoff = true;
            break;
        case SETXON:
            port->stoppedByXoff = false;
            break;
        case RESETDEV:
            break;
        default:
            return -1;
    }
    applyOutputLines(*port);
    service(*port);
    return 0;
}

std::int16_t FlushComm(std::int16_t id, std::int16_t queue) {
    Port* port = portById(id);
    if (!port) return IE_NOPEN;
    if (queue == 0) {
        port->tx.clear();
        if (port->fd >= 0) discardKernelQueues(port->fd, false, true);
    } else if (queue == 1) {
        port->rx.clear();
        port->unget.reset();
        if (port->fd >= 0) discardKernelQueues(port->fd, true, false);
        if (port->kind == Kind::Sim) simFarEnd(port->number).held.clear();
    } else {
        return -1;
    }
    checkThresholds(*port);
    updateWatch(*port);
    updateTimer();
    return 0;
}

std::int16_t SetCommBreak(std::int16_t id) {
    Port* port = portById(id);
    if (!port) return IE_NOPEN;
    port->breakHeld = true;
    if (port->fd >= 0) setBreak(port->fd, true);
    applyOutputLines(*port);
    return 0;
}

std::int16_t ClearCommBreak(std::int16_t id) {
    Port* port = portById(id);
    if (!port) return IE_NOPEN;
    port->breakHeld = false;
    if (port->fd >= 0) setBreak(port->fd, false);
    applyOutputLines(*port);
    service(*port);
    return 0;
}

}  // extern "C"
