// vexterm throughput: 64 MiB of text pushed into the far end of a pty and
// shown by vexterm, on the text-terminal display (a pseudo-terminal whose
// master is read and discarded) and headless, against picocom relaying the
// same bytes to the same kind of discarding terminal in the same iteration.
//
//   vexterm_throughput [--mib=N | N] [--benchmark_repetitions=R ...]
//
// Each contender is done when the end marker, the last line, has reached its
// terminal (headless: when vexterm has shown it and ended after the hang-up).
// Counters: MB/s of both, the ratio to picocom, and CPU time (user + system)
// per MiB of both.
//
// Idle: each contender with its line open and nothing on it, for a few
// seconds after it settled: its wake-ups a second (voluntary context
// switches of all its threads) and its share of a core (run time from
// schedstat), picocom's beside them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* MARKER = "VEXTERM-BENCH-END-7d3f";
constexpr std::size_t MIB = 1024 * 1024;

std::string makeText(std::size_t size) {
    std::string text;
    text.reserve(size + 128);
    char line[128];
    for (unsigned n = 0; text.size() < size; ++n) {
        std::snprintf(
            line, sizeof line,
            "%08u the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKL\r\n", n);
        text += line;
    }
    text.resize(size);
    text += "\r\n";
    text += MARKER;
    text += "\r\n";
    return text;
}

struct Result {
    double seconds = 0;
    double cpuSeconds = 0;
    bool finished = false;
};

double cpuOf(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A pty pair whose master the bench writes: the line. The contender opens the slave.
struct Line {
    int master = -1;
    std::string slave;
    Line() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128] = {};
        grantpt(master);
        unlockpt(master);
        ptsname_r(master, name, sizeof name);
        slave = name;
        // Raw, so the bytes arrive as written.
        const int fd = open(name, O_RDWR | O_NOCTTY);
        termios modes{};
        tcgetattr(fd, &modes);
        cfmakeraw(&modes);
        tcsetattr(fd, TCSANOW, &modes);
        close(fd);
    }
    ~Line() {
        if (master >= 0) close(master);
    }
    bool opened() const {
        pollfd ready{master, 0, 0};
        return poll(&ready, 1, 0) == 0;  // no hang-up: the far end is there
    }
};

// Runs `argv` with a new pty as its controlling terminal (80 x 25), the
// master returned in `display` for the bench to read and discard.
pid_t startOnTerminal(const std::vector<std::string>& argv, int& display) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    const pid_t child = forkpty(&display, nullptr, nullptr, &size);
    if (child == 0) {
        setenv("TERM", "xterm-256color", 1);
        setenv("COLORTERM", "truecolor", 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    fcntl(display, F_SETFL, O_NONBLOCK);
    return child;
}

pid_t startDetached(const std::vector<std::string>& argv) {
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setsid();
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return child;
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        usleep(2000);
    }
    return done();
}

// Writes `text` into the line while discarding what `display` shows; ends
// when the marker has been seen there (or, with no display, when all is written).
bool pump(int line, int display, const std::string& text, pid_t child, double limit) {
    std::size_t written = 0;
    std::string tail;
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> buffer(1 << 16);
    while (true) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit)
            return false;
        pollfd fds[2] = {{line, static_cast<short>(written < text.size() ? POLLOUT : 0), 0},
                         {display, POLLIN, 0}};
        poll(fds, display >= 0 ? 2 : 1, 100);
        if (written < text.size() && (fds[0].revents & POLLOUT)) {
            const ssize_t n = write(line, text.data() + written,
                                    std::min<std::size_t>(text.size() - written, 1 << 16));
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        if (display >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = read(display, buffer.data(), buffer.size());
            if (n > 0) {
                tail.append(buffer.data(), static_cast<std::size_t>(n));
                if (tail.find(MARKER) != std::string::npos) return true;
                if (tail.size() > 64) tail.erase(0, tail.size() - 64);
            } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
                return false;
            }
        }
        if (display < 0 && written == text.size()) return true;
        if (waitpid(child, nullptr, WNOHANG) == child) return false;
    }
}

Result finish(pid_t child, std::chrono::steady_clock::time_point start, bool finished, bool kill) {
    Result result;
    result.finished = finished;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (kill) ::kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    result.cpuSeconds = cpuOf(usage);
    return result;
}

Result runOnTerminal(std::vector<std::string> argv, const std::string& text) {
    Line line;
    argv.push_back(line.slave);
    int display = -1;
    const pid_t child = startOnTerminal(argv, display);
    std::vector<char> sink(1 << 16);
    // Discard the start-up screen while waiting for the line to open.
    waitUntil(
        [&] {
            while (read(display, sink.data(), sink.size()) > 0) {
            }
            return line.opened();
        },
        10);
    usleep(200000);
    while (read(display, sink.data(), sink.size()) > 0) {
    }
    const auto start = std::chrono::steady_clock::now();
    const bool done = pump(line.master, display, text, child, 600);
    Result result = finish(child, start, done, true);
    close(display);
    return result;
}

Result runHeadless(const std::string& vexterm, const std::string& text) {
    const std::string dir = "/tmp/vexterm-bench-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string link = dir + "/far", dump = dir + "/screen";
    // vexterm's own pty: the bench is the far end and its hang-up ends the run.
    const pid_t child = startDetached({vexterm, "--headless", "--dump-text", dump, "pty:" + link});
    waitUntil([&] { return access(link.c_str(), F_OK) == 0; }, 10);
    const int far = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios modes{};
    tcgetattr(far, &modes);
    cfmakeraw(&modes);
    tcsetattr(far, TCSANOW, &modes);
    usleep(300000);  // the driver's next check sees the far end come
    const auto start = std::chrono::steady_clock::now();
    bool done = pump(far, -1, text, child, 600);
    // Written: the far end hangs up; vexterm shows what is left and ends.
    tcdrain(far);
    close(far);
    Result result = finish(child, start, done, false);
    std::ifstream in(dump);
    std::stringstream screen;
    screen << in.rdbuf();
    result.finished = done && screen.str().find(MARKER) != std::string::npos;
    unlink(dump.c_str());
    rmdir(dir.c_str());
    return result;
}

