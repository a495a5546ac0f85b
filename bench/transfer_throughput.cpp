// Transfer throughput: a random file moved by vexlinkx (direct mode) against lrzsz, and by lrzsz on
// both ends in the same iteration, over the same kind of link. The lrzsz program facing vexlinkx
// is the same in both runs, on the same end. Two kinds of link, one row each:
//   socat  two ptys joined by socat, as a null-modem cable: each program on a pty of its own;
//   pty    one pseudo-terminal, no relay: the far program on its master, the program in our role
//          on its slave (a terminal program's pty, where socat's own copying caps nothing).
//
//   transfer_throughput [--zmodem-mib=N] [--small-mib=N] [--bplus-mib=N] [--vexlinkx=PATH]
//                       [benchmark flags]
//
// --vexlinkx runs another build of the engine program in the vexlinkx rows (an older one, to
// compare); the control rows always start the one built with the control.
//
// The control rows move the ZModem file through the whole stack instead: an Application form with
// a control whose port is a pty, Upload or Download set, vexlinkx started by the control, every
// byte through the channel's COMINPUT and COMOUTPUT requests, lrzsz on the pty's slave; against
// the lrzsz pair on a pty of the same kind (the program in our role on the master) in the same
// iteration.
//
// The Kermit rows do the same against C-Kermit (streaming, 9024-byte packets: its fastest on a
// pty) and against gkermit (streaming), 16 MiB each way, over socat only: both talk to their
// controlling terminal, which a pty's master cannot be.
//
// The B+ rows move 16 MiB each way between vexlinkx and the host of the engine tests
// (bplus_host.h, in a thread of this process, on the pair's far end; windows of 9 packets and
// 2048-byte blocks offered by both, CRC-16), over socat: no B+ host program is packaged. Their
// peer pair is lrzsz's sz -> rz over the same kind of pair in the same iteration, the fastest
// transfer that link carries, so vs_peer says what B+'s answer per packet costs against
// streaming; host_cpu is the host's thread in the same run.
//
// Counters: ours and the peer's in MB/s, vs_peer = the peer pair's total time / ours (above 1 is
// faster) and vs_peer_median, the median of the per-iteration ratios; the CPU time per MiB of
// the program in our role against the peer program in the same role (cpu_vs_peer, above 1 is
// cheaper), and of the lrzsz program facing each (far_*: what each makes the far end spend). The
// control rows count the whole process hosting the control plus the engine. ZModem uses 64 MiB
// by default, XModem-1K and YModem 4 MiB (they wait for an answer after every block). Every row
// runs 5 iterations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bplus_host.h"
#include "vexlink/vexlink.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MIB = 1024 * 1024;

std::size_t zmodemMib = 64;
std::size_t smallMib = 4;
std::size_t kermitMib = 16;
std::size_t bplusMib = 16;
std::string engineProgram = VEXLINKX;
fs::path work;
int lostFinalAcks = 0;

