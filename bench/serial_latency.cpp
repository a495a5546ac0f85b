// 1-byte round trip over a pty: the far end writes a byte and waits for it to
// come back. The echo is the control (OnComm 2 answering through Output), a
// raw C poll/read loop, and pyserial (Debian's python3-serial), all in the
// same run. Prints the medians and the ratios.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

double control() {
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
    });
    while (!done) vexplat::pumpOnce(100);
    timer.join();
    close(far);
    return median;
}

}  // namespace

int main(int argc, char** argv) {
    const char* python = argc > 1 ? argv[1] : "/usr/bin/python3";
    const double raw = rawLoop();
    const double ours = control();
    const double py = pyserial(python);
    std::printf(
        "1-byte round trip over a pty, median of %d: raw poll/read loop %.1f us, control %.1f us, "
        "ratio %.2f\n",
        ROUNDS, raw, ours, ours / raw);
    if (py > 0) {
        std::printf("pyserial %.1f us: control/pyserial %.2f\n", py, ours / py);
    } else {
        std::printf("pyserial: not available (%s -c 'import serial' failed)\n", python);
    }
    return 0;
}