struct Activity {
    long long switches = 0;  // voluntary context switches, all threads
    long long runNs = 0;     // time on a CPU, all threads
};

Activity activityOf(pid_t pid) {
    Activity total;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        for (std::string row; std::getline(status, row);)
            if (row.rfind("voluntary_ctxt_switches:", 0) == 0)
                total.switches += std::stoll(row.substr(24));
        std::ifstream sched(task.path() / "schedstat");
        long long ns = 0;
        if (sched >> ns) total.runNs += ns;
    }
    return total;
}

struct Idle {
    double wakeupsPerSecond = 0;
    double corePercent = 0;
};

// The contender on a line with nothing on it, on a terminal whose output the
// bench reads (and drops); measured over `seconds` after a settling second.
Idle idleOnTerminal(std::vector<std::string> argv, double seconds) {
    Line line;
    argv.push_back(line.slave);
    int display = -1;
    const pid_t child = startOnTerminal(argv, display);
    std::vector<char> sink(1 << 16);
    auto drainFor = [&](double span) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(span);
        while (std::chrono::steady_clock::now() < until) {
            pollfd ready{display, POLLIN, 0};
            if (poll(&ready, 1, 50) > 0) {
                if (read(display, sink.data(), sink.size()) <= 0) usleep(50000);
            }
        }
    };
    waitUntil([&] { return line.opened(); }, 10);
    drainFor(1.0);
    const Activity before = activityOf(child);
    const auto start = std::chrono::steady_clock::now();
    drainFor(seconds);
    const Activity after = activityOf(child);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    finish(child, start, true, true);
    close(display);
    Idle idle;
    idle.wakeupsPerSecond = static_cast<double>(after.switches - before.switches) / elapsed;
    idle.corePercent = static_cast<double>(after.runNs - before.runNs) / 1e9 / elapsed * 100;
    return idle;
}

const std::vector<std::string> PICOCOM = {"picocom", "-q", "-b", "115200", "--noreset"};

enum class Display { Terminal, Headless };

void throughput(benchmark::State& state, Display display, const std::string& text, double mib) {
    Result ours, peer;
    for (auto _ : state) {
        peer = runOnTerminal(PICOCOM, text);
        ours = display == Display::Terminal
                   ? runOnTerminal({VEXTERM, "--display", "terminal"}, text)
                   : runHeadless(VEXTERM, text);
        if (!peer.finished || !ours.finished) {
            state.SkipWithError(!peer.finished ? "picocom did not finish"
                                               : "vexterm did not finish");
            return;
        }
        state.SetIterationTime(ours.seconds);
    }
    const double bytes = mib * MIB;
    state.counters["vexterm_MBps"] = bytes / ours.seconds / 1e6;
    state.counters["picocom_MBps"] = bytes / peer.seconds / 1e6;
    state.counters["vs_picocom"] = peer.seconds / ours.seconds;
    state.counters["cpu_ms_per_MiB"] = ours.cpuSeconds * 1000 / mib;
    state.counters["picocom_cpu_ms_per_MiB"] = peer.cpuSeconds * 1000 / mib;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void idle(benchmark::State& state, Display display) {
    Idle ours, peer;
    for (auto _ : state) {
        peer = idleOnTerminal(PICOCOM, 3.0);
        ours = idleOnTerminal(display == Display::Terminal
                                  ? std::vector<std::string>{VEXTERM, "--display", "terminal"}
                                  : std::vector<std::string>{VEXTERM, "--headless"},
                              3.0);
        state.SetIterationTime(3.0);
    }
    state.counters["vexterm_wakeups_per_s"] = ours.wakeupsPerSecond;
    state.counters["picocom_wakeups_per_s"] = peer.wakeupsPerSecond;
    state.counters["vexterm_core_pct"] = ours.corePercent;
    state.counters["picocom_core_pct"] = peer.corePercent;
}

}  // namespace

int main(int argc, char** argv) {
    double mib = 64;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            mib = std::atof(argv[i] + 6);
        } else if (i > 0 && std::isdigit(static_cast<unsigned char>(argv[i][0]))) {
            mib = std::atof(argv[i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    static const std::string text = makeText(static_cast<std::size_t>(mib * MIB));
    const std::string size = std::to_string(static_cast<long>(mib)) + "MiB";
    const struct {
        const char* name;
        Display display;
    } cases[] = {{"vexterm/text_terminal_", Display::Terminal},
                 {"vexterm/headless_", Display::Headless}};
    for (const auto& c : cases) {
        const Display display = c.display;
        benchmark::RegisterBenchmark(
            (c.name + size).c_str(),
            [display, mib](benchmark::State& state) { throughput(state, display, text, mib); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->ComputeStatistics(
                "min",
                [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
            ->ComputeStatistics("max", [](const std::vector<double>& v) {
                return *std::max_element(v.begin(), v.end());
            });
    }
    for (const auto& c : cases) {
        const Display display = c.display;
        const std::string name = std::string(c.name) + "idle";
        benchmark::RegisterBenchmark(name.c_str(),
                                     [display](benchmark::State& state) { idle(state, display); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
