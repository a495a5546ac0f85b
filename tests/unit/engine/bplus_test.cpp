// B+: the wire pieces against the description's own example, then the engine on a real pty
// against the host of bplus_host.h: both directions, both check methods, windows and block
// sizes, a noisy line, a host asking the wrong way, and hostile hosts.
#include "bplus.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "bplus_host.h"
#include "engine_testing.h"
#include "port_runner.h"
#include "pty_peer.h"

namespace vexengine {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

TEST(BPlusWire, TheDescriptionsExamplePacket) {
    // DLE B '7' 'T' "DAS.C" ETX: the check covers the sequence digit through the ETX.
    const Bytes covered{'7', 'T', 'D', 'A', 'S', '.', 'C', 0x03};
    EXPECT_EQ(bplus::checksum(covered), 0x2A);
    EXPECT_EQ(bplus::crc(covered), 0x57FF);
    const Bytes data{'D', 'A', 'S', '.', 'C'};
    Bytes sum, crc;
    bplus::append_packet(sum, 7, 'T', data, bplus::Check::Sum, bplus::QuoteSet::level(1));
    bplus::append_packet(crc, 7, 'T', data, bplus::Check::Crc, bplus::QuoteSet::level(1));
    EXPECT_EQ(sum, (Bytes{0x10, 'B', '7', 'T', 'D', 'A', 'S', '.', 'C', 0x03, 0x2A}));
    EXPECT_EQ(crc, (Bytes{0x10, 'B', '7', 'T', 'D', 'A', 'S', '.', 'C', 0x03, 0x57, 0xFF}));
}

TEST(BPlusWire, QuotingOfBothRangesAndTheParameterFields) {
    // Low controls become DLE c+0x40, the 8th-bit controls DLE c-0x20; what is not in the set
    // goes as it is, except the framing characters.
    bplus::QuoteSet set;
    set.add(0x11);
    set.add(0x93);
    const Bytes data{0x11, 0x93, 0x12, 0x92, 0x03, 0x41};
    Bytes wire;
    bplus::append_packet(wire, 1, 'N', data, bplus::Check::Sum, set);
    const Bytes body(wire.begin() + 4, wire.end() - 2);
    EXPECT_EQ(body, (Bytes{0x10, 0x51, 0x10, 0x73, 0x12, 0x92, 0x10, 0x43, 0x41}));
    EXPECT_TRUE(bplus::QuoteSet::level(3).has(0x9F));
    EXPECT_FALSE(bplus::QuoteSet::level(1).has(0x91));
    EXPECT_TRUE(bplus::QuoteSet::level(2).has(0x91));

    bplus::Params p;
    p.ws = 2;
    p.wr = 3;
    p.bs = 16;
    p.cm = 1;
    p.quote = bplus::QuoteSet::level(2);
    p.fi = 1;
    const auto back = bplus::parse_params(bplus::format_params(p));
    EXPECT_EQ(back.ws, 2u);
    EXPECT_EQ(back.wr, 3u);
    EXPECT_EQ(back.bs, 16u);
    EXPECT_EQ(back.quote.masks, p.quote.masks);
    EXPECT_EQ(back.fi, 1u);
    // A short '+' packet: the quoting level stands for the masks.
    const auto old = bplus::parse_params(Bytes{0, 0, 4, 0, 2});
    EXPECT_FALSE(old.quote_given);
    EXPECT_TRUE(old.quote.has(0x93));
}

// The engine on the slave in a thread; the host on the master.
struct Rig {
    PtyPair pty;
    ScratchDir dir;
    FileList uploads{{}};
    DownloadDirectory downloads{dir.path()};
    std::unique_ptr<Session> session;
    std::thread runner;
    StepState end = StepState::Running;

