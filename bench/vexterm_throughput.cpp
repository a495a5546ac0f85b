// vexterm throughput: 64 MiB of text pushed into the far end of a pty and
// shown by vexterm on the text-terminal display in a real terminal (a tmux
// pane of 80 x 25), against picocom relaying the same bytes into a pane of
// its own in the same round; and vexterm headless against picocom relaying
// to a terminal that reads and discards (a pty master), its cheapest.
//
//   vexterm_throughput [--mib=N | N] [--rounds=R] [--benchmark_filter=...]
//
// A pane run is done when tmux has drawn the end marker, the last line, on
// the pane (its screen is read with capture-pane every 20 ms, for both
// contenders alike); headless, when vexterm has shown it and ended after the
// hang-up. Each benchmark runs R paired rounds (default 5), picocom first,
// and reports medians: MB/s of both, the median of the rounds' ratios to
// picocom, CPU time (user + system) per MiB of the contender and of the tmux
// server that drew it.
//
// Idle: each contender with its line open and nothing on it, on a terminal
// whose output is read, for three seconds after it settled: its wake-ups a
// second (voluntary context switches of all its threads) and its share of a
// core (run time from schedstat), picocom's beside them, medians of R rounds.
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

// The contender on a pty whose master is read and discarded: a terminal
// that costs nothing, the best a relay can have.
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

// CPU time (user + system) a process not our child has used so far.
double cpuOfProcess(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// A tmux server of its own with one 80 x 25 pane running the contender.
class Pane {
public:
    explicit Pane(const std::vector<std::string>& argv) {
        static int panes = 0;
        socket_ = "vexterm-bench-" + std::to_string(getpid()) + "-" + std::to_string(++panes);
        std::string command = "exec";
        for (const std::string& a : argv) command += " " + shellQuoted(a);
        tmux("new-session -d -x 80 -y 25 -s bench " + shellQuoted(command));
        tmux("set-option -t bench remain-on-exit on");
        contender_ = std::atoi(tmux("display-message -p -t bench '#{pane_pid}'").c_str());
        server_ = std::atoi(tmux("display-message -p -t bench '#{pid}'").c_str());
        path_ = tmux("display-message -p -t bench '#{socket_path}'");
        if (!path_.empty() && path_.back() == '\n') path_.pop_back();
    }
    ~Pane() {
        tmux("kill-server");
        // The server leaves its socket behind.
        if (!path_.empty()) unlink(path_.c_str());
    }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    std::string tmux(const std::string& arguments) const {
        return output("tmux -L " + socket_ + " -f /dev/null " + arguments + " 2>/dev/null");
    }
    bool shows(const std::string& text) const {
        return tmux("capture-pane -p -t bench").find(text) != std::string::npos;
    }
    pid_t contender() const { return contender_; }
    pid_t server() const { return server_; }

private:
    std::string socket_;
    std::string path_;
    pid_t contender_ = 0;
    pid_t server_ = 0;
};

// What tmux has drawn is looked at this often while the stream goes in.
constexpr auto PANE_LOOK = std::chrono::milliseconds(20);

Result runInPane(std::vector<std::string> argv, const std::string& text, double& serverCpu) {
    Line line;
    argv.push_back(line.slave);
    Pane pane(argv);
    Result result;
    if (pane.contender() <= 0 || !waitUntil([&] { return line.opened(); }, 10)) return result;
    usleep(300000);  // the start-up screen drawn
    const double cpuBefore = cpuOfProcess(pane.contender());
    const double serverBefore = cpuOfProcess(pane.server());
    const auto start = std::chrono::steady_clock::now();
    auto lastLook = start;
    std::size_t written = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(300)) {
        pollfd ready{line.master, static_cast<short>(written < text.size() ? POLLOUT : 0), 0};
        poll(&ready, 1, static_cast<int>(PANE_LOOK.count()));
        if (written < text.size() && (ready.revents & POLLOUT)) {
            const ssize_t n = write(line.master, text.data() + written,
                                    std::min<std::size_t>(text.size() - written, 1 << 16));
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLook < PANE_LOOK) continue;
        lastLook = now;
        if (written == text.size() && pane.shows(MARKER)) {
            result.finished = true;
            break;
        }
        if (kill(pane.contender(), 0) != 0) break;
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpuSeconds = cpuOfProcess(pane.contender()) - cpuBefore;
    serverCpu = cpuOfProcess(pane.server()) - serverBefore;
    return result;
}

const std::vector<std::string> PICOCOM = {"picocom", "-q", "-b", "115200", "--noreset"};

enum class Display { Terminal, Headless };

int rounds = 5;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void throughput(benchmark::State& state, Display display, const std::string& text, double mib) {
    const double bytes = mib * MIB;
    std::vector<double> ours, peers, ratios, cpu, peerCpu, server, peerServer;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double peerServerCpu = 0, serverCpu = 0;
            // Headless, vexterm draws nothing: picocom writes to a discarding terminal.
            const Result peer = display == Display::Terminal
                                    ? runInPane(PICOCOM, text, peerServerCpu)
                                    : runOnTerminal(PICOCOM, text);
            const Result us = display == Display::Terminal
                                  ? runInPane({VEXTERM, "--display", "terminal"}, text, serverCpu)
                                  : runHeadless(VEXTERM, text);
            if (!peer.finished || !us.finished) {
                state.SkipWithError(!peer.finished ? "picocom did not finish"
                                                   : "vexterm did not finish");
                return;
            }
            ours.push_back(bytes / us.seconds / 1e6);
            peers.push_back(bytes / peer.seconds / 1e6);
            ratios.push_back(peer.seconds / us.seconds);
            cpu.push_back(us.cpuSeconds * 1000 / mib);
            peerCpu.push_back(peer.cpuSeconds * 1000 / mib);
            server.push_back(serverCpu * 1000 / mib);
            peerServer.push_back(peerServerCpu * 1000 / mib);
        }
        state.SetIterationTime(bytes / 1e6 / median(ours));
    }
    state.counters["vexterm_MBps"] = median(ours);
    state.counters["picocom_MBps"] = median(peers);
    state.counters["vs_picocom"] = median(ratios);
    state.counters["vs_picocom_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["cpu_ms_per_MiB"] = median(cpu);
    state.counters["picocom_cpu_ms_per_MiB"] = median(peerCpu);
    if (display == Display::Terminal) {
        state.counters["tmux_cpu_ms_per_MiB"] = median(server);
        state.counters["picocom_tmux_cpu_ms_per_MiB"] = median(peerServer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));  // per median round
}

