// Receive throughput: bytes written into a pty's far end and read by a
// program through Input in its OnComm 2 handler (Driver notification, large
// RThreshold and InBufferSize), against a raw C read loop on the same kind of
// pty in the same run. The iteration time is the control's; both rates and
// their ratio are user counters.
//
//   serial_throughput [--mib=N] [benchmark flags, e.g. --benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "serial_bench_support.h"

using namespace serialbench;

namespace {

constexpr std::size_t CHUNK = 65536;

void writer(int fd, std::size_t total) {
    std::vector<char> chunk(CHUNK);
    for (std::size_t i = 0; i < CHUNK; ++i) chunk[i] = static_cast<char>(i * 31);
    for (std::size_t sent = 0; sent < total; sent += CHUNK) writeAll(fd, chunk.data(), CHUNK);
}

struct Rate {
    double seconds;
    double megabytesPerSecond;
};

Rate rawLoop(std::size_t total) {
    PtyPair pty;
    std::vector<char> buffer(CHUNK);
    const auto start = Clock::now();
    std::thread far(writer, pty.slave, total);
    std::size_t got = 0;
    pollfd p{pty.master, POLLIN, 0};
    while (got < total) {
        poll(&p, 1, 1000);
        const ssize_t n = read(pty.master, buffer.data(), buffer.size());
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    far.join();
    const double took = seconds(Clock::now() - start);
    return {took, total / took / 1e6};
}

Rate control(std::size_t total) {
    vexlink::Application app;
    vexlink::Control& comm = app.form().add("Comm1");
    const std::string peer = vexplat::comm::mapPort(1, "pty");
    comm.set("InBufferSize", 32767);
    comm.set("RThreshold", 16384);
    comm.set("Notification", 1);
    std::size_t got = 0;
    comm.onComm([&got](vexlink::Control& c) {
        if (c.getInt("CommEvent") == 2) got += c.getText("Input").size();
    });
    comm.set("PortOpen", -1);
    const int far = openPeer(peer);
    const auto start = Clock::now();
    std::atomic<bool> written{false};
    std::thread sender([&] {
        writer(far, total);
        written = true;
    });
    // Fewer than RThreshold bytes at the end raise no event 2: the program
    // takes that tail itself once the writer is done.
    while (got < total) {
        vexplat::pumpOnce(written ? 1 : 1000);
        if (written && got < total) got += comm.getText("Input").size();
    }
    sender.join();
    const double took = seconds(Clock::now() - start);
    close(far);
    return {took, total / took / 1e6};
}

void receive(benchmark::State& state, std::size_t mebibytes) {
    const std::size_t total = mebibytes << 20;
    for (auto _ : state) {
        const Rate raw = rawLoop(total);
        const Rate ours = control(total);
        state.SetIterationTime(ours.seconds);
        state.counters["control_MBps"] = ours.megabytesPerSecond;
        state.counters["raw_MBps"] = raw.megabytesPerSecond;
        state.counters["vs_raw"] = ours.megabytesPerSecond / raw.megabytesPerSecond;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mebibytes = 256;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            mebibytes = std::strtoul(argv[i] + 6, nullptr, 10);
        } else {
            rest.push_back(argv[i]);
        }
    }
    serialbench::timedOncePerRepetition(
        benchmark::RegisterBenchmark(
            ("serial/receive_pty_" + std::to_string(mebibytes) + "MiB").c_str(),
            [mebibytes](benchmark::State& state) { receive(state, mebibytes); }),
        benchmark::kMillisecond);
    return serialbench::runBenchmarks(rest);
}