    explicit Rig(Direction direction, SessionOptions options = {}) {
        options.protocol = Protocol::BPlus;
        options.direction = direction;
        options.uploads = &uploads;
        options.downloads = &downloads;
        opts = options;
    }
    // `watch` sees the progress on the engine's thread, as vexlinkx reports it.
    void run(std::vector<fs::path> files = {},
             std::function<void(Session&, const Progress&)> watch = {}) {
        uploads = FileList(std::move(files));
        session = make_session(opts);
        runner = std::thread([this, watch] {
            end = run_session(*session, pty.slave, [&](const Progress& p, bool) {
                if (watch) watch(*session, p);
            });
        });
    }
    StepState join() {
        runner.join();
        return end;
    }
    SessionOptions opts;
};

SessionOptions quick_options() {
    SessionOptions options;
    options.timing.answer_ms = 1'000;
    options.timing.dead_line_ms = 6'000;
    options.timing.start_ms = 3'000;
    options.timing.stall_ms = 20'000;
    return options;
}

struct LinkCase {
    const char* name;
    Direction ours;
    unsigned host_ws, host_wr, host_bs, host_cm;
    unsigned our_window, our_block;
    std::size_t size;
    bool announce;
    bool classic = false;  // the host sends no '+' packet
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class BPlusHostLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(BPlusHostLink, MovesTheFileByteForByte) {
    const LinkCase& c = GetParam();
    SessionOptions options;
    options.bplus_window = c.our_window;
    options.bplus_block = c.our_block;
    Rig rig(c.ours, options);
    const Bytes data = random_bytes(c.size, static_cast<std::uint32_t>(c.size) + 3);
    bphost::Config config;
    config.ws = c.host_ws;
    config.wr = c.host_wr;
    config.bs = c.host_bs;
    config.cm = c.host_cm;
    config.offer_params = !c.classic;
    if (c.announce) config.announce_size = data.size();
    bphost::Host host(rig.pty.master, config);
    ScratchDir source;
    write_file(source.path() / "up.bin", data);
    rig.run({source.path() / "up.bin"});
    ASSERT_TRUE(host.start());
    if (!c.classic) {
        EXPECT_EQ(host.crc, c.host_cm == 1);
        EXPECT_EQ(host.block, 128 * std::min(c.host_bs, c.our_block));
        EXPECT_EQ(host.terminal_params.size(), 17u) << "all the fields of a '+' packet";
    }
    if (c.ours == Direction::Receive) {
        EXPECT_TRUE(host.download("down.bin", data)) << host.failure;
        ASSERT_EQ(rig.join(), StepState::Finished) << rig.session->failure().text;
        EXPECT_EQ(read_file(rig.dir.path() / "down.bin"), data);
        EXPECT_EQ(listing(rig.dir.path()), std::vector<std::string>{"down.bin"});
    } else {
        auto got = host.upload("HOSTNAME.BIN");
        ASSERT_EQ(rig.join(), StepState::Finished) << rig.session->failure().text;
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, data);
        EXPECT_LE(host.largest_packet, host.block) << "no data packet above the block size";
        EXPECT_FALSE(host.raw_in_set) << "a character of the agreed set went unquoted";
        if (c.size > 0) {
            EXPECT_EQ(rig.session->progress().bytes_done, c.size);
        }
    }
    EXPECT_EQ(rig.session->progress().files_completed, 1u);
    if (c.announce) {
        EXPECT_EQ(rig.session->progress().file_size, c.size);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, BPlusHostLink, ::testing::Values(
    LinkCase{"download_checksum_stop_and_wait_128", Direction::Receive, 0, 0, 1, 0, 4, 16, 5'000, false},
    LinkCase{"download_crc_window_2_2048", Direction::Receive, 1, 1, 16, 1, 4, 16, 120'000, true},
    LinkCase{"download_crc_window_8_1024", Direction::Receive, 8, 8, 8, 1, 8, 16, 60'000, true},
    LinkCase{"download_one_byte", Direction::Receive, 1, 1, 4, 1, 4, 16, 1, true},
    LinkCase{"download_empty", Direction::Receive, 1, 1, 4, 0, 4, 16, 0, true},
    LinkCase{"download_classic_host", Direction::Receive, 0, 0, 0, 0, 4, 16, 3'000, false, true},
    LinkCase{"upload_checksum_stop_and_wait_512", Direction::Send, 0, 0, 4, 0, 4, 16, 7'000, false},
    LinkCase{"upload_crc_window_5_2048", Direction::Send, 4, 4, 16, 1, 4, 16, 150'000, false},
    LinkCase{"upload_crc_our_window_1_block_2", Direction::Send, 8, 8, 16, 1, 0, 2, 9'000, false},
    LinkCase{"upload_empty", Direction::Send, 1, 1, 4, 1, 4, 16, 0, false},
    LinkCase{"upload_classic_host", Direction::Send, 0, 0, 0, 0, 4, 16, 2'000, false, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(BPlusNoisyLine, DeliversTheIdenticalFileOrFailsInBoundedTime) {
    const Bytes data = random_bytes(20'000, 11);
    ScratchDir source;
    write_file(source.path() / "up.bin", data);
    for (Direction ours : {Direction::Receive, Direction::Send}) {
        for (std::uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE((ours == Direction::Receive ? "download, seed " : "upload, seed ") +
                         std::to_string(seed));
            PtyPair host_side;
            SessionOptions options = quick_options();
            options.timing.answer_ms = 500;
            Rig rig(ours, options);
            ASSERT_GE(host_side.master, 0);
            std::optional<Relay> relay;
            relay.emplace(host_side.master, rig.pty.master, Noise{0.0001, 0.0001, 0, 200, seed});
            bphost::Config config;
            config.ws = config.wr = 2;
            config.bs = 8;
            config.answer_ms = 500;
            bphost::Host host(host_side.slave, config);
            const auto began = Clock::now();
            rig.run({source.path() / "up.bin"});
            bool host_done = false;
            std::optional<Bytes> uploaded;
            if (host.start()) {
                if (ours == Direction::Receive)
                    host_done = host.download("down.bin", data);
                else
                    uploaded = host.upload("UP.BIN");
            }
            const StepState end = rig.join();
            relay.reset();
            EXPECT_LT(Clock::now() - began, std::chrono::seconds(60));
            if (ours == Direction::Receive) {
                if (end == StepState::Finished)
                    EXPECT_EQ(read_file(rig.dir.path() / "down.bin"), data);
                else
                    EXPECT_FALSE(fs::exists(rig.dir.path() / "down.bin"));
                (void)host_done;
            } else if (uploaded && end == StepState::Finished) {
                EXPECT_EQ(*uploaded, data);
            }
        }
    }
}

// The host asks for the direction the transfer is not: refused with a failure packet, and the
// transfer ends unsuccessful saying why.
TEST(BPlusHostAsks, TheOtherDirectionIsRefused) {
    for (Direction ours : {Direction::Receive, Direction::Send}) {
        Rig rig(ours, quick_options());
        ScratchDir source;
        write_file(source.path() / "f", random_bytes(100, 1));
        bphost::Host host(rig.pty.master, {});
        rig.run({source.path() / "f"});
        ASSERT_TRUE(host.start());
        host.send_body(ours == Direction::Receive ? Bytes{'T', 'U', 'B', 'X'}
                                                  : Bytes{'T', 'D', 'B', 'X'});
        EXPECT_TRUE(host.expect_failure(5'000));
        EXPECT_EQ(host.failure.substr(0, 1), "E");
        EXPECT_EQ(rig.join(), StepState::Failed);
        const std::string text = rig.session->failure().text;
        EXPECT_NE(text.find(ours == Direction::Receive ? "is a download" : "is an upload"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(listing(rig.dir.path()).empty());
    }
}

struct HostileCase {
    const char* name;
    std::vector<Bytes> packets;  // what the host sends after the parameters
    char code;                   // the terminal's failure packet code; 0 none expected
    FailureKind kind;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class BPlusHostile : public ::testing::TestWithParam<HostileCase> {};

Bytes td(const std::string& name) {
    Bytes b{'T', 'D', 'B'};
    b.insert(b.end(), name.begin(), name.end());
    return b;
}
Bytes ti(const std::string& size) {
    Bytes b{'T', 'I', 'B', 0x00};
    b.insert(b.end(), size.begin(), size.end());
    b.push_back(' ');
    return b;
}

TEST_P(BPlusHostile, RefusedWithAFailurePacketAndNothingLands) {
    const HostileCase& c = GetParam();
    Rig rig(Direction::Receive, quick_options());
    bphost::Host host(rig.pty.master, {});
    rig.run();
    ASSERT_TRUE(host.start());
    for (const auto& body : c.packets) host.send_body(body);
    if (c.code) {
        EXPECT_TRUE(host.expect_failure(5'000));
        EXPECT_EQ(host.failure.substr(0, 1), std::string(1, c.code));
    }
    EXPECT_EQ(rig.join(), StepState::Failed);
    EXPECT_EQ(rig.session->failure().kind, c.kind) << rig.session->failure().text;
    EXPECT_TRUE(listing(rig.dir.path()).empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, BPlusHostile, ::testing::Values(
    HostileCase{"hidden_name", {td(".profile")}, 'E', FailureKind::NameRefused},
    HostileCase{"control_character", {td("a\x1b[2Jb")}, 'E', FailureKind::NameRefused},
    HostileCase{"empty_name", {td("")}, 'E', FailureKind::NameRefused},
    HostileCase{"device_name", {td("CON")}, 'E', FailureKind::NameRefused},
    HostileCase{"absurd_size", {td("big"), ti("99999999999999999999999")}, 'C', FailureKind::FileError},
    HostileCase{"size_beyond_the_disk", {td("big"), ti("900000000000000000")}, 'C', FailureKind::FileError},
    HostileCase{"more_than_announced", {td("long"), ti("3"), Bytes{'N', 'a', 'b', 'c', 'd'}}, 'E', FailureKind::ProtocolError},
    HostileCase{"data_without_a_file", {Bytes{'N', 'x'}}, 'E', FailureKind::ProtocolError},
    HostileCase{"unknown_packet", {Bytes{'Q'}}, 'N', FailureKind::ProtocolError},
    HostileCase{"host_failure_packet", {Bytes{'F', 'C', 'd', 'i', 's', 'k'}}, 0, FailureKind::CancelledByPeer},
    HostileCase{"close_without_a_file", {Bytes{'T', 'C'}}, 0, FailureKind::ProtocolError}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(BPlusHostile, ShortFileUnderItsAnnouncedSizeIsNotComplete) {
    Rig rig(Direction::Receive, quick_options());
    bphost::Host host(rig.pty.master, {});
    rig.run();
    ASSERT_TRUE(host.start());
    host.send_body(td("short"));
    host.send_body(ti("10"));
    host.send_body({'N', '1', '2', '3'});
    host.send_body({'T', 'C'});
    EXPECT_EQ(rig.join(), StepState::Failed);
    EXPECT_NE(rig.session->failure().text.find("3 of the 10"), std::string::npos);
    EXPECT_FALSE(fs::exists(rig.dir.path() / "short"));
}

TEST(BPlusHostile, SilenceAndPanicEndInBoundedTime) {
    {  // no ENQ at all
        Rig rig(Direction::Receive, quick_options());
        const auto began = Clock::now();
        rig.run();
        EXPECT_EQ(rig.join(), StepState::Failed);
        EXPECT_EQ(rig.session->failure().kind, FailureKind::Timeout);
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
    }
    {  // answered, then silent in the middle of a file
        Rig rig(Direction::Receive, quick_options());
        bphost::Host host(rig.pty.master, {});
        const auto began = Clock::now();
        rig.run();
        ASSERT_TRUE(host.start());
        host.send_body(td("partial"));
        host.send_body({'N', 'x', 'y'});
        EXPECT_EQ(rig.join(), StepState::Failed);
        EXPECT_EQ(rig.session->failure().kind, FailureKind::Timeout);
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
        EXPECT_FALSE(fs::exists(rig.dir.path() / "partial"));
    }
    {  // the host gives up with four DLEs while we send
        Rig rig(Direction::Send, quick_options());
        ScratchDir source;
        write_file(source.path() / "f", random_bytes(50'000, 2));
        bphost::Host host(rig.pty.master, {});
        rig.run({source.path() / "f"});
        ASSERT_TRUE(host.start());
        host.send_body({'T', 'U', 'B', 'F'});
        const std::uint8_t panic[] = {0x10, 0x10, 0x10, 0x10};
        ASSERT_EQ(::write(rig.pty.master, panic, sizeof panic), 4);
        EXPECT_EQ(rig.join(), StepState::Failed);
        EXPECT_EQ(rig.session->failure().kind, FailureKind::CancelledByPeer);
    }
}

// A request from the progress report takes effect at the engine's next step: the host goes on
// sending data until the terminal's failure packet comes.
bool send_until_failure(bphost::Host& host) {
    for (int i = 0; i < 100; ++i) {
        host.send_body({'N', 'z'});
        if (host.expect_failure(100)) return true;
    }
    return false;
}

// A local abort tells the host with a failure packet 'A'.
TEST(BPlusAbort, TheHostIsToldWithAFailurePacket) {
    Rig rig(Direction::Receive, quick_options());
    bphost::Host host(rig.pty.master, {});
    rig.run({}, [](Session& s, const Progress& p) {
        if (p.file_number == 1) s.request_abort();
    });
    ASSERT_TRUE(host.start());
    host.send_body(td("file"));
    EXPECT_TRUE(send_until_failure(host));
    EXPECT_EQ(host.failure.substr(0, 1), "A");
    EXPECT_EQ(rig.join(), StepState::Failed);
    EXPECT_EQ(rig.session->failure().kind, FailureKind::Aborted);
}

// One file per transfer: aborting the file reports it skipped and ends the transfer, the host
// told as for an abort.
TEST(BPlusAbort, AbortingTheFileEndsTheTransfer) {
    Rig rig(Direction::Receive, quick_options());
    bphost::Host host(rig.pty.master, {});
    rig.run({}, [](Session& s, const Progress& p) {
        if (p.bytes_done >= 2) s.request_skip_file();
    });
    ASSERT_TRUE(host.start());
    host.send_body(td("file"));
    host.send_body({'N', 'a', 'b'});
    EXPECT_TRUE(send_until_failure(host));
    EXPECT_EQ(host.failure.substr(0, 1), "A");
    EXPECT_EQ(rig.join(), StepState::Failed);
    EXPECT_EQ(rig.session->progress().files_skipped, 1u);
    EXPECT_TRUE(listing(rig.dir.path()).empty());
}

// vexlinkx itself, both ways: --receive --dir takes the host's name, --send the file given.
TEST(BPlusProgram, ReceivesIntoADirectoryAndSendsAFile) {
    const char* engine = std::getenv("VEXLINKX");
    if (!engine) GTEST_SKIP() << "needs the built vexlinkx";
    const Bytes data = random_bytes(30'000, 9);
    ScratchDir source, target;
    write_file(source.path() / "mine.bin", data);
    for (bool receive : {true, false}) {
        PtyPair pty;
        ASSERT_GE(pty.master, 0);
        const std::string device = ::ttyname(pty.slave);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            const std::string file = (source.path() / "mine.bin").string();
            if (receive)
                ::execl(engine, engine, "--device", device.c_str(), "--receive", "--protocol",
                        "bplus", "--dir", target.path().c_str(), static_cast<char*>(nullptr));
            else
                ::execl(engine, engine, "--device", device.c_str(), "--send", "--protocol", "bplus",
                        file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bphost::Host host(pty.master, {});
        EXPECT_TRUE(host.start());
        if (receive) {
            EXPECT_TRUE(host.download("FROMHOST.DAT", data));
        } else {
            auto got = host.upload("ANY.NAME");
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, data);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_file(target.path() / "FROMHOST.DAT"), data);
}

}  // namespace
}  // namespace vexengine