void idle(benchmark::State& state, Display display) {
    std::vector<double> wakeups, peerWakeups, core, peerCore;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const Idle peer = idleOnTerminal(PICOCOM, 3.0);
            const Idle us =
                idleOnTerminal(display == Display::Terminal
                                   ? std::vector<std::string>{VEXTERM, "--display", "terminal"}
                                   : std::vector<std::string>{VEXTERM, "--headless"},
                               3.0);
            wakeups.push_back(us.wakeupsPerSecond);
            peerWakeups.push_back(peer.wakeupsPerSecond);
            core.push_back(us.corePercent);
            peerCore.push_back(peer.corePercent);
        }
        state.SetIterationTime(3.0 * rounds);
    }
    state.counters["vexterm_wakeups_per_s"] = median(wakeups);
    state.counters["picocom_wakeups_per_s"] = median(peerWakeups);
    state.counters["vexterm_core_pct"] = median(core);
    state.counters["picocom_core_pct"] = median(peerCore);
}

}  // namespace

int main(int argc, char** argv) {
    double mib = 64;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            mib = std::atof(argv[i] + 6);
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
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
    } cases[] = {{"vexterm/tmux_pane_", Display::Terminal},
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
        // Idle on a terminal whose output is read: the contender's own wake-ups.
        const std::string name =
            c.display == Display::Terminal ? "vexterm/text_terminal_idle" : "vexterm/headless_idle";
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