// Two ptys joined by socat, as a null-modem cable: `near` and `far` are the
// slave paths of its two ends.
struct Pair {
    pid_t socat = -1;
    int nearHold = -1, farHold = -1;
    std::string near, far;
    explicit Pair(const fs::path& directory) {
        near = (directory / "near-tty").string();
        far = (directory / "far-tty").string();
        fs::remove(near);
        fs::remove(far);
        std::vector<std::string> args = {"socat", "pty,raw,echo=0,link=" + near,
                                         "pty,raw,echo=0,link=" + far};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&socat, "socat", nullptr, nullptr, argv.data(), environ) != 0) socat = -1;
        for (int waited = 0; socat > 0 && waited < 5000 && !(fs::exists(near) && fs::exists(far));
             waited += 5)
            usleep(5000);
    }
    // Held open so that a program's exit is no hang-up for socat, which
    // would otherwise drop the last bytes on their way to the other end.
    bool ready() {
        if (socat <= 0 || !fs::exists(near) || !fs::exists(far)) return false;
        nearHold = open(near.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        farHold = open(far.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return nearHold >= 0 && farHold >= 0;
    }
    ~Pair() {
        if (nearHold >= 0) close(nearHold);
        if (farHold >= 0) close(farHold);
        if (socat <= 0) return;
        kill(socat, SIGTERM);
        waitpid(socat, nullptr, 0);
    }
};

// One pseudo-terminal, raw as socat makes its ends: the far program gets the master as its
// stdin and stdout, the near one the slave (vexlinkx opens it by path).
struct DirectPty {
    int master = -1, slave = -1;
    std::string slavePath;
    DirectPty() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        slavePath = ttyname(slave);
    }
    bool ready() const { return master >= 0 && slave >= 0 && !slavePath.empty(); }
    ~DirectPty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

// Where a program's stdin and stdout go: the tty at `path`, or the open descriptor `fd`, or
// /dev/null when neither is given (the engine opens its own line).
struct Stdio {
    std::string path;
    int fd = -1;
};

// Starts argv in `directory` with `line` as stdin and stdout. A Kermit program gets the tty as its
// controlling terminal in a session of its own: it talks to its controlling terminal.
pid_t spawn(const std::vector<std::string>& args, const fs::path& directory, const Stdio& line,
            bool ctty = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ctty) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    if (line.fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, line.fd, 0);
        posix_spawn_file_actions_adddup2(&actions, line.fd, 1);
    } else if (!line.path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, line.path.c_str(),
                                         ctty ? O_RDWR : O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

double cpuSeconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Exit status 0 within `seconds`; killed and reaped otherwise, or as soon as `done` holds
// (looked at every 100 ms). Its CPU time goes to `cpu`.
template <typename Done>
bool exitedWithin(pid_t pid, int seconds, double* cpu, Done done) {
    int status = 0;
    rusage usage{};
    for (int waited = 0; waited < seconds * 100; ++waited) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            if (cpu) *cpu = cpuSeconds(usage);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (waited % 10 == 9 && done()) break;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
    if (cpu) *cpu = cpuSeconds(usage);
    return false;
}

bool exitedWithin(pid_t pid, int seconds, double* cpu = nullptr) {
    return exitedWithin(pid, seconds, cpu, [] { return false; });
}

struct Timing {
    double seconds = -1;  // negative: failed
    double cpu = 0;       // the program in our role
    double farCpu = 0;    // the lrzsz program facing it
};

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(MIB), q(MIB);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() ||
            std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
    }
    return true;
}

