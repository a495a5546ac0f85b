// An open port with nothing arriving: wake-ups per second and CPU of a
// program holding a control with its port open and running its message loop,
// beside a C program blocked in poll() on the same kind of line. Lines: the
// tty side of a pty, and a device-like pty made by socat. The control runs in
// Driver notification (the driver's notification and its safety timer) and in
// Manual notification at the default Interval (a poll every 55 ms, as
// specified). Every subject is a process of its own, started together and
// measured over the same window from /proc (context switches and run time of
// all its threads). The figures are the medians over the iterations.
//
//   idle_port [--seconds=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vexplat/user.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial_bench_support.h"

using namespace serialbench;

namespace {

// The wake-ups (context switches) and nanoseconds on a CPU of every thread of `pid`.
struct Usage {
    double switches = 0;
    double runNs = 0;
};

Usage usageOf(pid_t pid) {
    Usage usage;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return usage;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                usage.switches += std::atof(line.c_str() + line.find(':') + 1);
        }
        std::ifstream schedstat(task + "/schedstat");
        double ns = 0;
        if (schedstat >> ns) usage.runNs += ns;
    }
    closedir(dir);
    return usage;
}

// A line for a subject: the path it opens, kept alive by the parent.
struct Line {
    std::unique_ptr<PtyPair> pty;
    pid_t socat = -1;
    int farEnd = -1;
    std::string directory, path;

    static Line pseudoTerminal() {
        Line line;
        line.pty = std::make_unique<PtyPair>();
        line.path = line.pty->slavePath;
        return line;
    }
    static Line socatDevice() {
        Line line;
        char dir[] = "/tmp/vexidleXXXXXX";
        if (!mkdtemp(dir)) return line;
        line.directory = dir;
        const std::string near = line.directory + "/near", far = line.directory + "/far";
        line.socat = fork();
        if (line.socat == 0) {
            const std::string a = "pty,raw,echo=0,link=" + near;
            const std::string b = "pty,raw,echo=0,link=" + far;
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat info {};
        for (int i = 0; i < 500 && (stat(near.c_str(), &info) || stat(far.c_str(), &info)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        line.path = near;
        // The far end is there, as a device's cable is: the line is not hung up.
        line.farEnd = open(far.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (line.farEnd >= 0) makeRaw(line.farEnd);
        return line;
    }
    Line() = default;
    Line(Line&& other) noexcept
        : pty(std::move(other.pty)),
          socat(std::exchange(other.socat, -1)),
          farEnd(std::exchange(other.farEnd, -1)),
          directory(std::exchange(other.directory, {})),
          path(other.path) {}
    ~Line() {
        if (farEnd >= 0) close(farEnd);
        if (socat > 0) {
            kill(socat, SIGTERM);
            waitpid(socat, nullptr, 0);
        }
        if (!directory.empty()) std::system(("rm -rf " + directory).c_str());
    }
};

enum class Subject { ControlDriver, ControlManual, PollC };

[[noreturn]] void runSubject(Subject subject, const std::string& path, int ready) {
    if (subject == Subject::PollC) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) _exit(1);
        makeRaw(fd);
        (void)!write(ready, "r", 1);
        char buffer[4096];
        for (;;) {
            pollfd wait{fd, POLLIN, 0};
            // A line that hung up is no longer watched.
            if (poll(&wait, 1, -1) > 0 && read(fd, buffer, sizeof buffer) <= 0 && errno != EAGAIN)
                pause();
        }
    }
    vexlink::Application app;
    vexlink::Control& comm = app.form().add("Comm1");
    vexplat::comm::mapPort(1, path);
    comm.set("RThreshold", 1);
    comm.set("Notification", subject == Subject::ControlDriver ? 1 : 0);
    std::size_t got = 0;
    comm.onComm([&got](vexlink::Control& c) {
        if (c.getInt("CommEvent") == 2) got += c.getText("Input").size();
    });
    try {
        comm.set("PortOpen", -1);
    } catch (const vexlink::Error&) {
        _exit(1);
    }
    (void)!write(ready, "r", 1);
    MSG message{};
    while (GetMessage(&message, 0, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessage(&message);
    }
    _exit(0);
}

struct Running {
    std::string name;
    pid_t pid = -1;
    Usage before;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void idle(benchmark::State& state, double windowSeconds) {
    std::map<std::string, std::vector<double>> wakeups, cpu;
    for (auto _ : state) {
        std::vector<Line> lines;
        const char* lineNames[] = {"pty", "socat"};
        const std::pair<Subject, const char*> subjects[] = {
            {Subject::ControlDriver, "control_driver"},
            {Subject::ControlManual, "control_manual55"},
            {Subject::PollC, "c_poll"}};
        std::vector<Running> running;
        for (int l = 0; l < 2; ++l) {
            for (const auto& [subject, name] : subjects) {
                // A line of its own for each subject.
                Line own = l == 0 ? Line::pseudoTerminal() : Line::socatDevice();
                if (own.path.empty()) continue;
                int ready[2];
                if (pipe(ready) != 0) continue;
                const pid_t pid = fork();
                if (pid == 0) {
                    close(ready[0]);
                    runSubject(subject, own.path, ready[1]);
                }
                close(ready[1]);
                char byte = 0;
                const bool up = read(ready[0], &byte, 1) == 1;
                close(ready[0]);
                if (!up) {
                    waitpid(pid, nullptr, 0);
                    state.SkipWithError(
                        (std::string(name) + " on " + lineNames[l] + " did not start").c_str());
                    return;
                }
                running.push_back({std::string(name) + "_" + lineNames[l], pid, {}});
                lines.push_back(std::move(own));
            }
        }
        // Past start-up: the subjects settle into their idle state.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (Running& r : running) r.before = usageOf(r.pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
        const double took = seconds(Clock::now() - start);
        for (Running& r : running) {
            const Usage after = usageOf(r.pid);
            wakeups[r.name].push_back((after.switches - r.before.switches) / took);
            cpu[r.name].push_back((after.runNs - r.before.runNs) / 1e9 / took * 100);
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
        }
        state.SetIterationTime(took);
    }
    for (const auto& [name, values] : wakeups) {
        state.counters[name + "_wakeups_per_s"] = median(values);
        state.counters[name + "_cpu_pct"] = median(cpu[name]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    double windowSeconds = 10;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            windowSeconds = std::max(1.0, std::atof(argv[i] + 10));
        } else {
            rest.push_back(argv[i]);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    benchmark::RegisterBenchmark(
        "serial/idle_open_port",
        [windowSeconds](benchmark::State& state) { idle(state, windowSeconds); })
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kSecond);
    return serialbench::runBenchmarks(rest);
}
