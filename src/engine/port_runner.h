// Runs a session on a file descriptor (a tty, a pty or a socket): the only place that blocks,
// reads the clock and moves bytes. Input is read while output drains, so neither side can stall
// the other by filling its buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "session.h"

namespace vexengine {

// Opens a tty or pty path for a transfer: raw, 8 bits, no flow control, no echo. With a `rate`
// other than 0 the line is set to it (any rate a tty takes, or SET-BAUDRATE on rfc2217://); -1
// with `error` set when it cannot be opened, and with `*refused` set when it refuses the rate.
int open_raw_line(const std::string& path, std::string* error, unsigned rate = 0,
                  bool* refused = nullptr);

std::uint64_t monotonic_ms();

struct RunLimits {
    std::uint32_t write_stall_ms = 30'000;  // the peer stopped taking bytes
};

using ProgressReport = std::function<void(const Progress&, bool final)>;

StepState run_session(Session& session, int fd, const ProgressReport& report = {},
                      RunLimits limits = {});

}  // namespace vexengine
