// Many ports in one program: 99 controls, one on every CommPort number, each
// on the tty side of its own pty, all receiving at once. Readers: the
// controls through Input in their OnComm 2 handlers (Driver notification,
// large RThreshold and InBufferSize) in one process, and 99 pyserial ports
// (Debian's python3-serial) driven by one `selectors` loop, in the same run.
// One writer thread feeds the 99 masters alike for both. Each iteration is
// `--rounds` rounds of both, in alternating order; the iteration time is the
// controls' median, the total rates, the readers' CPU (ms of CPU per MiB and
// the share of one core) and the median of the per-round ratios are user
// counters.
//
//   many_ports [--kib=N per port] [--rounds=N] [--python=PATH]
//              [--only=controls|pyserial] [benchmark flags]
//
// --only runs one reader alone (its figures then fill both columns), for
// profiling one side.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial_bench_support.h"

using namespace serialbench;

namespace {

constexpr int PORTS = 99;
constexpr std::size_t CHUNK = 16384;

struct Ptys {
    std::vector<std::unique_ptr<PtyPair>> pairs;
    Ptys() {
        for (int i = 0; i < PORTS; ++i) {
            pairs.push_back(std::make_unique<PtyPair>());
            fcntl(pairs.back()->master, F_SETFL, O_NONBLOCK);
        }
    }
};

// `perPort` bytes to every master, a chunk at a time, round robin: what a
// master does not take now waits for the next pass (or for poll).
void writer(const Ptys& ptys, std::size_t perPort) {
    std::vector<char> chunk(CHUNK);
    for (std::size_t i = 0; i < CHUNK; ++i) chunk[i] = static_cast<char>(i * 31);
    std::vector<std::size_t> sent(PORTS, 0);
    int left = PORTS;
    std::vector<pollfd> waiting;
    while (left > 0) {
        bool moved = false;
        for (int p = 0; p < PORTS; ++p) {
            if (sent[p] >= perPort) continue;
            const std::size_t want = std::min(CHUNK, perPort - sent[p]);
            const ssize_t wrote = write(ptys.pairs[p]->master, chunk.data(), want);
            if (wrote <= 0) continue;
            moved = true;
            sent[p] += static_cast<std::size_t>(wrote);
            if (sent[p] >= perPort) --left;
        }
        if (moved || left == 0) continue;
        waiting.clear();
        for (int p = 0; p < PORTS; ++p)
            if (sent[p] < perPort) waiting.push_back({ptys.pairs[p]->master, POLLOUT, 0});
        poll(waiting.data(), waiting.size(), 100);
    }
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

struct Result {
    double seconds = 0;
    double cpuSeconds = 0;  // the reader's alone
    bool ran = false;
};

Result controls(std::size_t perPort) {
    Ptys ptys;
    vexlink::Application app;
    std::vector<vexlink::Control*> comms;
    std::size_t got = 0;
    for (int p = 0; p < PORTS; ++p) {
        vexplat::comm::mapPort(p + 1, ptys.pairs[p]->slavePath);
        vexlink::Control& comm = app.form().add("Comm" + std::to_string(p + 1));
        comm.set("CommPort", p + 1);
        comm.set("InBufferSize", 32767);
        comm.set("RThreshold", 16384);
        comm.set("Notification", 1);
        comm.onComm([&got](vexlink::Control& c) {
            if (c.getInt("CommEvent") == 2) got += c.getText("Input").size();
        });
        try {
            comm.set("PortOpen", -1);
        } catch (const vexlink::Error& failure) {
            std::fprintf(stderr, "many_ports: COM%d would not open: %s\n", p + 1, failure.what());
            return {};
        }
        comms.push_back(&comm);
    }
    const std::size_t total = perPort * PORTS;
    const auto start = Clock::now();
    const double cpuStart = threadCpuSeconds();
    std::atomic<bool> written{false};
    std::thread sender([&] {
        writer(ptys, perPort);
        written = true;
    });
    // Fewer than RThreshold bytes at the end raise no event 2: the program
    // takes those tails itself once the writer is done.
    while (got < total) {
        vexplat::pumpOnce(written ? 1 : 1000);
        if (written && got < total)
            for (vexlink::Control* comm : comms) got += comm->getText("Input").size();
    }
    Result result{seconds(Clock::now() - start), threadCpuSeconds() - cpuStart, true};
    sender.join();
    for (int p = 0; p < PORTS; ++p) {
        comms[p]->set("PortOpen", 0);
        vexplat::comm::mapPort(p + 1, "");
    }
    return result;
}

// pyserial at its best for many ports: non-blocking ports (timeout=0), one
// selector over them all, and one large read per readiness. Start-up is
// outside the timing; the script reports its own CPU time over the transfer.
Result pyserial(const char* python, std::size_t perPort) {
    Ptys ptys;
    const std::string script =
        "import selectors,serial,sys,time\n"
        "total=int(sys.argv[1])\n"
        "sel=selectors.DefaultSelector()\n"
        "for path in sys.argv[2:]:\n"
        "    s=serial.Serial(path,timeout=0)\n"
        "    sel.register(s.fileno(),selectors.EVENT_READ,s)\n"
        "sys.stdout.write('open\\n'); sys.stdout.flush()\n"
        "cpu=time.process_time()\n"
        "got=0\n"
        "while got<total:\n"
        "    for key,_ in sel.select():\n"
        "        got+=len(key.data.read(65536))\n"
        "sys.stdout.write('%.6f\\n'%(time.process_time()-cpu)); sys.stdout.flush()\n";
    std::vector<std::string> args = {python, "-c", script, std::to_string(perPort * PORTS)};
    for (const auto& pair : ptys.pairs) args.push_back(pair->slavePath);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int report[2];
    if (pipe(report) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(report[1], 1);
        close(report[0]);
        close(report[1]);
        execv(python, argv.data());
        _exit(127);
    }
    close(report[1]);
    FILE* from = fdopen(report[0], "r");
    char line[64] = {};
    Result result;
    if (std::fgets(line, sizeof line, from) && std::strncmp(line, "open", 4) == 0) {
        const auto start = Clock::now();
        std::thread far(writer, std::cref(ptys), perPort);
        if (std::fgets(line, sizeof line, from)) {
            result = {seconds(Clock::now() - start), std::atof(line), true};
        }
        far.join();
    }
    std::fclose(from);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

const char* only = "";  // --only

void receive(benchmark::State& state, std::size_t perPort, int rounds, const char* python) {
    const std::size_t total = perPort * PORTS;
    const double mebibytes = total / 1048576.0;
    for (auto _ : state) {
        std::vector<double> ours, py, vsPy, times, ourCpu, pyCpu, ourShare, pyShare, cpuVsPy;
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order so neither reader always runs on a warm machine.
            Result c, p;
            if (std::strcmp(only, "controls") == 0) {
                c = controls(perPort);
            } else if (std::strcmp(only, "pyserial") == 0) {
                p = pyserial(python, perPort);
                c = p;
            } else if (round % 2) {
                p = pyserial(python, perPort);
                c = controls(perPort);
            } else {
                c = controls(perPort);
                p = pyserial(python, perPort);
            }
            if (!c.ran) {
                state.SkipWithError("the controls did not run");
                return;
            }
            ours.push_back(total / c.seconds / 1e6);
            times.push_back(c.seconds);
            ourCpu.push_back(c.cpuSeconds * 1000 / mebibytes);
            ourShare.push_back(100 * c.cpuSeconds / c.seconds);
            if (p.ran) {
                py.push_back(total / p.seconds / 1e6);
                vsPy.push_back(p.seconds / c.seconds);
                pyCpu.push_back(p.cpuSeconds * 1000 / mebibytes);
                pyShare.push_back(100 * p.cpuSeconds / p.seconds);
                cpuVsPy.push_back(c.cpuSeconds / p.cpuSeconds);
            }
        }
        state.SetIterationTime(median(times));
        state.counters["controls_MBps"] = median(ours);
        state.counters["controls_cpu_ms_per_MiB"] = median(ourCpu);
        state.counters["controls_cpu_pct"] = median(ourShare);
        state.counters["rounds"] = rounds;
        if (static_cast<int>(vsPy.size()) == rounds) {
            state.counters["pyserial_MBps"] = median(py);
            state.counters["pyserial_cpu_ms_per_MiB"] = median(pyCpu);
            state.counters["pyserial_cpu_pct"] = median(pyShare);
            state.counters["vs_pyserial"] = median(vsPy);
            state.counters["cpu_vs_pyserial"] = median(cpuVsPy);
        } else {
            state.SetLabel(std::string("pyserial not available (") + python +
                           " -c 'import serial')");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t kibibytes = 1024;
    int rounds = 5;
    const char* python = "/usr/bin/python3";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--kib=", 6) == 0) {
            kibibytes = std::max<std::size_t>(1, std::strtoul(argv[i] + 6, nullptr, 10));
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
            only = argv[i] + 7;
        } else if (std::strncmp(argv[i], "--python=", 9) == 0) {
            python = argv[i] + 9;
        } else {
            rest.push_back(argv[i]);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    serialbench::timedOncePerRepetition(
        benchmark::RegisterBenchmark(
            ("serial/99_ports_receive_" + std::to_string(kibibytes) + "KiB_each").c_str(),
            [kibibytes, rounds, python](benchmark::State& state) {
                receive(state, kibibytes << 10, rounds, python);
            }),
        benchmark::kMillisecond);
    return serialbench::runBenchmarks(rest);
}