void writeRandom(const fs::path& path, std::size_t size) {
    std::mt19937_64 random(size);
    std::vector<std::uint64_t> words(size / 8);
    for (auto& word : words) word = random();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

struct Protocol {
    const char* engineName;
    std::vector<std::string> send;     // the peer sender, the file name follows
    std::vector<std::string> receive;  // the peer receiver; XModem: the file name follows
    bool receiverNamesFile;
    bool ctty = false;  // the peer talks to its controlling terminal
};

const Protocol zmodem{"zmodem", {"sz", "-q", "-b"}, {"rz", "-q", "-b", "-y"}, false};
const Protocol xmodem1k{"xmodem-1k", {"sx", "-k"}, {"rx", "-c"}, true};
const Protocol ymodem{"ymodem", {"sb", "-k"}, {"rb", "-y"}, false};
const Protocol ckermit{"kermit",
                       {"kermit", "-Y", "-q", "-e", "9024", "-s"},
                       {"kermit", "-Y", "-q", "-e", "9024", "-r"},
                       false,
                       true};
const Protocol gkermit{"kermit", {"gkermit", "-q", "-s"}, {"gkermit", "-q", "-r"}, false, true};

enum class Side { EngineSends, EngineReceives };
enum class Link { Socat, Pty };

// One transfer of `file` over a fresh link: the near program on one end, the far one on the
// other (the near one is in our role). On a direct pty the near one is on the slave, or on the
// master with `nearOnMaster` (where the control has its port).
Timing transfer(const Protocol& protocol, Side side, bool engineNear, const fs::path& file,
                Link link, bool nearOnMaster = false) {
    const fs::path source = file.parent_path();
    const fs::path target = work / "into";
    fs::remove_all(target);
    fs::create_directories(target);
    const std::string name = file.filename().string();
    std::optional<Pair> pair;
    std::optional<DirectPty> pty;
    Stdio nearLine, farLine;
    std::string nearPath;
    if (link == Link::Socat) {
        pair.emplace(work);
        if (!pair->ready()) return {};
        nearPath = pair->near;
        nearLine.path = pair->near;
        farLine.path = pair->far;
    } else {
        pty.emplace();
        if (!pty->ready()) return {};
        nearPath = pty->slavePath;
        nearLine.fd = nearOnMaster ? pty->master : pty->slave;
        farLine.fd = nearOnMaster ? pty->slave : pty->master;
    }
    if (engineNear) nearLine = {};

    std::vector<std::string> near, far;
    const bool nearSends = side == Side::EngineSends;
    auto lrzszSender = [&] {
        auto args = protocol.send;
        args.push_back(name);
        return args;
    };
    auto lrzszReceiver = [&] {
        auto args = protocol.receive;
        if (protocol.receiverNamesFile) args.push_back(name);
        return args;
    };
    if (engineNear) {
        near = {engineProgram, "--device",         nearPath, nearSends ? "--send" : "--receive",
                "--protocol",  protocol.engineName};
        if (nearSends)
            near.push_back((source / name).string());
        else {
            near.insert(near.end(), {"--dir", target.string()});
            if (protocol.receiverNamesFile) near.push_back(name);
        }
    } else {
        near = nearSends ? lrzszSender() : lrzszReceiver();
    }
    far = nearSends ? lrzszReceiver() : lrzszSender();

    const auto start = Clock::now();
    // The receiver first, so the sender's opening is not lost.
    pid_t farPid, nearPid;
    if (nearSends) {
        farPid = spawn(far, target, farLine, protocol.ctty);
        nearPid = spawn(near, source, nearLine, protocol.ctty && !engineNear);
    } else {
        nearPid = spawn(near, target, nearLine, protocol.ctty && !engineNear);
        farPid = spawn(far, source, farLine, protocol.ctty);
    }
    // The transfer's time ends when the first program ends cleanly: rz and sx
    // sometimes linger for half a minute after the other end is done, which
    // is not the transfer's. The other gets 40 s more, untimed; vexlinkx must
    // end cleanly, a lingering lrzsz program may be killed.
    pid_t running[2] = {nearPid, farPid};
    bool clean[2] = {false, false};
    double cpu[2] = {0, 0};
    double seconds = -1;
    for (int waited = 0; seconds < 0 && waited < 120'000 && (running[0] > 0 || running[1] > 0);
         ++waited) {
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            rusage usage{};
            if (running[i] > 0 && wait4(running[i], &status, WNOHANG, &usage) == running[i]) {
                running[i] = -1;
                cpu[i] = cpuSeconds(usage);
                clean[i] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                if (clean[i]) seconds = std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
        if (seconds < 0) usleep(1000);
    }
    // On a direct pty, sz flushes its line as it exits, right after its closing "OO": rz on the
    // slave loses it and asks twice more, 10 s apart. The lrzsz pair's receiver is not waited
    // for once the file has arrived whole (its writes are the file's, so a whole file is done).
    const int receiver = nearSends ? 1 : 0;
    const std::uintmax_t size = fs::file_size(file);
    auto arrived = [&] {
        std::error_code error;
        return fs::file_size(target / name, error) == size && !error;
    };
    for (int i = 0; i < 2; ++i) {
        if (running[i] <= 0) continue;
        const int limit = seconds < 0 ? 0 : 40;
        if (!engineNear && i == receiver && clean[1 - receiver])
            clean[i] = exitedWithin(running[i], limit, &cpu[i], arrived) || arrived();
        else
            clean[i] = exitedWithin(running[i], limit, &cpu[i]);
    }
    // rx flushes its output as it exits, right after its last ACK; when that wins, an XModem
    // sender cannot learn the file arrived (sx lingers, vexlinkx reports failure). The file and
    // rx's clean exit decide then, for both runs alike.
    const bool lostFinalAck =
        engineNear && nearSends && protocol.receiverNamesFile && !clean[0] && clean[1];
    const bool engineOk = !engineNear || clean[0] || lostFinalAck, delivered = seconds >= 0;
    if (!engineOk || !delivered || !sameFile(file, target / name)) return {};
    if (lostFinalAck) ++lostFinalAcks;
    return {seconds, cpu[0], cpu[1]};
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One B+ transfer of `file`: vexlinkx on the pair's near end waits for the host, which runs in
// this thread on the far end. The time runs until vexlinkx has ended, after the host's last
// answer. The host's CPU time goes to `hostCpu`.
Timing bplusTransfer(Side side, const fs::path& file, const std::vector<std::uint8_t>& data,
                     double& hostCpu) {
    const fs::path target = work / "into";
    fs::remove_all(target);
    fs::create_directories(target);
    Pair pair(work);
    if (!pair.ready()) return {};
    const int far = open(pair.far.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (far < 0) return {};
    termios raw{};
    tcgetattr(far, &raw);
    cfmakeraw(&raw);
    tcsetattr(far, TCSANOW, &raw);
    const bool engineSends = side == Side::EngineSends;
    std::vector<std::string> args{engineProgram, "--device", pair.near, "--protocol", "bplus"};
    if (engineSends)
        args.insert(args.end(), {"--send", file.string()});
    else
        args.insert(args.end(), {"--receive", "--dir", target.string()});
    const auto start = Clock::now();
    const pid_t pid = spawn(args, work, {});
    vexengine::testing::bphost::Config config;
    config.ws = config.wr = 8;
    config.bs = 16;
    config.cm = 1;
    vexengine::testing::bphost::Host host(far, config);
    const double cpuBefore = threadCpuSeconds();
    bool hostOk = host.start();
    std::optional<std::vector<std::uint8_t>> uploaded;
    if (hostOk && engineSends) {
        uploaded = host.upload(file.filename().string());
        hostOk = uploaded && *uploaded == data;
    } else if (hostOk) {
        hostOk = host.download(file.filename().string(), data);
    }
    hostCpu = threadCpuSeconds() - cpuBefore;
    double cpu = 0;
    const bool engineOk = exitedWithin(pid, 60, &cpu);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(far);
    if (!hostOk || !engineOk) return {};
    if (!engineSends && !sameFile(file, target / file.filename())) return {};
    return {seconds, cpu, hostCpu};
}

// One row: the lrzsz pair, then ours, in every iteration; ours is the timed one.
template <typename PeerTransfer, typename OurTransfer>
void measure(benchmark::State& state, double bytes, const char* ourFailure,
             PeerTransfer peerTransfer, OurTransfer ourTransfer) {
    double ours = 0, peer = 0, oursCpu = 0, peerCpu = 0, oursFarCpu = 0, peerFarCpu = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const Timing peerRun = peerTransfer();
        const Timing ourRun = ourTransfer();
        if (peerRun.seconds < 0 || ourRun.seconds < 0) {
            state.SkipWithError(peerRun.seconds < 0 ? "peer pair failed" : ourFailure);
            return;
        }
        state.SetIterationTime(ourRun.seconds);
        ours += ourRun.seconds;
        peer += peerRun.seconds;
        oursCpu += ourRun.cpu;
        peerCpu += peerRun.cpu;
        oursFarCpu += ourRun.farCpu;
        peerFarCpu += peerRun.farCpu;
        ratios.push_back(peerRun.seconds / ourRun.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    const double mib = bytes * n / MIB;
    std::sort(ratios.begin(), ratios.end());
    const std::size_t middle = ratios.size() / 2;
    state.counters["ours_MBps"] = bytes * n / ours / 1e6;
    state.counters["peer_MBps"] = bytes * n / peer / 1e6;
    state.counters["vs_peer"] = peer / ours;
    state.counters["vs_peer_median"] =
        ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
    state.counters["ours_cpu_ms_per_MiB"] = oursCpu * 1000 / mib;
    state.counters["peer_cpu_ms_per_MiB"] = peerCpu * 1000 / mib;
    if (oursCpu > 0) state.counters["cpu_vs_peer"] = peerCpu / oursCpu;
    state.counters["far_ours_cpu_ms_per_MiB"] = oursFarCpu * 1000 / mib;
    state.counters["far_peer_cpu_ms_per_MiB"] = peerFarCpu * 1000 / mib;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * n));
}

// One control on COM1, a pty, for every control row; the port stays open between transfers.
class ControlStack {
public:
    ControlStack() : comm_(app_.form().add("Comm1")) {
        farLine_ = vexplat::comm::mapPort(1, "pty");
        comm_.set("CommPort", 1);
        comm_.set("InBufferSize", 32767);
        comm_.set("OutBufferSize", 32767);
        comm_.set("XferProtocol", 5);  // ZModem
        // lrzsz closing the pty's far end as it exits reads as a carrier drop.
        comm_.set("XferCarrierAbort", 0);
        comm_.set("PortOpen", -1);
        comm_.onComm([this](vexlink::Control& c) {
            if (c.getInt("CommEvent") != 100) return;
            const int status = c.getInt("XferStatus");
            if (status == 0 || status == -1) {
                ended_ = true;
                succeeded_ = status == 0;
            }
        });
    }
    ~ControlStack() { comm_.set("PortOpen", 0); }

    // Seconds from setting the property to the control's end of transfer; the CPU time of
    // this process meanwhile and of the engine it started.
    Timing transfer(Side side, const fs::path& file) {
        const fs::path target = work / "into";
        fs::remove_all(target);
        fs::create_directories(target);
        const std::string name = file.filename().string();
        const bool upload = side == Side::EngineSends;
        std::vector<std::string> peer = upload ? std::vector<std::string>{"rz", "-q", "-b", "-y"}
                                               : std::vector<std::string>{"sz", "-q", "-b", name};
        rusage selfBefore{}, childrenBefore{}, selfAfter{}, childrenAfter{};
        getrusage(RUSAGE_SELF, &selfBefore);
        getrusage(RUSAGE_CHILDREN, &childrenBefore);
        const auto start = Clock::now();
        const pid_t pid = spawn(peer, upload ? target : file.parent_path(), {farLine_});
        ended_ = succeeded_ = false;
        comm_.set(upload ? "Upload" : "Download",
                  upload ? file.string() : (target / name).string());
        for (int waited = 0; !ended_ && waited < 300'000; waited += 10) vexplat::pumpOnce(10);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        getrusage(RUSAGE_SELF, &selfAfter);
        double peerCpu = 0;
        const bool peerOk = exitedWithin(pid, 40, &peerCpu);
        // The control reaps its engine once the engine has hung up; until then its time is not
        // counted.
        double engineCpu = 0;
        for (int waited = 0; engineCpu <= 0 && waited < 2000; waited += 10) {
            vexplat::pumpOnce(10);
            getrusage(RUSAGE_CHILDREN, &childrenAfter);
            engineCpu = cpuSeconds(childrenAfter) - cpuSeconds(childrenBefore) - peerCpu;
        }
        if (!ended_ || !succeeded_ || !peerOk || !sameFile(file, target / name)) return {};
        return {seconds, cpuSeconds(selfAfter) - cpuSeconds(selfBefore) + std::max(engineCpu, 0.0),
                peerCpu};
    }

private:
    vexlink::Application app_;
    vexlink::Control& comm_;
    std::string farLine_;
    bool ended_ = false, succeeded_ = false;
};

void runControl(benchmark::State& state, Side side) {
    static ControlStack stack;
    const fs::path file = work / "from" / "zmodem.bin";
    if (!fs::exists(file)) writeRandom(file, zmodemMib * MIB);
    measure(
        state, static_cast<double>(zmodemMib * MIB), "transfer through the control failed",
        [&] { return transfer(zmodem, side, false, file, Link::Pty, true); },
        [&] { return stack.transfer(side, file); });
}

// B+: the peer pair is lrzsz's ZModem (sz -> rz) in our role's direction, over socat too.
void runBPlus(benchmark::State& state, Side side) {
    const fs::path file = work / "from" / "bplus.bin";
    if (!fs::exists(file)) writeRandom(file, bplusMib * MIB);
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> data(std::istreambuf_iterator<char>(in), {});
    double hostCpu = 0, hostOnce = 0;
    measure(
        state, static_cast<double>(bplusMib * MIB), "vexlinkx B+ transfer failed",
        [&] { return transfer(zmodem, side, false, file, Link::Socat); },
        [&] {
            const Timing timing = bplusTransfer(side, file, data, hostOnce);
            hostCpu += hostOnce;
            return timing;
        });
    const double mib = static_cast<double>(bplusMib) * static_cast<double>(state.iterations());
    state.counters["host_cpu_ms_per_MiB"] = hostCpu * 1000 / mib;
}

void run(benchmark::State& state, const Protocol& protocol, Side side, Link link, std::size_t mib) {
    const fs::path file = work / "from" / (std::string(protocol.engineName) + ".bin");
    if (!fs::exists(file)) writeRandom(file, mib * MIB);
    lostFinalAcks = 0;
    measure(
        state, static_cast<double>(mib * MIB), "vexlinkx transfer failed",
        [&] { return transfer(protocol, side, false, file, link); },
        [&] { return transfer(protocol, side, true, file, link); });
    if (lostFinalAcks > 0) state.counters["lost_final_acks"] = lostFinalAcks;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--zmodem-mib=", 13) == 0)
            zmodemMib = std::strtoul(argv[i] + 13, nullptr, 10);
        else if (std::strncmp(argv[i], "--bplus-mib=", 12) == 0)
            bplusMib = std::strtoul(argv[i] + 12, nullptr, 10);
        else if (std::strncmp(argv[i], "--small-mib=", 12) == 0)
            smallMib = std::strtoul(argv[i] + 12, nullptr, 10);
        else if (std::strncmp(argv[i], "--vexlinkx=", 11) == 0)
            engineProgram = argv[i] + 11;
        else
            rest.push_back(argv[i]);
    }
    work = fs::temp_directory_path() / ("vexlink-transfer-bench-" + std::to_string(getpid()));
    fs::create_directories(work / "from");

    struct Case {
        const char* name;
        const Protocol* protocol;
        Side side;
        std::size_t* mib;
        bool bothLinks;
    };
    const Case cases[] = {
        {"zmodem/receive_from_sz", &zmodem, Side::EngineReceives, &zmodemMib, true},
        {"zmodem/send_to_rz", &zmodem, Side::EngineSends, &zmodemMib, true},
        {"xmodem1k/receive_from_sx", &xmodem1k, Side::EngineReceives, &smallMib, true},
        {"xmodem1k/send_to_rx", &xmodem1k, Side::EngineSends, &smallMib, true},
        {"ymodem/receive_from_sb", &ymodem, Side::EngineReceives, &smallMib, true},
        {"ymodem/send_to_rb", &ymodem, Side::EngineSends, &smallMib, true},
        {"kermit/receive_from_ckermit", &ckermit, Side::EngineReceives, &kermitMib, false},
        {"kermit/send_to_ckermit", &ckermit, Side::EngineSends, &kermitMib, false},
        {"kermit/receive_from_gkermit", &gkermit, Side::EngineReceives, &kermitMib, false},
        {"kermit/send_to_gkermit", &gkermit, Side::EngineSends, &kermitMib, false},
    };
    for (const Case& c : cases) {
        for (Link link : {Link::Socat, Link::Pty}) {
            if (link == Link::Pty && !c.bothLinks) continue;
            const std::string name =
                std::string(c.name) + (link == Link::Socat ? "/socat" : "/pty");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [c, link](benchmark::State& state) {
                                             run(state, *c.protocol, c.side, link, *c.mib);
                                         })
                ->UseManualTime()
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (Side side : {Side::EngineReceives, Side::EngineSends}) {
        benchmark::RegisterBenchmark(side == Side::EngineReceives ? "bplus/receive_from_host/socat"
                                                                  : "bplus/send_to_host/socat",
                                     [side](benchmark::State& state) { runBPlus(state, side); })
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    for (Side side : {Side::EngineReceives, Side::EngineSends}) {
        benchmark::RegisterBenchmark(side == Side::EngineReceives
                                         ? "zmodem/control_receive_from_sz/pty"
                                         : "zmodem/control_send_to_rz/pty",
                                     [side](benchmark::State& state) { runControl(state, side); })
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(work);
    return 0;
}
