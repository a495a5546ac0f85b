// Receive throughput on the tty side of a pty, as a serial device node
// behaves (reads of about 4 KiB through the line discipline): the far end
// writes on the master. Readers: a program through Input in its OnComm 2
// handler (Driver notification, large RThreshold and InBufferSize) on the
// port opened as a device on the tty's path, a blocking C read loop, and
// pyserial (Debian's python3-serial), each on a fresh pty, in the same run.
// Each iteration is `--rounds` rounds of all three, in alternating order;
// the iteration time is the control's median, the rates and the medians of
// the per-round ratios are user counters.
//
//   serial_throughput [--mib=N] [--rounds=N] [--python=PATH] [benchmark flags]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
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
    double seconds = 0;
    double megabytesPerSecond = 0;  // 0: the reader did not run
};

Rate rateOf(std::size_t total, Clock::time_point start) {
    const double took = seconds(Clock::now() - start);
    return {took, total / took / 1e6};
}

Rate cReadLoop(std::size_t total) {
    PtyPair pty;
    std::vector<char> buffer(CHUNK);
    const auto start = Clock::now();
    std::thread far(writer, pty.master, total);
    std::size_t got = 0;
    while (got < total) {
        const ssize_t n = read(pty.slave, buffer.data(), buffer.size());
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    const Rate rate = rateOf(total, start);
    far.join();
    return rate;
}

// pyserial as its documentation has it: a blocking port (timeout=None) read
// in large requests. Its start-up is outside the timing: it says when the
// port is open (opening empties the input queue), then when all has come.
Rate pyserial(const char* python, std::size_t total) {
    PtyPair pty;
    const std::string script =
        "import serial,sys\n"
        "s=serial.Serial(sys.argv[1],timeout=None)\n"
        "total=int(sys.argv[2])\n"
        "sys.stdout.write('open\\n'); sys.stdout.flush()\n"
        "got=0\n"
        "while got<total:\n"
        "    got+=len(s.read(min(65536,total-got)))\n"
        "sys.stdout.write('done\\n'); sys.stdout.flush()\n";
    int report[2];
    if (pipe(report) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(report[1], 1);
        close(report[0]);
        close(report[1]);
        execl(python, python, "-c", script.c_str(), pty.slavePath.c_str(),
              std::to_string(total).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(report[1]);
    char line[8];
    auto heard = [&](const char* word) {
        const ssize_t n = read(report[0], line, 5);
        return n == 5 && std::memcmp(line, word, 4) == 0;
    };
    Rate rate;
    if (heard("open")) {
        const auto start = Clock::now();
        std::thread far(writer, pty.master, total);
        if (heard("done")) rate = rateOf(total, start);
        far.join();
    }
    close(report[0]);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return rate;
}

Rate control(std::size_t total) {
    PtyPair pty;
    vexlink::Application app;
    vexlink::Control& comm = app.form().add("Comm1");
    vexplat::comm::mapPort(1, pty.slavePath);
    comm.set("InBufferSize", 32767);
    comm.set("RThreshold", 16384);
    comm.set("Notification", 1);
    std::size_t got = 0;
    comm.onComm([&got](vexlink::Control& c) {
        if (c.getInt("CommEvent") == 2) got += c.getText("Input").size();
    });
    comm.set("PortOpen", -1);
    const auto start = Clock::now();
    std::atomic<bool> written{false};
    std::thread sender([&] {
        writer(pty.master, total);
        written = true;
    });
    // Fewer than RThreshold bytes at the end raise no event 2: the program
    // takes that tail itself once the writer is done.
    while (got < total) {
        vexplat::pumpOnce(written ? 1 : 1000);
        if (written && got < total) got += comm.getText("Input").size();
    }
    const Rate rate = rateOf(total, start);
    sender.join();
    comm.set("PortOpen", 0);
    vexplat::comm::mapPort(1, "");
    return rate;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void receive(benchmark::State& state, std::size_t mebibytes, int rounds, const char* python) {
    const std::size_t total = mebibytes << 20;
    for (auto _ : state) {
        std::vector<double> ours, raw, py, vsRaw, vsPy, times;
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order so no reader always runs on a warm machine.
            Rate c, r, p;
            if (round % 2) {
                p = pyserial(python, total);
                r = cReadLoop(total);
                c = control(total);
            } else {
                c = control(total);
                r = cReadLoop(total);
                p = pyserial(python, total);
            }
            ours.push_back(c.megabytesPerSecond);
            raw.push_back(r.megabytesPerSecond);
            vsRaw.push_back(c.megabytesPerSecond / r.megabytesPerSecond);
            times.push_back(c.seconds);
            if (p.megabytesPerSecond > 0) {
                py.push_back(p.megabytesPerSecond);
                vsPy.push_back(c.megabytesPerSecond / p.megabytesPerSecond);
            }
        }
        state.SetIterationTime(median(times));
        state.counters["control_MBps"] = median(ours);
        state.counters["c_read_MBps"] = median(raw);
        state.counters["vs_c_read"] = median(vsRaw);
        state.counters["rounds"] = rounds;
        if (static_cast<int>(vsPy.size()) == rounds) {
            state.counters["pyserial_MBps"] = median(py);
            state.counters["vs_pyserial"] = median(vsPy);
        } else {
            state.SetLabel(std::string("pyserial not available (") + python +
                           " -c 'import serial')");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mebibytes = 64;
    int rounds = 5;
    const char* python = "/usr/bin/python3";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            mebibytes = std::strtoul(argv[i] + 6, nullptr, 10);
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--python=", 9) == 0) {
            python = argv[i] + 9;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // A peer that ends early must not end the benchmark with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    serialbench::timedOncePerRepetition(
        benchmark::RegisterBenchmark(
            ("serial/receive_tty_" + std::to_string(mebibytes) + "MiB").c_str(),
            [mebibytes, rounds, python](benchmark::State& state) {
                receive(state, mebibytes, rounds, python);
            }),
        benchmark::kMillisecond);
    return serialbench::runBenchmarks(rest);
}
