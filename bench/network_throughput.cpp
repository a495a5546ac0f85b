// Network port throughput: bytes written into a pty that ser2net serves as a
// raw TCP port, read by a program through Input in its OnComm 2 handler on
// "tcp:127.0.0.1:PORT", against socat relaying the same ser2net port to a
// pipe (-u, 64 KiB buffers) in the same run. Each round measures both; the
// ratio is the median of the rounds' ratios.
//
//   network_throughput [--mib=N] [--rounds=N] [benchmark flags]
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ser2net_server.h"
#include "serial_bench_support.h"

using namespace serialbench;

namespace {

constexpr std::size_t CHUNK = 65536;

pid_t spawn(std::vector<std::string> arguments, int out = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) dup2(out, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (out < 0) dup2(null, 1);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// ser2net serving a pty's far end raw on 127.0.0.1; the bench writes the master.
struct Server {
    PtyPair pty;
    // ser2net at its fastest: no pause after input, big buffers.
    testsupport::Ser2net ser2net{farEnd(pty), "tcp", "115200n81",
                                 "    chardelay: false\n    dev-to-net-bufsize: 65536\n"};
    int port = ser2net.port();

    // ser2net opens the far end itself.
    static const std::string& farEnd(PtyPair& pair) {
        close(pair.slave);
        pair.slave = -1;
        return pair.slavePath;
    }
};

struct Rate {
    double seconds;
    double megabytesPerSecond;
};

// Writes `total` bytes into the pty once the reader has a connection (ser2net
// opens the pty on connect and drops what it finds there then).
void feed(int master, std::size_t total) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<char> chunk(CHUNK);
    for (std::size_t i = 0; i < CHUNK; ++i) chunk[i] = static_cast<char>(i * 31);
    for (std::size_t sent = 0; sent < total; sent += CHUNK) writeAll(master, chunk.data(), CHUNK);
}

Rate throughSocat(Server& server, std::size_t total) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {1, 0};
    const pid_t socat = spawn(
        {"socat", "-u", "-b", "65536", "TCP:127.0.0.1:" + std::to_string(server.port), "STDOUT"},
        pipeEnds[1]);
    close(pipeEnds[1]);
    std::thread writer(feed, server.pty.master, total);
    std::vector<char> buffer(CHUNK);
    std::size_t got = 0;
    Clock::time_point start{};
    while (got < total) {
        const ssize_t n = read(pipeEnds[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        if (got == 0) start = Clock::now();
        got += static_cast<std::size_t>(n);
    }
    const double took = seconds(Clock::now() - start);
    writer.join();
    stop(socat);
    close(pipeEnds[0]);
    return {took, got / took / 1e6};
}

Rate throughControl(Server& server, std::size_t total) {
    vexlink::Application app;
    vexlink::Control& comm = app.form().add("Comm1");
    vexplat::comm::mapPort(1, "tcp:127.0.0.1:" + std::to_string(server.port));
    comm.set("InBufferSize", 32767);
    comm.set("RThreshold", 16384);
    comm.set("Notification", 1);
    std::size_t got = 0;
    Clock::time_point start{};
    comm.onComm([&](vexlink::Control& c) {
        if (c.getInt("CommEvent") != 2) return;
        if (got == 0) start = Clock::now();
        got += c.getText("Input").size();
    });
    comm.set("PortOpen", -1);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        feed(server.pty.master, total);
        written = true;
    });
    // Fewer than RThreshold bytes at the end raise no event 2: the program
    // takes that tail itself once the writer is done.
    while (got < total) {
        vexplat::pumpOnce(written ? 1 : 1000);
        if (written && got < total) got += comm.getText("Input").size();
    }
    const double took = seconds(Clock::now() - start);
    writer.join();
    comm.set("PortOpen", 0);
    vexplat::comm::mapPort(1, "");
    return {took, total / took / 1e6};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void receive(benchmark::State& state, std::size_t mebibytes, int rounds) {
    const std::size_t total = mebibytes << 20;
    Server server;
    for (auto _ : state) {
        std::vector<double> ours, theirs, ratios, times;
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order so neither side always runs on a warm machine.
            Rate a{}, b{};
            if (round % 2) {
                b = throughSocat(server, total);
                a = throughControl(server, total);
            } else {
                a = throughControl(server, total);
                b = throughSocat(server, total);
            }
            ours.push_back(a.megabytesPerSecond);
            theirs.push_back(b.megabytesPerSecond);
            ratios.push_back(a.megabytesPerSecond / b.megabytesPerSecond);
            times.push_back(a.seconds);
        }
        state.SetIterationTime(median(times));
        state.counters["control_MBps"] = median(ours);
        state.counters["socat_MBps"] = median(theirs);
        state.counters["vs_socat"] = median(ratios);
        state.counters["rounds"] = rounds;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mebibytes = 64;
    int rounds = 5;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            mebibytes = std::strtoul(argv[i] + 6, nullptr, 10);
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            rest.push_back(argv[i]);
        }
    }
    benchmark::RegisterBenchmark(
        ("serial/ser2net_raw_" + std::to_string(mebibytes) + "MiB").c_str(),
        [mebibytes, rounds](benchmark::State& state) { receive(state, mebibytes, rounds); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    return serialbench::runBenchmarks(rest);
}
