// The comm functions over the port targets.
//
// The driver holds what every port shares: the queues, error flags, the event
// word, notification and the timer. What differs by target (device, pty,
// loop, sim, ...) sits behind a Backend (backend.h), chosen once at OpenComm.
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
// - FlushComm of the transmit queue also discards what a device's kernel has
//   yet to send; on a pty what was written is the far end's input and stays.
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
// - A line staying low while output waits sets its time-out flag (CE_CTSTO,
//   CE_DSRTO, CE_RLSDTO) once its DCB time-out has passed, once per stall. An
//   in-process target also holds output while CD is low and RlsTimeout is set.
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
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/backend.h"
#include "comm/byte_ring.h"
#include "comm/port_activity.h"
#include "comm/port_map.h"
#include "vexplat/comm.h"
#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace vexplat::comm {
namespace {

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
constexpr std::size_t TIMER_PERIOD_KINDS = 5;  // TIMER_PERIODS below
constexpr std::size_t NO_TIMER_WISH = TIMER_PERIOD_KINDS;
constexpr UINT WM_DRIVER_NOTIFY = WM_USER + 0x44;
constexpr UINT DRIVER_TIMER = 1;
constexpr const char* DRIVER_CLASS = "VexCommDriver";

constexpr BYTE STATUS_CTS_HOLD = 0x01;
constexpr BYTE STATUS_DSR_HOLD = 0x02;
constexpr BYTE STATUS_XOFF_HOLD = 0x08;
constexpr BYTE STATUS_XOFF_SENT = 0x10;

// A line whose staying low while output waits is an error after its DCB time-out.
struct LineTimeout {
    unsigned line;
    WORD flag;
    UINT DCB::*limit;
};
constexpr LineTimeout LINE_TIMEOUTS[] = {
    {LINE_CTS, CE_CTSTO, &DCB::CtsTimeout},
    {LINE_DSR, CE_DSRTO, &DCB::DsrTimeout},
    {LINE_CD, CE_RLSDTO, &DCB::RlsTimeout},
};
constexpr std::size_t TIMED_LINES = std::size(LINE_TIMEOUTS);

struct EventArea {
    WORD word = 0;
    BYTE reserved[MODEM_STATUS_OFFSET - sizeof(WORD)] = {};
    BYTE modemStatus = 0;
    BYTE spare[4] = {};
};
static_assert(offsetof(EventArea, modemStatus) == MODEM_STATUS_OFFSET);

struct Port final : PortSide {
    Port(std::size_t receiveSize, std::size_t transmitSize) : rx(receiveSize), tx(transmitSize) {}

    std::int16_t id = 0;
    int number = 0;
    WORD generation = 0;

    std::unique_ptr<Backend> backend;
    Capabilities caps;
    bool watched = false;
    int watchedFd = -1;    // a back-end may change its descriptor (a host name looked up)
    bool readable = true;  // the target may hold input: the last read did not drain it
    bool readsOn = true;   // the only tty port reads on past a short read
    std::chrono::steady_clock::time_point drainedAt{};
    // A tty that took less than it was offered is full: not written again until the loop
    // reports the descriptor or a moment has passed.
    bool full = false;
    std::chrono::steady_clock::time_point fullAt{};

    ByteRing rx;
    ByteRing tx;
    std::optional<std::uint8_t> unget;
    WORD errors = 0;
    EventArea events;
    WORD eventMask = 0;

    DCB dcb{};
    unsigned rate = 0;  // the line's rate as the target took it

    bool dtr = true;
    bool rts = true;
    bool breakHeld = false;
    bool stoppedByXoff = false;  // the far end sent XOFF (software flow)
    bool sentXoff = false;
    bool inputHeld = false;  // input flow control holds the far end
    unsigned inputLines = 0;
    bool gone = false;
    DWORD goneCheckedAt = 0;
    bool drainProgress = true;
    bool outputWatched = false;
    // Per LINE_TIMEOUTS entry: since when output has waited with the line low.
    std::optional<DWORD> lowSince[TIMED_LINES];
    bool lowReported[TIMED_LINES] =
        {};  // the loop wakes us when a full descriptor takes output again

