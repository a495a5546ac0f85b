// The table of port targets and what their back-ends share.
#include "comm/backend.h"

#include <poll.h>

#include <cstring>

#include "comm/net_line.h"

namespace vexplat::comm {
namespace {

using Factory = std::unique_ptr<Backend> (*)(const OpenRequest&, std::int16_t&);

struct TargetKind {
    const char* text;  // the whole target, or its start when `prefix`
    bool prefix;
    Factory open;
};

// First match wins; the last row takes any other text as a device path.
constexpr TargetKind TARGETS[] = {
    {"sim", false, openSimBackend},            // sim_backend.cpp
    {"loop", false, openLoopBackend},          // loop_backend.cpp
    {"pty", false, openPtyBackend},            // pty_backend.cpp
    {"pty:", true, openPtyBackend},            // pty_backend.cpp
    {"tcp:", true, openTcpBackend},            // tcp_backend.cpp
    {"rfc2217://", true, openRfc2217Backend},  // rfc2217_backend.cpp
    {"", true, openDeviceBackend},             // device_backend.cpp
};
}  // namespace

bool isNetworkTarget(const std::string& target) { return net::isNetworkTarget(target); }

bool Backend::hungUp() { return descriptor() >= 0 && descriptorHungUp(descriptor()); }

std::unique_ptr<Backend> openBackend(const OpenRequest& request, std::int16_t& failure) {
    for (const TargetKind& kind : TARGETS) {
        const bool matches =
            kind.prefix ? request.target.rfind(kind.text, 0) == 0 : request.target == kind.text;
        if (matches) return kind.open(request, failure);
    }
    failure = IE_HARDWARE;
    return nullptr;
}

LineSettings lineSettingsOf(const DCB& dcb, unsigned rate, bool wholeLine) {
    LineSettings line;
    line.rate = rate;
    line.dataBits = dcb.ByteSize;
    static constexpr Parity PARITIES[] = {Parity::None, Parity::Odd, Parity::Even, Parity::Mark,
                                          Parity::Space};
    line.parity = PARITIES[dcb.Parity];
    line.stopBits = dcb.StopBits == ONESTOPBIT ? 1 : 2;
    // Linux ties RTS input flow and CTS output flow together (CRTSCTS). RTS
    // flow alone (it follows RTSEnable) must not make output wait for a CTS
    // that a plain three-wire cable never raises.
    line.rtsCts = dcb.fOutxCtsFlow;
    line.xonChar = dcb.XonChar;
    line.xoffChar = dcb.XoffChar;
    if (wholeLine) {
        line.xonOutput = dcb.fOutX;
        line.xonInput = dcb.fInX;
        line.checkParity = dcb.fParity && dcb.Parity != NOPARITY;
        line.markErrors = true;
    }
    return line;
}

bool descriptorHungUp(int fd) {
    pollfd probe{fd, POLLIN, 0};
    if (poll(&probe, 1, 0) <= 0) return false;
    return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace vexplat::comm
