// 1-byte round trip over a pty: the far end writes a byte and waits for it to
// come back. The echo is the control (OnComm 2 answering through Output), a
// raw C poll/read loop, and pyserial (Debian's python3-serial), all in the
// same run. The iteration time is the control's median under the application's
// loop; the peers' medians, the control's under a pumpOnce loop and the ratios
// are user counters.
//
//   serial_latency [--python=PATH] [benchmark flags, e.g. --benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <vexplat/user.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "serial_bench_support.h"

using namespace serialbench;

namespace {

constexpr int ROUNDS = 1000;
constexpr int WARM_UP = 50;

// The far end: `ROUNDS` timed round trips; the median in microseconds.
double farEnd(int fd) {
    std::vector<double> trips;
    char byte = 'a';
    for (int round = 0; round < ROUNDS + WARM_UP; ++round) {
        const auto start = Clock::now();
        writeAll(fd, &byte, 1);
        pollfd p{fd, POLLIN, 0};
        char back = 0;
        while (read(fd, &back, 1) != 1) poll(&p, 1, 1000);
        if (round >= WARM_UP) trips.push_back(seconds(Clock::now() - start) * 1e6);
    }
    std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
    return trips[trips.size() / 2];
}

double rawLoop() {
    PtyPair pty;
    std::atomic<bool> done{false};
    std::thread echo([&] {
        pollfd p{pty.master, POLLIN, 0};
        char byte;
        while (!done) {
            if (poll(&p, 1, 100) > 0 && read(pty.master, &byte, 1) == 1)
                writeAll(pty.master, &byte, 1);
        }
    });
    const double median = farEnd(pty.slave);
    done = true;
    echo.join();
    return median;
}

double pyserial(const char* python) {
    PtyPair pty;
    const std::string script =
        "import serial,sys\n"
        "s=serial.Serial(sys.argv[1],timeout=None)\n"
        "while True:\n"
        "    b=s.read(1)\n"
        "    if not b: break\n"
        "    s.write(b)\n";
    const pid_t child = fork();
    if (child == 0) {
        execlp(python, python, "-c", script.c_str(), pty.slavePath.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // pyserial empties the input queue when it opens the port, so knock
    // until the echo answers, then drain the extra answers.
    char byte = '!';
    pollfd p{pty.master, POLLIN, 0};
    bool answered = false;
    for (int knock = 0; knock < 100 && !answered; ++knock) {
        writeAll(pty.master, &byte, 1);
        answered = poll(&p, 1, 100) > 0;
    }
    if (!answered) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    usleep(200000);
    while (poll(&p, 1, 0) > 0 && read(pty.master, &byte, 1) == 1) {
    }
    const double median = farEnd(pty.master);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return median;
}

// The program's loop: the application's own (`run`, as programs are written),
// or one pumped step by step with a time-out (`pumpOnce`).
enum class Loop { Run, PumpOnce };

double control(Loop loop) {
    vexlink::Application app;
    vexlink::Control& comm = app.form().add("Comm1");
    const std::string peer = vexplat::comm::mapPort(1, "pty");
    comm.set("RThreshold", 1);
    comm.set("Notification", 1);
    comm.onComm([](vexlink::Control& c) {
        if (c.getInt("CommEvent") == 2) c.set("Output", c.getText("Input"));
    });
    comm.set("PortOpen", -1);
    const int far = openPeer(peer);
    double median = 0;
    std::atomic<bool> done{false};
    std::thread timer([&] {
        median = farEnd(far);
        done = true;
        // A posted WM_QUIT ends the application's loop; any thread may post.
        PostMessage(0, WM_QUIT, 0, 0);
    });
    if (loop == Loop::Run) {
        app.run();
    } else {
        while (!done) vexplat::pumpOnce(100);
    }
    timer.join();
    close(far);
    return median;
}

void roundTrip(benchmark::State& state, const char* python) {
    for (auto _ : state) {
        const double raw = rawLoop();
        const double ours = control(Loop::Run);
        const double pumped = control(Loop::PumpOnce);
        const double py = pyserial(python);
        state.SetIterationTime(ours * 1e-6);
        state.counters["control_us"] = ours;
        state.counters["raw_us"] = raw;
        state.counters["vs_raw"] = ours / raw;
        state.counters["pumpOnce_us"] = pumped;
        state.counters["pumpOnce_vs_raw"] = pumped / raw;
        if (py > 0) {
            state.counters["pyserial_us"] = py;
            state.counters["vs_pyserial"] = ours / py;
        } else {
            state.SetLabel(std::string("pyserial not available (") + python +
                           " -c 'import serial')");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* python = "/usr/bin/python3";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--python=", 9) == 0) {
            python = argv[i] + 9;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Each iteration is a median of ROUNDS trips of each echo.
    serialbench::timedOncePerRepetition(
        benchmark::RegisterBenchmark(
            "serial/round_trip_1_byte",
            [python](benchmark::State& state) { roundTrip(state, python); }),
        benchmark::kMicrosecond);
    return serialbench::runBenchmarks(rest);
}
