// The engine on real pseudo-terminals: against lrzsz in both directions of every protocol, and
// against itself through a relay that damages the line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "comm/serial_line.h"
#include "engine_testing.h"
#include "port_runner.h"
#include "pty_peer.h"
#include "session_base.h"
#include "zmodem_frames.h"
#include "zmodem_script.h"

namespace vexengine {
namespace {

using namespace testing;

// A session sending `uploads` with `protocol`, options otherwise as they come.
std::unique_ptr<Session> make_sender(Protocol protocol, FileList& uploads) {
    SessionOptions options;
    options.protocol = protocol;
    options.direction = Direction::Send;
    options.uploads = &uploads;
    return make_session(options);
}

struct PeerCase {
    Protocol protocol;
    std::vector<std::string> peer_send;     // lrzsz sending, the files appended
    std::vector<std::string> peer_receive;  // lrzsz receiving
    bool batch;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << protocol_name(c.protocol); }

const PeerCase peer_cases[] = {
    {Protocol::XModemChecksum, {"sx"}, {"rx"}, false},
    {Protocol::XModemCrc, {"sx"}, {"rx", "-c"}, false},
    {Protocol::XModem1K, {"sx", "-k"}, {"rx", "-c"}, false},
    {Protocol::YModem, {"sb"}, {"rb"}, true},
    // lrzsz's receivers never ask for G: sending, ours falls back to acknowledged blocks.
    {Protocol::YModemG, {"sb"}, {"rb"}, true},
    {Protocol::ZModem, {"sz"}, {"rz"}, true},
};

// Stops the relay and closes our pty's master: our side of the line hangs up.
void hang_up(std::unique_ptr<Relay>& relay, PtyPair& our_side) {
    relay.reset();
    ::close(our_side.master);
    our_side.master = -1;
}

class LrzszPeer : public ::testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override {
        if (!have_program("sz") || !have_program("rz") || !have_program("sx") ||
            !have_program("sb"))
            GTEST_SKIP() << "lrzsz is not installed (apt-get install lrzsz); peer tests skipped";
    }
};

std::vector<std::size_t> sizes_for(const PeerCase& c) {
    return c.batch ? std::vector<std::size_t>{0, 1, 129, 1025, 100000}
                   : std::vector<std::size_t>{129};
}

TEST_P(LrzszPeer, WeReceive) {
    const PeerCase& c = GetParam();
    ScratchDir source, target;
    std::vector<std::string> argv = c.peer_send;
    std::vector<Bytes> contents;
    const auto sizes = sizes_for(c);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        contents.push_back(random_bytes(sizes[i], static_cast<std::uint32_t>(40 + i)));
        argv.push_back("f" + std::to_string(i));
        write_file(source.path() / argv.back(), contents.back());
    }
    // The peer and the engine sit on two ptys joined by a clean relay, as with socat: lrzsz
    // purges its input right after some answers, which a pty with no hop in between loses to.
    PtyPair peer_side, our_side;
    ASSERT_GE(peer_side.master, 0);
    ASSERT_GE(our_side.master, 0);
    auto relay = std::make_unique<Relay>(peer_side.master, our_side.master, Noise{});
    const pid_t peer = start_peer(peer_side, source.path(), argv);
    DownloadDirectory downloads(target.path());
    SessionOptions options;
    options.protocol = c.protocol;
    options.direction = Direction::Receive;
    options.downloads = &downloads;
    options.receive_name = "f0";
    auto session = make_session(options);
    std::atomic<bool> ended{false};
    StepState end = StepState::Running;
    std::thread receiving([&] {
        end = run_session(*session, our_side.slave);
        ended = true;
    });
    EXPECT_EQ(finish_peer(peer), 0);
    // The line hangs up once the peer has gone, as a relay does; sb's closing YModem-G block may
    // have gone with its output, and the batch ends on the hang-up, not at a time-out.
    if (!ended) hang_up(relay, our_side);
    receiving.join();
    EXPECT_EQ(end, StepState::Finished) << session->failure().text;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(read_file(target.path() / ("f" + std::to_string(i))), contents[i])
            << "file " << i;
    EXPECT_EQ(listing(target.path()).size(), sizes.size());
}