    HWND window = 0;
    int rxThreshold = -1;
    int txThreshold = -1;
    WORD pending = 0;
    bool posted = false;
    bool rxLatched = false;
    bool txLatched = true;
    bool rxTimeoutArmed = false;
    DWORD lastByteAt = 0;
    std::size_t timerWish = NO_TIMER_WISH;  // TIMER_PERIODS index this port asks for

    std::size_t inQueue() const { return rx.size() + (unget ? 1 : 0); }
    bool softwareFlow() const { return caps.inBandXonXoff; }
    int fd() const { return backend->descriptor(); }

    // PortSide
    void receive(const std::uint8_t* bytes, std::size_t count) override;
    void addErrors(WORD flags) override;
    void setInputLines(unsigned lines) override;
    const DCB& settings() const override { return dcb; }
    void setLineRate(unsigned taken) override { rate = taken; }
    std::size_t receiveRoom() const override { return rx.room(); }
    bool inputFlowControl() const override { return dcb.fInX || dcb.fRtsflow || dcb.fDtrflow; }
    void service() override;
};

struct Driver {
    std::vector<std::unique_ptr<Port>> ports;
    HWND window = 0;
    UINT timerPeriod = 0;
    std::size_t timerWishes[TIMER_PERIOD_KINDS] = {};  // ports asking for each period
    WORD lastGeneration = 0;
};

std::function<void(std::int16_t, std::size_t)>& activityHook() {
    static std::function<void(std::int16_t, std::size_t)> hook;
    return hook;
}

// Bytes came in or went out since `received` and `queued` (the queues' fill before).
bool moved(const Port& port, std::size_t received, std::size_t queued) {
    return port.inQueue() > received || port.tx.size() < queued;
}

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

Port* portNumbered(int number) {
    for (auto& port : driver().ports) {
        if (port && port->number == number) return port.get();
    }
    return nullptr;
}

void service(Port& port);
void updateTimer();
void updateTimer(Port& port);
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

// The lines of a target with no modem lines of its own (a pty): all on while
// the target is there.
unsigned presentLines(const Port& port) { return port.gone ? 0u : MODEM_INPUTS; }

void applyOutputLines(Port& port) {
    OutputLines lines;
    lines.dtr = port.dtr;
    lines.rts = port.rts;
    lines.rtsShown = port.rts && !(port.dcb.fRtsflow && port.inputHeld);
    lines.rtsFlow = port.dcb.fRtsflow;
    lines.breakHeld = port.breakHeld;
    port.backend->setOutputLines(lines);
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

void markGone(Port& port);

void drained(Port& port) {
    port.readable = false;
    port.drainedAt = std::chrono::steady_clock::now();
}

// Whether no other open port reads a tty.
bool onlyTtyPort(const Port& port) {
    for (const auto& other : driver().ports) {
        if (other && other.get() != &port && other->caps.tty && other->fd() >= 0) return false;
    }
    return true;
}

// Reads what the target has, as far as the receive queue has room.
// False when the read found the target gone.
bool pullTarget(Port& port) {
    if (!port.readable && std::chrono::steady_clock::now() - port.drainedAt < EMPTY_TRUSTED) {
        return true;
    }
    port.readable = true;
    // One pass takes at most this much, so a port that never drains (a
    // zero-size queue dropping a fast stream) leaves the loop to the others;
    // the descriptor stays readable and the loop comes back at once.
    constexpr std::size_t PASS_LIMIT = 262144;
    constexpr std::size_t CHUNK = 65536;
    for (std::size_t taken = 0; taken < PASS_LIMIT;) {
        const std::size_t want = port.rx.capacity() == 0 ? CHUNK : std::min(port.rx.room(), CHUNK);
        if (want == 0) return true;
        const std::size_t before = port.inQueue();
        switch (port.backend->receive(want)) {
            case Pull::More:
                taken += want;
                continue;
            case Pull::Drained:
                // A tty read stops short so that a read finding the line
                // discipline empty, which waits for the kernel's buffer work,
                // holds up no other port. The only port reads on: one pass
                // then takes a burst, and the program gets it in one piece.
                if (port.caps.tty && port.readsOn && port.inQueue() > before && onlyTtyPort(port)) {
                    taken += port.inQueue() - before;
                    continue;
                }
                drained(port);
                return true;
            case Pull::HungUp:
                return false;
        }
    }
    return true;
}

// XOFF/XON and RTS toward an in-process far end as the receive queue fills.
void updateInputFlow(Port& port) {
    if (!port.caps.inProcess) return;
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
    if (port.dcb.fInX && port.backend->sendFlowChar(held ? port.dcb.XoffChar : port.dcb.XonChar)) {
        port.sentXoff = held;
    }
    if (port.dcb.fRtsflow) applyOutputLines(port);
}

// --- transmitting ---

bool mayTransmit(const Port& port) {
    if (port.breakHeld || port.stoppedByXoff || port.gone) return false;
    if (port.caps.inProcess) {
        if (port.dcb.fOutxCtsFlow && !(port.inputLines & LINE_CTS)) return false;
        if (port.dcb.fOutxDsrFlow && !(port.inputLines & LINE_DSR)) return false;
        // A CD time-out means waiting for CD before sending.
        if (port.dcb.RlsTimeout && !(port.inputLines & LINE_CD)) return false;
    }
    return true;
}

// CE_CTSTO, CE_DSRTO, CE_RLSDTO: once per stall, when output has waited with
// the line low for longer than its time-out.
void checkLineTimeouts(Port& port) {
    for (std::size_t i = 0; i < TIMED_LINES; ++i) {
        const LineTimeout& timeout = LINE_TIMEOUTS[i];
        const UINT limit = port.dcb.*timeout.limit;
        const bool stalled =
            limit != 0 && !port.gone && !port.tx.empty() && !(port.inputLines & timeout.line);
        if (!stalled) {
            port.lowSince[i].reset();
            port.lowReported[i] = false;
            continue;
        }
        const DWORD now = GetTickCount();
        if (!port.lowSince[i]) port.lowSince[i] = now;
        if (!port.lowReported[i] && now - *port.lowSince[i] >= limit) {
            port.lowReported[i] = true;
            port.errors |= timeout.flag;
        }
    }
}

bool lineTimeoutArmed(const Port& port) {
    for (std::size_t i = 0; i < TIMED_LINES; ++i) {
        if (port.lowSince[i] && !port.lowReported[i]) return true;
    }
    return false;
}

// A descriptor that refused output wakes the loop when it has room again, so
// the transmit queue keeps the line busy instead of waiting for the timer.
void watchOutput(Port& port, bool wanted) {
    wanted = wanted && port.watched;
    if (wanted == port.outputWatched) return;
    port.outputWatched = wanted;
    watchDescriptorOutput(port.watchedFd, wanted);
}

void pushTransmit(Port& port) {
    port.backend->flush();
    if (port.tx.empty() || !mayTransmit(port)) {
        watchOutput(port, port.backend->holdsOutput());
        return;
    }
    if (port.full && std::chrono::steady_clock::now() - port.fullAt < EMPTY_TRUSTED) {
        watchOutput(port, true);
        return;
    }
    port.full = false;
    bool progress = false;
    while (!port.tx.empty()) {
        const std::size_t offered = port.tx.contiguous();
        const ssize_t wrote = port.backend->write(port.tx.front(), offered);
        if (wrote > 0) {
            port.tx.drop(static_cast<std::size_t>(wrote));
            progress = true;
            // An in-process far end may push back at once (flow control).
            updateInputFlow(port);
            if (!mayTransmit(port)) break;
            if (port.caps.tty && static_cast<std::size_t>(wrote) < offered) {
                port.full = true;
                port.fullAt = std::chrono::steady_clock::now();
                break;
            }
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno != EAGAIN) markGone(port);
        if (wrote < 0 && errno == EAGAIN && port.caps.tty) {
            port.full = true;
            port.fullAt = std::chrono::steady_clock::now();
        }
        break;
    }
    port.drainProgress = progress;
    watchOutput(port, !port.tx.empty() || port.backend->holdsOutput());
    if (port.tx.empty()) addEvents(port, EV_TXEMPTY);
}

// --- the line going away and coming back ---

void unwatch(Port& port) {
    if (!port.watched) return;
    unwatchDescriptor(port.watchedFd);
    port.watched = false;
    port.watchedFd = -1;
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
    if (port.backend->hungUp()) return;
    port.gone = false;
    port.readable = true;
    const auto lines = port.backend->inputLines();
    setInputLines(port, lines ? (*lines & (MODEM_INPUTS | LINE_RING)) : presentLines(port));
}

void updateWatch(Port& port) {
    if (port.watched && port.watchedFd != port.fd()) unwatch(port);
    if (port.fd() < 0) return;
    // A tty is read up to a short read, so its watch may be edge-triggered;
    // a zero-size queue is not read empty and stays level-triggered. An edge
    // watch stays while the queue is full: the port stays readable, so the
    // read that makes room reads on, and watching anew would cost a look at
    // the descriptor (a tty's waits for its buffer work). Not while output
    // waits: watching output too makes it level-triggered, and it would spin.
    const bool edge = port.caps.tty && port.rx.capacity() > 0;
    const bool room = port.rx.room() > 0 || port.rx.capacity() == 0;
    const bool wanted = !port.gone && (room || (edge && port.tx.empty() && !port.outputWatched));
    if (wanted == port.watched) return;
    if (!wanted) {
        unwatch(port);
        return;
    }
    port.watched = true;
    port.watchedFd = port.fd();
    port.outputWatched = false;
    const std::int16_t id = port.id;
    const WORD generation = port.generation;
    const Trigger trigger = edge ? Trigger::Edge : Trigger::Level;
    watchDescriptor(
        port.fd(),
        [id, generation] {
            Port* ready = portById(id);
            if (!ready || ready->generation != generation) return;
            ready->readable = true;
            ready->full = false;
            const std::size_t before = ready->inQueue(), queued = ready->tx.size();
            service(*ready);
            const bool active = moved(*ready, before, queued);
            // A hang-up counts once a read found nothing: bytes behind a full
            // queue are read as the program makes room.
            const bool couldRead = ready->rx.room() > 0 || ready->rx.capacity() == 0;
            if (ready->watched && couldRead && ready->inQueue() == before &&
                ready->backend->hungUp()) {
                markGone(*ready);
                updateTimer(*ready);
            }
            if (active && activityHook()) activityHook()(id, ready->inQueue());
        },
        trigger);
}

void service(Port& port) {
    if (port.caps.inProcess) {
        port.backend->receive(port.rx.room());
    } else {
        if (port.gone) recheckGone(port);
        if (!port.gone) {
            if (!pullTarget(port)) markGone(port);
            port.backend->checkLine();
            if (port.caps.pollsLines && !port.gone) {
                if (const auto lines = port.backend->inputLines()) {
                    setInputLines(port, *lines & (MODEM_INPUTS | LINE_RING));
                }
            }
        }
    }
    pushTransmit(port);
    updateInputFlow(port);
    // Flow control may have let the in-process far end go on.
    if (port.caps.inProcess) port.backend->receive(port.rx.room());
    checkLineTimeouts(port);
    checkThresholds(port);
    updateWatch(port);
    updateTimer(port);
}

// --- the driver timer ---

// The periods a port may ask of the driver timer, shortest first. Each port
// asks for its shortest; the driver counts the ports asking for each, so a
// service looks at its own port only and the timer runs at the shortest
// period any port asks for.
constexpr UINT TIMER_PERIODS[] = {DRAIN_FAST_MS, TIMEOUT_TICK_MS, DRAIN_SLOW_MS, MODEM_POLL_MS,
                                  GONE_RECHECK_MS};
static_assert(std::is_sorted(std::begin(TIMER_PERIODS), std::end(TIMER_PERIODS)));
static_assert(std::size(TIMER_PERIODS) == TIMER_PERIOD_KINDS);

std::size_t timerWishOf(const Port& port) {
    UINT period = 0;
    auto want = [&period](UINT ms) { period = period == 0 ? ms : std::min(period, ms); };
    if (port.gone) want(GONE_RECHECK_MS);
    if (port.fd() >= 0 &&
        ((!port.tx.empty() && mayTransmit(port)) || port.backend->holdsOutput())) {
        want(port.drainProgress ? DRAIN_FAST_MS : DRAIN_SLOW_MS);
    }
    if (port.rxTimeoutArmed || lineTimeoutArmed(port)) want(TIMEOUT_TICK_MS);
    if (port.caps.pollsLines) want(MODEM_POLL_MS);
    if (period == 0) return NO_TIMER_WISH;
    return static_cast<std::size_t>(
        std::find(std::begin(TIMER_PERIODS), std::end(TIMER_PERIODS), period) -
        std::begin(TIMER_PERIODS));
}

void setTimerWish(Port& port, std::size_t wish) {
    if (wish == port.timerWish) return;
    Driver& d = driver();
    if (port.timerWish != NO_TIMER_WISH) --d.timerWishes[port.timerWish];
    if (wish != NO_TIMER_WISH) ++d.timerWishes[wish];
    port.timerWish = wish;
}

void applyTimer() {
    Driver& d = driver();
    UINT period = 0;
    for (std::size_t i = 0; i < std::size(TIMER_PERIODS) && period == 0; ++i) {
        if (d.timerWishes[i] > 0) period = TIMER_PERIODS[i];
    }
    if (period == d.timerPeriod && (period == 0 || (d.window && IsWindow(d.window)))) return;
    if (period == 0) {
        if (d.window) KillTimer(d.window, DRIVER_TIMER);
        d.timerPeriod = 0;
        return;
    }
    const HWND window = driverWindow();
    if (window && SetTimer(window, DRIVER_TIMER, period, nullptr)) d.timerPeriod = period;
}

// After a change to one port.
void updateTimer(Port& port) {
    setTimerWish(port, timerWishOf(port));
    applyTimer();
}

// After changes that may touch any port.
void updateTimer() {
    for (auto& port : driver().ports) {
        if (port) setTimerWish(*port, timerWishOf(*port));
    }
    applyTimer();
}

void onTimer() {
    std::vector<std::pair<std::int16_t, std::size_t>> active;
    for (auto& port : driver().ports) {
        if (!port) continue;
        const std::size_t received = port->inQueue(), queued = port->tx.size();
        service(*port);
        if (moved(*port, received, queued)) active.emplace_back(port->id, port->inQueue());
        checkReceiveTimeout(*port);
    }
    updateTimer();
    // Last: a hook may close ports.
    if (activityHook())
        for (const auto& [id, count] : active) activityHook()(id, count);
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

// The rate a DCB's code asks for, or the rate mapped for the port instead.
std::optional<unsigned> lineRateOf(const Port& port, UINT code) {
    const auto rate = rateOf(code);
    if (!rate) return std::nullopt;
    const unsigned mapped = mappedRate(port.number);
    return mapped ? mapped : *rate;
}

}  // namespace

// --- what the back-ends see ---

void Port::receive(const std::uint8_t* bytes, std::size_t count) {
    acceptData(*this, bytes, count);
}
void Port::addErrors(WORD flags) { comm::addErrors(*this, flags); }
void Port::setInputLines(unsigned lines) { comm::setInputLines(*this, lines); }
void Port::service() {
    const std::size_t received = inQueue(), queued = tx.size();
    comm::service(*this);
    if (moved(*this, received, queued) && activityHook()) activityHook()(id, inQueue());
}

bool mapPortRate(int number, unsigned rate) {
    const unsigned before = mappedRate(number);
    keepMappedRate(number, rate);
    Port* port = portNumbered(number);
    if (!port) return true;
    const auto wanted = lineRateOf(*port, port->dcb.BaudRate);
    if (wanted && port->backend->configure(port->dcb, *wanted)) {
        port->rate = *wanted;
        service(*port);
        return true;
    }
    keepMappedRate(number, before);
    return false;
}

unsigned portRate(int number) {
    const Port* port = portNumbered(number);
    return port ? port->rate : 0;
}

std::size_t unsentBytes(int number) {
    Port* port = portNumbered(number);
    if (!port) return 0;
    service(*port);
    return port->tx.size() + port->backend->unsent();
}

unsigned sendingTimeMs(int number, std::size_t bytes) {
    const Port* port = portNumbered(number);
    if (!port || port->rate == 0) return 0;
    const DCB& dcb = port->dcb;
    const unsigned frame =
        1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0) + (dcb.StopBits == ONESTOPBIT ? 1 : 2);
    const std::uint64_t bitMs = std::uint64_t{bytes} * frame * 1000;
    return static_cast<unsigned>((bitMs + port->rate - 1) / port->rate);
}

bool portRinging(int number) {
    const Port* port = portNumbered(number);
    return port && (port->inputLines & LINE_RING) != 0;
}

bool portHungUp(int number) {
    const Port* port = portNumbered(number);
    return port && port->gone;
}

void setPortActivityHook(std::function<void(std::int16_t id, std::size_t received)> hook) {
    activityHook() = std::move(hook);
}

std::size_t receivedBytes(std::int16_t id) {
    const Port* port = portById(id);
    return port ? port->inQueue() : 0;
}

void setPortReadsOn(std::int16_t id, bool on) {
    if (Port* port = portById(id)) port->readsOn = on;
}

OpenPort openPortNumbered(int number) {
    Port* port = portNumbered(number);
    if (!port) return {};
    return {port, port->backend.get()};
}

}  // namespace vexplat::comm

