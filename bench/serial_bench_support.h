// Shared pieces of the serial benchmarks: pseudo-terminals in raw mode, a
// control on a pty under the host runtime, and timing.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/comm.h>
#include <vexplat/loop.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace serialbench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline void makeRaw(int fd) {
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
}

struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string slavePath;
    PtyPair() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        if (const char* name = ttyname(slave)) slavePath = name;
        makeRaw(slave);
        makeRaw(master);
    }
    ~PtyPair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

inline int openPeer(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) makeRaw(fd);
    return fd;
}

inline bool writeAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t wrote = write(fd, bytes, count);
        if (wrote < 0) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        bytes += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// One manually timed iteration per repetition, reported with min and max
// beside Google Benchmark's mean and median.
inline void timedOncePerRepetition(benchmark::internal::Benchmark* bench,
                                   benchmark::TimeUnit unit) {
    bench->UseManualTime()
        ->Iterations(1)
        ->Unit(unit)
        ->ComputeStatistics(
            "min",
            [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        });
}

// Runs the registered benchmarks with the arguments the program did not take.
inline int runBenchmarks(std::vector<char*>& arguments) {
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace serialbench