TEST_P(LrzszPeer, WeSend) {
    const PeerCase& c = GetParam();
    ScratchDir source, target;
    std::vector<std::filesystem::path> paths;
    std::vector<Bytes> contents;
    const auto sizes = sizes_for(c);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        contents.push_back(random_bytes(sizes[i], static_cast<std::uint32_t>(70 + i)));
        paths.push_back(source.path() / ("f" + std::to_string(i)));
        write_file(paths.back(), contents.back());
    }
    std::vector<std::string> argv = c.peer_receive;
    if (!c.batch) argv.push_back("f0");
    PtyPair peer_side, our_side;
    ASSERT_GE(peer_side.master, 0);
    ASSERT_GE(our_side.master, 0);
    auto relay = std::make_unique<Relay>(peer_side.master, our_side.master, Noise{});
    const pid_t peer = start_peer(peer_side, target.path(), argv);
    FileList uploads(paths);
    auto session = make_sender(c.protocol, uploads);
    std::atomic<bool> ended{false};
    StepState end = StepState::Running;
    std::thread sending([&] {
        end = run_session(*session, our_side.slave);
        ended = true;
    });
    // The peer's exit decides, not a time-out of ours: once it has gone, whatever answer it was
    // going to write is written (or lost with its output), and the line is hung up.
    const int peer_status = finish_peer(peer);
    const bool hung_up = !ended;
    if (hung_up) hang_up(relay, our_side);
    sending.join();
    EXPECT_EQ(peer_status, 0);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Bytes got = read_file(target.path() / ("f" + std::to_string(i)));
        if (!c.batch) {
            // XModem cannot carry the length: the receiver keeps the padding of the last block.
            ASSERT_EQ(got.size() % 128, 0u);
            ASSERT_GE(got.size(), contents[i].size());
            for (std::size_t at = contents[i].size(); at < got.size(); ++at)
                EXPECT_EQ(got[at], 0x1A);
            got.resize(contents[i].size());
        }
        EXPECT_EQ(got, contents[i]) << "file " << i;
    }
    // rx and rb flush their output as they exit, right after writing the last ACK. When that
    // wins the race, an XModem sender never learns the file arrived and rightly ends unsuccessful
    // when the line hangs up (when the ACK got through just before, it ends finished); a YModem
    // sender has had every file acknowledged and ends finished on the hang-up. The files are
    // verified above either way.
    if (hung_up && !c.batch) {
        EXPECT_TRUE(end == StepState::Failed || end == StepState::Finished);
    } else {
        EXPECT_EQ(end, StepState::Finished) << session->failure().text;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, LrzszPeer, ::testing::ValuesIn(peer_cases),
                         [](const auto& info) {
                             std::string name(protocol_name(info.param.protocol));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Against lrzsz through a relay that damages the line: each transfer either delivers the
// identical file or ends unsuccessful, and ends within its bound either way.
struct NoisyPeerCase {
    Protocol protocol;
    Direction ours;
    std::vector<std::string> peer;
};
void PrintTo(const NoisyPeerCase& c, std::ostream* os) {
    *os << protocol_name(c.protocol) << (c.ours == Direction::Send ? " send" : " receive");
}

class LrzszPeerNoisy : public ::testing::TestWithParam<NoisyPeerCase> {
protected:
    void SetUp() override {
        if (!have_program("sz") || !have_program("rz"))
            GTEST_SKIP() << "lrzsz is not installed (apt-get install lrzsz); peer tests skipped";
    }
};

TEST_P(LrzszPeerNoisy, DeliversTheIdenticalFileOrFailsInBoundedTime) {
    using Clock = std::chrono::steady_clock;
    const NoisyPeerCase& c = GetParam();
    const bool batch = c.protocol != Protocol::XModemCrc;
    for (std::uint32_t seed : {11u}) {
        SCOPED_TRACE(seed);
        ScratchDir source, target;
        const Bytes content = random_bytes(12'000, seed);
        const fs::path peer_dir = c.ours == Direction::Send ? target.path() : source.path();
        write_file(source.path() / "n", content);
        std::vector<std::string> argv = c.peer;
        if (c.ours == Direction::Receive || !batch) argv.push_back("n");
        PtyPair peer_side, our_side;
        ASSERT_GE(peer_side.master, 0);
        ASSERT_GE(our_side.master, 0);
        FileList uploads({source.path() / "n"});
        DownloadDirectory downloads(target.path());
        SessionOptions options;
        options.protocol = c.protocol;
        options.direction = c.ours;
        options.uploads = &uploads;
        options.downloads = &downloads;
        options.receive_name = "n";
        auto session = make_session(options);
        const auto started = Clock::now();
        StepState end = StepState::Running;
        int peer_status = -1;
        {
            // One flipped bit in every 9,000 bytes each way: the data gets one, the answers
            // rarely one. lrzsz's recovery from each may take its 10 s.
            Relay relay(peer_side.master, our_side.master, {1.0, 0, 0, 9'000, seed});
            const pid_t peer = start_peer(peer_side, peer_dir, argv);
            end = run_session(*session, our_side.slave);
            peer_status = finish_peer(peer, 30'000);
        }
        const auto took = Clock::now() - started;
        // A few of lrzsz's 10 s recoveries at most; a stuck transfer would meet our own bounds
        // (30 s of silence, 90 s without progress) or the peer's 30 s limit first.
        EXPECT_LT(took, std::chrono::seconds(60));
        // ZModem asks for the damaged data again at once; it must get through.
        if (c.protocol == Protocol::ZModem) {
            EXPECT_EQ(end, StepState::Finished) << session->failure().text;
        }
        Bytes got = read_file(target.path() / "n");
        const bool complete = fs::exists(target.path() / "n");
        if (c.ours == Direction::Receive) {
            // Whatever landed under the final name is what was sent; a finish means it did.
            EXPECT_EQ(complete, end == StepState::Finished);
            if (complete) {
                EXPECT_EQ(got, content) << "silently different file";
            }
        } else if (complete && peer_status == 0) {
            if (!batch && got.size() >= content.size()) got.resize(content.size());
            EXPECT_EQ(got, content) << "the peer kept a different file and exited well";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, LrzszPeerNoisy,
    ::testing::Values(NoisyPeerCase{Protocol::ZModem, Direction::Receive, {"sz"}},
                      NoisyPeerCase{Protocol::ZModem, Direction::Send, {"rz"}},
                      NoisyPeerCase{Protocol::YModem, Direction::Receive, {"sb"}},
                      NoisyPeerCase{Protocol::YModem, Direction::Send, {"rb"}},
                      // rx takes half a minute over one damaged block; our XModem sender
                      // meets noise in the relay test between two engines instead.
                      NoisyPeerCase{Protocol::XModemCrc, Direction::Receive, {"sx"}}),
    [](const auto& info) {
        std::string name(protocol_name(info.param.protocol));
        std::replace(name.begin(), name.end(), '-', '_');
        return name + (info.param.ours == Direction::Send ? "_we_send" : "_we_receive");
    });

// The engine program under a file-size limit: the write past it fails the transfer (exit
// status 1), the peer is told, and nothing lands under the final name.
TEST(EngineProgram, AFileSizeLimitFailsTheReceive) {
    const char* engine = std::getenv("VEXLINKX");
    if (!engine || !have_program("sz")) GTEST_SKIP() << "needs the built vexlinkx and lrzsz";
    ScratchDir source, target;
    write_file(source.path() / "big", random_bytes(200'000, 7));
    PtyPair peer_side, our_side;
    ASSERT_GE(peer_side.master, 0);
    ASSERT_GE(our_side.master, 0);
    Relay relay(peer_side.master, our_side.master, {});
    const pid_t peer = start_peer(peer_side, source.path(), {"sz", "-q", "big"});
    const std::string device = ::ttyname(our_side.slave);
    const pid_t pid = ::fork();
    if (pid == 0) {
        rlimit limited{};
        ::getrlimit(RLIMIT_FSIZE, &limited);
        limited.rlim_cur = 16'384;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(engine, engine, "--device", device.c_str(), "--receive", "--protocol", "zmodem",
                "--dir", target.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(finish_peer(peer), 0) << "the sender was told the transfer failed";
    EXPECT_FALSE(fs::exists(target.path() / "big"));
}

// --baud: any rate a tty takes (read back with termios2 on the tty side), and a line that has
// no rate is a usage error.
TEST(EngineProgram, BaudSetsAnyRateTheLineTakes) {
    const char* engine = std::getenv("VEXLINKX");
    if (!engine || !have_program("sz")) GTEST_SKIP() << "needs the built vexlinkx and lrzsz";
    ScratchDir source, target;
    write_file(source.path() / "file", random_bytes(20'000, 3));
    PtyPair peer_side, our_side;
    ASSERT_GE(peer_side.master, 0);
    ASSERT_GE(our_side.master, 0);
    Relay relay(peer_side.master, our_side.master, {});
    const pid_t peer = start_peer(peer_side, source.path(), {"sz", "-q", "file"});
    const std::string device = ::ttyname(our_side.slave);
    auto run = [&](const std::string& line) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl(engine, engine, "--device", line.c_str(), "--baud", "921600", "--receive",
                    "--protocol", "zmodem", "--dir", target.path().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(device), 0);
    EXPECT_EQ(finish_peer(peer), 0);
    EXPECT_EQ(read_file(target.path() / "file"), read_file(source.path() / "file"));
    const auto line = vexplat::comm::readLineSettings(our_side.slave);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rate, 921600u);
    EXPECT_EQ(run("/dev/null"), 2);
}

// Carries bytes both ways between the peer's pty and ours, and drops whole the `length` bytes we
// send next once the peer has sent its `count`-th `marker`: a block lost as one is when it
// reaches lrzsz before the purge after its answer.
class BlockDroppingRelay {
public:
    BlockDroppingRelay(int peer, int ours, std::uint8_t marker, unsigned count, std::size_t length)
        : thread_([=, this] { run(peer, ours, marker, count, length); }) {}
    ~BlockDroppingRelay() {
        stop_ = true;
        thread_.join();
    }

private:
    void run(int peer, int ours, std::uint8_t marker, unsigned count, std::size_t length) {
        std::uint8_t buffer[4096];
        unsigned markers = 0;
        std::size_t to_drop = 0;
        while (!stop_) {
            pollfd fds[2] = {{peer, POLLIN, 0}, {ours, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                if (!(fds[side].revents & POLLIN)) continue;
                const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
                if (n <= 0) continue;
                Bytes carried;
                for (const std::uint8_t byte : std::span(buffer, static_cast<std::size_t>(n))) {
                    if (side == 0 && byte == marker && ++markers == count) to_drop = length;
                    if (side == 1 && to_drop > 0) {
                        --to_drop;
                        continue;
                    }
                    carried.push_back(byte);
                }
                const int to = side == 0 ? ours : peer;
                for (std::size_t done = 0; done < carried.size();) {
                    const ssize_t w = ::write(to, carried.data() + done, carried.size() - done);
                    if (w <= 0) break;
                    done += static_cast<std::size_t>(w);
                }
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// rx or rb would wait 5 to 10 s for a lost block and clear the line for another second before
// asking again; the probe after the late answer has them ask once the line is quiet. A lost closing
// block is asked for with 'C' again, and rb exits only once it has it.
TEST(XYModemSenderOnAPty, ABlockLostOnTheWayToLrzszIsSentAgainSoon) {
    using namespace std::chrono;
    if (!have_program("rx") || !have_program("rb"))
        GTEST_SKIP() << "lrzsz is not installed (apt-get install lrzsz)";
    constexpr std::size_t block = 3 + 128 + 2;
    struct Case {
        const char* what;
        Protocol protocol;
        std::vector<std::string> receiver;
        std::uint8_t marker;
        unsigned count;  // the answer after which our next block is lost
    };
    const Case cases[] = {
        {"third XModem block", Protocol::XModemCrc, {"rx", "-c", "f"}, ACK, 2},
        // 'C' for block 0, 'C' for block 1, then the 'C' after the file asks for the closing one.
        {"YModem closing block", Protocol::YModem, {"rb"}, 'C', 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir source, target;
        const Bytes content = random_bytes(20 * 128, 8);
        write_file(source.path() / "f", content);
        PtyPair peer_side, our_side;
        ASSERT_GE(peer_side.master, 0);
        ASSERT_GE(our_side.master, 0);
        auto relay = std::make_unique<BlockDroppingRelay>(peer_side.master, our_side.master,
                                                          c.marker, c.count, block);
        const auto start = steady_clock::now();
        const pid_t peer = start_peer(peer_side, target.path(), c.receiver);
        FileList uploads({source.path() / "f"});
        auto session = make_sender(c.protocol, uploads);
        std::atomic<bool> ended{false};
        std::thread sending([&] {
            run_session(*session, our_side.slave);
            ended = true;
        });
        EXPECT_EQ(finish_peer(peer), 0);
        // With the receivers' own seconds: after the EOT (both) and before each 'C' (rb).
        EXPECT_LT(steady_clock::now() - start, seconds(c.protocol == Protocol::YModem ? 9 : 5));
        // The receiver's exit may have flushed its last answer away: hang up.
        if (!ended) {
            relay.reset();
            ::close(our_side.master);
            our_side.master = -1;
        }
        sending.join();
        EXPECT_EQ(read_file(target.path() / "f"), content);
    }
}

// A receiver that announces a buffer size in ZRINIT takes one frame of at most that many bytes,
// ended by ZCRCW; after its ZACK the next data comes in a frame of its own, opened by a ZDATA
// header at the acknowledged place. This receiver takes no data outside such a frame.
TEST(ZModemSenderOnAPty, AReceiverWithABufferGetsFramesThatFitIt) {
    using namespace zmodem;
    using Event = FrameDecoder::Event;
    for (const std::uint16_t buffer : {512, 1500, 4096}) {
        SCOPED_TRACE(buffer);
        ScratchDir source;
        const Bytes content = random_bytes(10'000, 9);
        write_file(source.path() / "f", content);
        FileList uploads({source.path() / "f"});
        PtyPair pty;
        ASSERT_GE(pty.master, 0);
        auto session = make_sender(Protocol::ZModem, uploads);
        StepState end = StepState::Running;
        std::thread runner([&] { end = run_session(*session, pty.slave); });

        auto send = [&](const Header& header) {
            const Bytes bytes = hex_header(header);
            EXPECT_EQ(::write(pty.master, bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
        };
        send({ZRINIT,
              {static_cast<std::uint8_t>(buffer), static_cast<std::uint8_t>(buffer >> 8), 0,
               CANFDX | CANOVIO | CANFC32}});
        FrameDecoder decoder;
        Bytes received;
        std::string fault;
        bool in_frame = false, file_info = false, done = false;
        std::size_t frame_bytes = 0, frames = 0;
        Bytes input(16384);
        while (!done && fault.empty()) {
            pollfd wait{pty.master, POLLIN, 0};
            // Below the sender's 10 s wait for an answer: a sender waiting for one is silent.
            if (::poll(&wait, 1, 8'000) <= 0) {
                fault = "the sender went silent";
                break;
            }
            const ssize_t n = ::read(pty.master, input.data(), input.size());
            if (n <= 0) break;
            const std::span<const std::uint8_t> got(input.data(), static_cast<std::size_t>(n));
            for (std::size_t pos = 0; pos < got.size() && !done && fault.empty();) {
                const Event event = decoder.feed(got, pos);
                if (event == Event::Header) {
                    const Header& header = decoder.header();
                    in_frame = false;
                    if (header.type == ZFILE) {
                        file_info = true;
                    } else if (header.type == ZDATA) {
                        if (header.position() != received.size())
                            fault = "ZDATA at " + std::to_string(header.position());
                        in_frame = true;
                        frame_bytes = 0;
                        ++frames;
                    } else if (header.type == ZEOF) {
                        if (header.position() != received.size())
                            fault = "ZEOF at " + std::to_string(header.position()) + " with " +
                                    std::to_string(received.size()) + " received";
                        send(Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32));
                    } else if (header.type == ZFIN) {
                        send(Header::at(ZFIN, 0));
                        done = true;
                    }
                } else if (event == Event::Subpacket && file_info) {
                    file_info = false;
                    send(Header::at(ZRPOS, 0));
                } else if (event == Event::Subpacket && in_frame) {
                    const auto data = decoder.data();
                    received.insert(received.end(), data.begin(), data.end());
                    frame_bytes += data.size();
                    if (frame_bytes > buffer)
                        fault = std::to_string(frame_bytes) + " bytes in one frame";
                    if (decoder.frame_end() == ZCRCW) {
                        in_frame = false;
                        send(Header::at(ZACK, static_cast<std::uint32_t>(received.size())));
                    } else if (decoder.frame_end() == ZCRCE) {
                        in_frame = false;
                    }
                } else if (event != Event::None) {
                    fault = "damaged or unexpected data";
                }
            }
        }
        if (!fault.empty()) send(Header::at(ZABORT, 0));
        runner.join();
        EXPECT_EQ(fault, "");
        EXPECT_EQ(received.size(), content.size());
        EXPECT_TRUE(received == content);
        EXPECT_EQ(frames, (content.size() + buffer - 1) / buffer);
        EXPECT_EQ(end, StepState::Finished) << session->failure().text;
    }
}

// A pty's master and slave share one mode, and a program on the master that sets it (sz sets
// XON/XOFF and break handling) sends every byte the slave reads through the kernel's slow
// per-character path. The engine on the slave puts its raw mode back while bytes arrive; an
// engine on the master leaves the mode to the program on the slave.
TEST(LineModeOnAPty, TheEngineOnTheSlaveKeepsItsRawModeAndOnTheMasterLeavesIt) {
    using namespace std::chrono;
    for (const bool on_slave : {true, false}) {
        SCOPED_TRACE(on_slave ? "engine on the slave" : "engine on the master");
        ScratchDir target;
        DownloadDirectory downloads(target.path());
        SessionOptions options;
        options.protocol = Protocol::ZModem;
        options.direction = Direction::Receive;
        options.downloads = &downloads;
        auto session = make_session(options);
        PtyPair pty;
        ASSERT_GE(pty.master, 0);
        int& ours = on_slave ? pty.slave : pty.master;
        int& theirs = on_slave ? pty.master : pty.slave;
        StepState end = StepState::Running;
        std::thread runner([&, fd = ours] { end = run_session(*session, fd); });
        // The receiver's first header: the engine has the line in its mode.
        pollfd started{theirs, POLLIN, 0};
        ASSERT_EQ(::poll(&started, 1, 10'000), 1);
        termios mode{};
        ASSERT_EQ(::tcgetattr(pty.slave, &mode), 0);
        mode.c_iflag |= IXON | BRKINT;
        ASSERT_EQ(::tcsetattr(theirs, TCSANOW, &mode), 0);
        auto slave_has_ixon = [&] {
            termios now{};
            return ::tcgetattr(pty.slave, &now) == 0 && (now.c_iflag & IXON);
        };
        // Line noise the receiver passes over while it waits for a header.
        const auto until = steady_clock::now() + (on_slave ? seconds(10) : milliseconds(800));
        while (steady_clock::now() < until && slave_has_ixon()) {
            const std::uint8_t noise = 'x';
            EXPECT_EQ(::write(theirs, &noise, 1), 1);
            std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_EQ(slave_has_ixon(), !on_slave);
        ::close(theirs);  // the line hangs up and the session ends
        theirs = -1;
        runner.join();
        EXPECT_EQ(end, StepState::Failed);
    }
}

// The mode put back on the slave keeps the rate the engine opened the line at, a rate beyond
// the B-constants (250000) too, whatever rate the program on the master set with its mode.
TEST(LineModeOnAPty, TheModePutBackKeepsTheLinesRate) {
    using namespace std::chrono;
    for (const unsigned rate : {250'000u, 115'200u}) {
        for (const speed_t theirs : {B0, B9600}) {  // B0: the master leaves the rate as it is
            SCOPED_TRACE(std::to_string(rate) + (theirs == B0 ? " rate kept" : " set to 9600"));
            ScratchDir target;
            DownloadDirectory downloads(target.path());
            SessionOptions options;
            options.protocol = Protocol::ZModem;
            options.direction = Direction::Receive;
            options.downloads = &downloads;
            auto session = make_session(options);
            PtyPair pty;
            ASSERT_GE(pty.master, 0);
            std::string error;
            const int line = open_raw_line(::ttyname(pty.slave), &error, rate);
            ASSERT_GE(line, 0) << error;
            StepState end = StepState::Running;
            std::thread runner([&] { end = run_session(*session, line); });
            // The receiver's first header: the engine has the line in its mode.
            pollfd started{pty.master, POLLIN, 0};
            EXPECT_EQ(::poll(&started, 1, 10'000), 1);
            termios mode{};
            EXPECT_EQ(::tcgetattr(pty.master, &mode), 0);
            mode.c_iflag |= IXON;
            if (theirs != B0) ::cfsetspeed(&mode, theirs);
            EXPECT_EQ(::tcsetattr(pty.master, TCSANOW, &mode), 0);
            auto raw_again = [&] {
                termios now{};
                return ::tcgetattr(line, &now) == 0 && !(now.c_iflag & IXON);
            };
            auto line_rate = [&] {
                const auto settings = vexplat::comm::readLineSettings(line);
                return settings ? settings->rate : 0;
            };
            const auto until = steady_clock::now() + seconds(10);
            while (steady_clock::now() < until && !(raw_again() && line_rate() == rate)) {
                const std::uint8_t noise = 'x';
                EXPECT_EQ(::write(pty.master, &noise, 1), 1);
                std::this_thread::sleep_for(milliseconds(20));
            }
            EXPECT_TRUE(raw_again());
            EXPECT_EQ(line_rate(), rate);
            ::close(pty.master);
            pty.master = -1;
            runner.join();
            ::close(line);
            EXPECT_EQ(end, StepState::Failed);
        }
    }
}

// Two engines on two ptys, joined by a relay that damages the line.
TEST(NoisyRelay, EveryProtocolDeliversIdenticalFilesOrFails) {
    const Protocol protocols[] = {Protocol::XModemChecksum, Protocol::XModemCrc, Protocol::XModem1K,
                                  Protocol::YModem,         Protocol::YModemG,   Protocol::ZModem,
                                  Protocol::Kermit};
    for (Protocol protocol : protocols) {
        for (bool noisy : {false, true}) {
            // See the virtual-time test: the 8-bit sum gets at most one flipped bit per block.
            Noise noise = protocol == Protocol::XModemChecksum
                              ? Noise{0.001, 0, 0, 140, 5}
                              : Noise{0.0002, 0.0001, 0.0001, 0, 5};
            if (!noisy) noise = {};
            SCOPED_TRACE(std::string(protocol_name(protocol)) + (noisy ? " noisy" : " clean"));
            ScratchDir source, target;
            const bool batch = protocol == Protocol::YModem || protocol == Protocol::YModemG ||
                               protocol == Protocol::ZModem || protocol == Protocol::Kermit;
            std::vector<fs::path> paths;
            std::vector<Bytes> contents;
            for (std::size_t size : batch ? std::vector<std::size_t>{0, 1025, 30000}
                                          : std::vector<std::size_t>{30000}) {
                contents.push_back(random_bytes(size, static_cast<std::uint32_t>(size + 3)));
                paths.push_back(source.path() / ("n" + std::to_string(size)));
                write_file(paths.back(), contents.back());
            }
            PtyPair left, right;
            ASSERT_GE(left.master, 0);
            ASSERT_GE(right.master, 0);
            FileList uploads(paths);
            DownloadDirectory downloads(target.path());
            SessionOptions options;
            options.protocol = protocol;
            options.timing.answer_ms = 1000;
            options.timing.byte_gap_ms = 100;
            options.timing.crc_probe_ms = 300;
            options.timing.dead_line_ms = 4000;
            options.uploads = &uploads;
            options.downloads = &downloads;
            options.receive_name = paths[0].filename().string();
            options.direction = Direction::Send;
            auto sender = make_session(options);
            options.direction = Direction::Receive;
            auto receiver = make_session(options);
            StepState sent = StepState::Running, received = StepState::Running;
            {
                Relay relay(left.master, right.master, noise);
                std::thread sending([&] { sent = run_session(*sender, left.slave); });
                received = run_session(*receiver, right.slave);
                sending.join();
            }
            if (!noisy) {
                EXPECT_EQ(received, StepState::Finished) << receiver->failure().text;
                EXPECT_EQ(sent, StepState::Finished) << sender->failure().text;
            }
            for (const auto& name : listing(target.path())) {
                if (name.starts_with(partial_prefix)) continue;
                const auto it = std::find_if(paths.begin(), paths.end(), [&](const fs::path& p) {
                    return p.filename() == name;
                });
                ASSERT_NE(it, paths.end()) << name;
                EXPECT_EQ(read_file(target.path() / name),
                          contents[static_cast<std::size_t>(it - paths.begin())])
                    << "silently different file " << name;
            }
            if (received == StepState::Finished) {
                EXPECT_EQ(receiver->progress().files_completed, paths.size());
            }
        }
    }
}

}  // namespace
}  // namespace vexengine