using namespace vexplat::comm;

extern "C" {

std::int16_t OpenComm(const char* name, UINT receiveQueueSize, UINT transmitQueueSize) {
    const auto number = portNumberOf(name);
    if (!number) return IE_BADID;
    if (receiveQueueSize > MAX_QUEUE || transmitQueueSize > MAX_QUEUE) return IE_MEMORY;
    if (portNumbered(*number)) return IE_OPEN;

    Driver& d = driver();
    std::size_t slot = 0;
    while (slot < d.ports.size() && d.ports[slot]) ++slot;
    if (slot >= MAX_PORTS) return IE_MEMORY;

    auto port = std::make_unique<Port>(receiveQueueSize, transmitQueueSize);
    port->id = static_cast<std::int16_t>(slot);
    port->number = *number;
    port->generation = ++d.lastGeneration;
    port->dcb = defaultDcb(port->id, receiveQueueSize);

    std::int16_t failure = 0;
    port->backend = openBackend({*number, resolveTarget(*number), *port}, failure);
    if (!port->backend) return failure ? failure : IE_HARDWARE;
    port->caps = port->backend->capabilities();
    const unsigned firstRate = lineRateOf(*port, port->dcb.BaudRate).value_or(9600);
    port->rate = port->backend->configure(port->dcb, firstRate) ? firstRate : 0;
    port->gone = port->backend->hungUp();
    port->goneCheckedAt = GetTickCount();
    const auto lines = port->backend->inputLines();
    port->inputLines = lines ? (*lines & (MODEM_INPUTS | LINE_RING)) : presentLines(*port);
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
    setTimerWish(*port, NO_TIMER_WISH);
    driver().ports[id].reset();
    updateTimer();
    return 0;
}

std::int16_t SetCommState(const DCB* dcb) {
    if (!dcb) return IE_DEFAULT;
    Port* port = portById(static_cast<std::int16_t>(dcb->Id));
    if (!port) return IE_NOPEN;
    if (dcb->ByteSize < 5 || dcb->ByteSize > 8) return IE_BYTESIZE;
    const auto rate = lineRateOf(*port, dcb->BaudRate);
    if (!rate) return IE_BAUDRATE;
    if (dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS) return IE_DEFAULT;
    if (dcb->StopBits == ONE5STOPBITS && dcb->ByteSize != 5) return IE_DEFAULT;

    if (!port->backend->configure(*dcb, *rate)) return IE_BAUDRATE;
    port->rate = *rate;
    port->readable = true;
    port->dcb = *dcb;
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
        port->backend->purge(false, true);
    } else if (queue == 1) {
        port->rx.clear();
        port->unget.reset();
        port->backend->purge(true, false);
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
    port->backend->setBreak(true);
    applyOutputLines(*port);
    return 0;
}

std::int16_t ClearCommBreak(std::int16_t id) {
    Port* port = portById(id);
    if (!port) return IE_NOPEN;
    port->breakHeld = false;
    port->backend->setBreak(false);
    applyOutputLines(*port);
    service(*port);
    return 0;
}

}  // extern "C"
