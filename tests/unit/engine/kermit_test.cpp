// Kermit: the packet format and its encodings, two engines against each other in virtual time,
// and the engine against gkermit and C-Kermit on real pseudo-terminals.
#include "kermit.h"

#include <sys/resource.h>

#include <cstring>

#include "engine_testing.h"
#include "port_runner.h"
#include "pty_peer.h"

namespace vexengine {
namespace {

using namespace testing;
using namespace kermit;

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(KermitPacket, MatchesThePublishedExamples) {
    // The classic Send-Init ACK and a data packet, checked by hand with the 6-bit sum rule.
    Bytes out;
    append_packet(out, 0, 'N', {}, 1);
    EXPECT_EQ(out, as_bytes("\x01# N3\r"));
    out.clear();
    append_packet(out, 6, 'Y', {}, 3);
    // LEN counts SEQ, TYPE and three check characters; the CRC covers "%&Y".
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[1], tochar(5));
    // CRC-16/KERMIT of "123456789" is 0x2189.
    EXPECT_EQ(crc(as_bytes("123456789")), 0x2189);
}

TEST(KermitPacket, LongPacketsCarryTheirLengthInAnExtendedHeader) {
    Bytes data(3000, 'a');
    Bytes out;
    append_packet(out, 5, 'D', data, 3);
    ASSERT_EQ(out.size(), 1 + 6 + 3000 + 3 + 1u);
    EXPECT_EQ(out[1], tochar(0));
    EXPECT_EQ(unchar(out[4]) * 95 + unchar(out[5]), 3003u);
}

struct PrefixCase {
    const char* name;
    Prefixes prefixes;
};

TEST(KermitEncoding, EveryByteValueRoundTripsUnderEachPrefixSet) {
    const PrefixCase cases[] = {
        {"control only", {'#', 0, 0}},
        {"8th bit", {'#', '&', 0}},
        {"repeat", {'#', 0, '~'}},
        {"all", {'#', '&', '~'}},
    };
    Bytes input;
    for (int i = 0; i < 256; ++i) input.push_back(static_cast<std::uint8_t>(i));
    input.insert(input.end(), 300, 0);  // a run longer than one repeat count
    input.insert(input.end(), 5, '#');  // runs of the prefixes themselves
    input.insert(input.end(), 4, '~');
    input.insert(input.end(), 3, 0xA6);  // '&' with the 8th bit
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes encoded;
        ASSERT_EQ(encode_data(input, encoded, SIZE_MAX / 2, c.prefixes), input.size());
        for (std::uint8_t b : encoded) {
            EXPECT_GE(b & 0x7F, 32);
            EXPECT_LT(b & 0x7F, 127);
            if (c.prefixes.eighth) {
                EXPECT_EQ(b & 0x80, 0);
            }
        }
        Bytes decoded;
        ASSERT_TRUE(decode_data(encoded, decoded, c.prefixes));
        EXPECT_EQ(decoded, input);
        // A packet's room is never overrun and never ends inside a prefix sequence.
        Bytes part;
        const std::size_t taken = encode_data(input, part, 91, c.prefixes);
        EXPECT_LE(part.size(), 91u);
        Bytes back;
        ASSERT_TRUE(decode_data(part, back, c.prefixes));
        EXPECT_EQ(back, Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(taken)));
    }
    Bytes cut;
    EXPECT_FALSE(decode_data(as_bytes("ab#"), cut, {'#', 0, 0}));
    EXPECT_FALSE(decode_data(as_bytes("~"), cut, {'#', 0, '~'}));
}

TEST(KermitInit, ReadsWhatItWritesAndPeersDefaults) {
    InitParams p;
    p.maxl = 94;
    p.qbin = '&';
    p.chkt = '3';
    p.rept = '~';
    p.capas = capa_long | capa_windows | capa_attributes;
    p.window = 31;
    p.maxlx = 9024;
    p.whatami = whatami_valid | whatami_stream;
    const InitParams q = parse_init(format_init(p));
    EXPECT_EQ(q.maxl, 94u);
    EXPECT_EQ(q.qbin, '&');
    EXPECT_EQ(q.chkt, '3');
    EXPECT_EQ(q.rept, '~');
    EXPECT_EQ(q.capas, p.capas);
    EXPECT_EQ(q.window, 31u);
    EXPECT_EQ(q.maxlx, 9024u);
    EXPECT_EQ(q.whatami, p.whatami);
    // C-Kermit's Send-Init as it sends it: a continued CAPAS byte moves the fields after it.
    const InitParams c = parse_init(as_bytes("~/ @-#Y3~_\">J)0___N\"U1@"));
    EXPECT_EQ(c.window, 30u);
    EXPECT_EQ(c.maxlx, 3999u);
    const InitParams k = parse_init(as_bytes("~/ @-#Y3~^>J)0___N\"U1@"));
    EXPECT_EQ(k.window, 30u);
    EXPECT_EQ(k.maxlx, 3999u);
    EXPECT_EQ(k.whatami & whatami_stream, whatami_stream);
    // A bare minimum (the first fields only) leaves the rest at the protocol's defaults.
    const InitParams m = parse_init(as_bytes("~* @-#"));
    EXPECT_EQ(m.chkt, '1');
    EXPECT_EQ(m.capas, 0u);
    EXPECT_EQ(m.qbin, 0);
}

struct Files {
    ScratchDir source, target;
    std::vector<fs::path> paths;
    std::vector<Bytes> contents;
    // Empty, one byte, binary, and text with line ends.
    explicit Files(std::vector<std::size_t> sizes = {0, 1, 70'000, 0}, std::uint32_t seed = 3) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            Bytes data = random_bytes(sizes[i], seed + static_cast<std::uint32_t>(i));
            if (i == 3) {
                const std::string text = "a line of text\nand another\r\n\n\tend\n";
                for (int n = 0; n < 200; ++n) data.insert(data.end(), text.begin(), text.end());
            }
            contents.push_back(data);
            paths.push_back(source.path() / ("f" + std::to_string(i)));
            write_file(paths.back(), data);
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.filename().string());
        return out;
    }
    // Every file arrived whole under its own name, and nothing else is there.
    void expect_delivered(std::size_t count = SIZE_MAX) const {
        count = std::min(count, paths.size());
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(read_file(target.path() / paths[i].filename()), contents[i]) << "file " << i;
        EXPECT_EQ(listing(target.path()).size(), count);
    }
    // Whatever arrived under a final name is byte for byte what was sent.
    void expect_no_silent_damage() const {
        for (const auto& name : listing(target.path())) {
            if (name.starts_with(partial_prefix)) continue;
            const auto it = std::find_if(paths.begin(), paths.end(),
                                         [&](const fs::path& p) { return p.filename() == name; });
            ASSERT_NE(it, paths.end()) << name;
            EXPECT_EQ(read_file(target.path() / name),
                      contents[static_cast<std::size_t>(it - paths.begin())])
                << "silently different file " << name;
        }
    }
};

// Steps two sessions against each other in virtual time through `line`, which may change bytes.
template <typename Line>
LinkResult run_through(Session& sender, Session& receiver, Line line,
                       std::uint64_t limit_ms = 600'000) {
    auto carry = [&](std::span<const std::uint8_t> in, Bytes& out) {
        for (std::uint8_t b : in) out.push_back(line(b));
    };
    return run_link_through(sender, receiver, carry, carry, limit_ms);
}

struct Pair {
    Files files;
    FileList uploads;
    DownloadDirectory downloads;
    std::unique_ptr<Session> sender, receiver;
    explicit Pair(std::vector<std::size_t> sizes, SessionOptions o = {},
                  ReceiveStore* store = nullptr)
        : files(std::move(sizes)), uploads(files.paths), downloads(files.target.path()) {
        o.protocol = Protocol::Kermit;
        o.uploads = &uploads;
        o.downloads = store ? store : &downloads;
        o.direction = Direction::Send;
        sender = make_session(o);
        o.direction = Direction::Receive;
        receiver = make_session(o);
    }
};

struct LinkCase {
    const char* name;
    unsigned window;
    std::size_t packet;
    bool reliable, parity;
};

TEST(KermitLink, EveryNegotiatedModeDeliversTheBatch) {
    const LinkCase cases[] = {
        {"stop and wait, short packets", 1, 94, false, false},
        {"windows, short packets", 31, 94, false, false},
        {"long packets", 1, 9024, false, false},
        {"windows and long packets", 31, 9024, false, false},
        {"streaming", 31, 9024, true, false},
        {"7-bit line with 8th-bit prefixing", 8, 2000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOptions o;
        o.kermit_window = c.window;
        o.kermit_packet = c.packet;
        o.reliable_link = c.reliable;
        o.parity = c.parity;
        Pair pair({0, 1, 70'000, 0, 300'000}, o);
        // A line with parity carries only seven data bits.
        const LinkResult result = run_through(*pair.sender, *pair.receiver, [&](std::uint8_t b) {
            return c.parity ? static_cast<std::uint8_t>(b & 0x7F) : b;
        });
        EXPECT_EQ(result.sender, StepState::Finished) << pair.sender->failure().text;
        EXPECT_EQ(result.receiver, StepState::Finished) << pair.receiver->failure().text;
        pair.files.expect_delivered();
        EXPECT_EQ(pair.receiver->progress().files_completed, 5u);
        EXPECT_EQ(pair.sender->progress().files_completed, 5u);
    }
}

TEST(KermitLink, RepeatCountsCompressRuns) {
    Pair pair({0});
    const Bytes zeros(200'000, 0);
    write_file(pair.files.paths[0], zeros);
    pair.files.contents[0] = zeros;
    const LinkResult result = run_link(*pair.sender, *pair.receiver);
    EXPECT_EQ(result.receiver, StepState::Finished) << pair.receiver->failure().text;
    pair.files.expect_delivered();
    EXPECT_LT(result.sender_bytes, 20'000u);
}

// Abort-file mid-file, from either end: that file is discarded, the batch goes on.
TEST(KermitLink, AbortFileDiscardsOnlyTheCurrentFile) {
    for (bool at_receiver : {true, false}) {
        SCOPED_TRACE(at_receiver ? "receiver" : "sender");
        Pair pair({200'000, 5'000});
        Session& asking = at_receiver ? *pair.receiver : *pair.sender;
        bool asked = false;
        const LinkResult result = run_through(*pair.sender, *pair.receiver, [&](std::uint8_t b) {
            if (!asked && asking.progress().file_number == 1 &&
                asking.progress().bytes_done > 20'000) {
                asked = true;
                asking.request_skip_file();
            }
            return b;
        });
        EXPECT_TRUE(asked);
        EXPECT_EQ(result.sender, StepState::Finished) << pair.sender->failure().text;
        EXPECT_EQ(result.receiver, StepState::Finished) << pair.receiver->failure().text;
        EXPECT_EQ(listing(pair.files.target.path()), std::vector<std::string>{"f1"});
        EXPECT_EQ(read_file(pair.files.target.path() / "f1"), pair.files.contents[1]);
        for (Session* s : {pair.sender.get(), pair.receiver.get()}) {
            EXPECT_EQ(s->progress().files_skipped, 1u);
            EXPECT_EQ(s->progress().files_completed, 1u);
        }
    }
}

// A store whose disk has only `room` bytes left.
class SmallDisk final : public ReceiveStore {
public:
    SmallDisk(const fs::path& directory, std::uint64_t room) : inner_(directory), room_(room) {}
    std::variant<std::unique_ptr<IncomingFile>, Refusal> open(const IncomingHeader& h) override {
        auto opened = inner_.open(h);
        if (auto* file = std::get_if<std::unique_ptr<IncomingFile>>(&opened))
            return std::make_unique<Limited>(std::move(*file), room_);
        return opened;
    }

private:
    struct Limited final : IncomingFile {
        Limited(std::unique_ptr<IncomingFile> f, std::uint64_t room)
            : f(std::move(f)), room(room) {}
        std::uint64_t resume_offset() const override { return f->resume_offset(); }
        bool write(std::span<const std::uint8_t> b) override { return f->write(b); }
        std::uint64_t length() const override { return f->length(); }
        std::optional<std::string> commit() override { return f->commit(); }
        void abandon() override { f->abandon(); }
        const std::string& error() const override { return f->error(); }
        std::optional<std::uint64_t> space_left() const override { return room; }
        std::unique_ptr<IncomingFile> f;
        std::uint64_t room;
    };
    DownloadDirectory inner_;
    std::uint64_t room_;
};

TEST(KermitLink, FilesTooLargeOrWronglyNamedAreRefusedAndTheBatchGoesOn) {
    Files files({100'000, 500, 0});
    // A name the download policy refuses.
    const fs::path hidden = files.source.path() / ".hidden";
    write_file(hidden, Bytes(10, 'x'));
    files.paths[2] = hidden;
    SmallDisk disk(files.target.path(), 50'000);
    FileList uploads(files.paths);
    SessionOptions o;
    o.protocol = Protocol::Kermit;
    o.uploads = &uploads;
    o.downloads = &disk;
    o.direction = Direction::Send;
    auto sender = make_session(o);
    o.direction = Direction::Receive;
    auto receiver = make_session(o);
    const LinkResult result = run_link(*sender, *receiver);
    EXPECT_EQ(result.sender, StepState::Finished) << sender->failure().text;
    EXPECT_EQ(result.receiver, StepState::Finished) << receiver->failure().text;
    EXPECT_EQ(listing(files.target.path()), std::vector<std::string>{"f1"});
    EXPECT_EQ(sender->progress().files_skipped, 2u);
    EXPECT_EQ(receiver->progress().files_skipped, 2u);
    EXPECT_EQ(receiver->progress().files_completed, 1u);
}

// Packets parsed back out of a session's output (short ones: what a receiver answers).
std::vector<std::pair<char, Bytes>> answers(std::span<const std::uint8_t> out) {
    std::vector<std::pair<char, Bytes>> got;
    for (std::size_t i = 0; i + 4 < out.size(); ++i) {
        if (out[i] != 0x01) continue;
        const std::size_t len = unchar(out[i + 1]);
        if (len < 3 || i + 1 + len >= out.size()) continue;
        got.push_back({static_cast<char>(out[i + 3]),
                       Bytes(out.begin() + static_cast<std::ptrdiff_t>(i + 4),
                             out.begin() + static_cast<std::ptrdiff_t>(i + 2 + len))});
    }
    return got;
}

// A scripted sender: each packet as a peer with the given block check would send it.
struct Script {
    int check;
    unsigned seq = 0;
    Bytes next(char type, std::string_view data, bool init = false) {
        Bytes out;
        append_packet(out, seq++, type, as_bytes(data), init ? 1 : check);
        return out;
    }
};

TEST(KermitReceiver, TakesEachBlockCheckAndKeepsToTheAnnouncedSize) {
    for (int check : {1, 2, 3}) {
        for (bool oversize : {false, true}) {
            SCOPED_TRACE("check " + std::to_string(check) + (oversize ? " oversize" : ""));
            ScratchDir target;
            DownloadDirectory downloads(target.path());
            SessionOptions o;
            o.protocol = Protocol::Kermit;
            o.direction = Direction::Receive;
            o.downloads = &downloads;
            auto receiver = make_session(o);
            Script peer{check};
            std::string init = "~* @-#N";
            init += static_cast<char>('0' + check);
            std::uint64_t now = 0;
            auto send = [&](const Bytes& packet) { return receiver->step(packet, now += 10); };
            receiver->step({}, 0);
            Step step = send(peer.next('S', init, true));
            auto got = answers(step.output);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().first, 'Y');
            ASSERT_GE(got.back().second.size(), 8u);
            EXPECT_EQ(got.back().second[7], '0' + check) << "agrees the check type asked for";
            send(peer.next('F', "name"));
            send(peer.next('A', "1!5"));  // five bytes
            step = send(peer.next('D', oversize ? "abcdef" : "abcde"));
            if (oversize) {
                EXPECT_EQ(step.state, StepState::Failed);
                EXPECT_EQ(receiver->failure().kind, FailureKind::ProtocolError);
                got = answers(step.output);
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.back().first, 'E') << "the peer is told";
                EXPECT_TRUE(listing(target.path()).empty());
                continue;
            }
            send(peer.next('Z', ""));
            step = send(peer.next('B', ""));
            EXPECT_EQ(step.state, StepState::Finished) << receiver->failure().text;
            EXPECT_EQ(read_file(target.path() / "name"), as_bytes("abcde"));
        }
    }
}

TEST(KermitReceiver, ALineOfGarbageEndsInBoundedTime) {
    ScratchDir target;
    DownloadDirectory downloads(target.path());
    SessionOptions o;
    o.protocol = Protocol::Kermit;
    o.direction = Direction::Receive;
    o.downloads = &downloads;
    auto receiver = make_session(o);
    Script peer{3};
    receiver->step({}, 0);
    receiver->step(peer.next('S', "~* @-#N3", true), 1);
    // Damaged packets forever: never a good one, never silence.
    Bytes noise = peer.next('D', "data");
    noise[5] ^= 1;
    Step step{};
    std::uint64_t now = 2;
    for (; now < 600'000; now += 50) {
        step = receiver->step(noise, now);
        if (step.state == StepState::Failed) break;
    }
    EXPECT_EQ(step.state, StepState::Failed);
    EXPECT_LE(now, o.timing.dead_line_ms + 1000u);
}

struct PeerSettings {
    const char* name;
    std::vector<std::string> program;  // before -s FILES / -r
    bool reliable;                     // we offer streaming
    bool batch;
    std::size_t our_packet = 9024;  // the longest packet we offer
};
void PrintTo(const PeerSettings& c, std::ostream* os) { *os << c.name; }

const PeerSettings peer_settings[] = {
    {"gkermit_plain", {"gkermit", "-q"}, false, true},
    {"gkermit_short_packets", {"gkermit", "-q", "-e", "90"}, false, false, 90},
    {"gkermit_streaming", {"gkermit", "-q"}, true, true},
    {"ckermit_plain", {"kermit", "-Y", "-q"}, false, true},
    {"ckermit_short_packets", {"kermit", "-Y", "-q", "-e", "94", "-v", "1"}, false, false, 94},
    {"ckermit_long_packets_windows", {"kermit", "-Y", "-q", "-e", "9024", "-v", "31"}, false, true},
    {"ckermit_streaming", {"kermit", "-Y", "-q", "-e", "9024"}, true, true},
};

class KermitPeer : public ::testing::TestWithParam<PeerSettings> {
protected:
    void SetUp() override {
        if (!have_program(GetParam().program[0].c_str()))
            GTEST_SKIP() << GetParam().program[0] << " is not installed; peer test skipped";
    }
    SessionOptions options() const {
        SessionOptions o;
        o.protocol = Protocol::Kermit;
        o.reliable_link = GetParam().reliable;
        o.kermit_packet = GetParam().our_packet;
        o.timing.dead_line_ms = 10'000;
        return o;
    }
};

TEST_P(KermitPeer, WeReceive) {
    const PeerSettings& c = GetParam();
    Files files(c.batch ? std::vector<std::size_t>{0, 1, 70'000, 0}
                        : std::vector<std::size_t>{70'000});
    std::vector<std::string> argv = c.program;
    argv.push_back("-s");
    for (const auto& name : files.names()) argv.push_back(name);
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    const pid_t peer = start_peer(pty, files.source.path(), argv);
    DownloadDirectory downloads(files.target.path());
    SessionOptions o = options();
    o.direction = Direction::Receive;
    o.downloads = &downloads;
    auto session = make_session(o);
    const StepState end = run_session(*session, pty.master);
    EXPECT_EQ(end, StepState::Finished) << session->failure().text;
    EXPECT_EQ(finish_peer(peer), 0);
    files.expect_delivered();
    EXPECT_EQ(session->progress().files_completed, files.paths.size());
}

TEST_P(KermitPeer, WeSend) {
    const PeerSettings& c = GetParam();
    Files files(c.batch ? std::vector<std::size_t>{0, 1, 70'000, 0}
                        : std::vector<std::size_t>{70'000});
    std::vector<std::string> argv = c.program;
    argv.push_back("-r");
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    const pid_t peer = start_peer(pty, files.target.path(), argv);
    FileList uploads(files.paths);
    SessionOptions o = options();
    o.direction = Direction::Send;
    o.uploads = &uploads;
    auto session = make_session(o);
    const StepState end = run_session(*session, pty.master);
    EXPECT_EQ(end, StepState::Finished) << session->failure().text;
    EXPECT_EQ(finish_peer(peer), 0);
    files.expect_delivered();
}

// Through a relay that flips, drops and duplicates bytes: whichever end says the transfer
// succeeded has the right bytes.
class KermitNoisyPeer : public KermitPeer {};

TEST_P(KermitNoisyPeer, NoisyLineNeverEndsInFalseSuccess) {
    const PeerSettings& c = GetParam();
    for (bool we_send : {false, true}) {
        SCOPED_TRACE(we_send ? "we send" : "we receive");
        Files files({12'000, 1, 0});
        std::vector<std::string> argv = c.program;
        // Short time-outs, so a lost packet costs the peer a second, not its default.
        if (argv[0] == "gkermit") argv.insert(argv.end(), {"-b", "1"});
        argv.push_back(we_send ? "-r" : "-s");
        if (!we_send)
            for (const auto& name : files.names()) argv.push_back(name);
        PtyPair peer_side, our_side;
        ASSERT_GE(peer_side.master, 0);
        ASSERT_GE(our_side.master, 0);
        Relay relay(peer_side.master, our_side.master, {0.0002, 0.00005, 0.00005, 0, 11});
        const pid_t peer =
            start_peer(peer_side, we_send ? files.target.path() : files.source.path(), argv);
        FileList uploads(files.paths);
        DownloadDirectory downloads(files.target.path());
        SessionOptions o = options();
        o.direction = we_send ? Direction::Send : Direction::Receive;
        o.uploads = &uploads;
        o.downloads = &downloads;
        o.timing.answer_ms = 700;
        o.timing.dead_line_ms = 5000;
        auto session = make_session(o);
        const StepState end = run_session(*session, our_side.slave);
        // A peer whose last packet from us was lost waits out its own retries: it is not
        // waited for long once we have given up.
        const int peer_status = finish_peer(peer, end == StepState::Finished ? 20'000 : 3'000);
        if (end == StepState::Finished && we_send) {
            EXPECT_EQ(peer_status, 0);
        }
        // Our success is checked; the peer's exit status is its own (C-Kermit may exit 0 after a
        // cancelled receive), so its files are judged only when we said the batch arrived.
        if (!we_send) files.expect_no_silent_damage();
        if (end == StepState::Finished) files.expect_delivered();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, KermitPeer, ::testing::ValuesIn(peer_settings),
                         [](const auto& info) { return std::string(info.param.name); });

const PeerSettings noisy_settings[] = {
    {"gkermit", {"gkermit", "-q"}, false, true},
    {"ckermit_long_packets_windows", {"kermit", "-Y", "-q", "-e", "9024", "-v", "31"}, false, true},
};
INSTANTIATE_TEST_SUITE_P(Peers, KermitNoisyPeer, ::testing::ValuesIn(noisy_settings),
                         [](const auto& info) { return std::string(info.param.name); });

// C-Kermit sending a batch to a disk too small for its first file: that file is refused by its
// attributes before any data, the next one arrives.
TEST(KermitRefusal, CKermitSkipsTheFileTooLargeForTheDisk) {
    if (!have_program("kermit")) GTEST_SKIP() << "C-Kermit is not installed";
    Files files({200'000, 3'000});
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    const pid_t peer =
        start_peer(pty, files.source.path(), {"kermit", "-Y", "-q", "-s", "f0", "f1"});
    SmallDisk disk(files.target.path(), 64 * 1024);
    SessionOptions o;
    o.protocol = Protocol::Kermit;
    o.direction = Direction::Receive;
    o.downloads = &disk;
    auto session = make_session(o);
    const StepState end = run_session(*session, pty.master);
    EXPECT_EQ(end, StepState::Finished) << session->failure().text;
    finish_peer(peer);
    EXPECT_EQ(listing(files.target.path()), std::vector<std::string>{"f1"});
    EXPECT_EQ(session->progress().files_skipped, 1u);
}

// Abort-file as a ZModem receiver: ZSKIP, and sz goes on with the next file.
TEST(ZModemSkip, TheReceiverSkipsTheCurrentFileAndTakesTheNext) {
    if (!have_program("sz")) GTEST_SKIP() << "lrzsz is not installed";
    Files files({16 * 1024 * 1024, 3'000});
    PtyPair peer_side, our_side;
    ASSERT_GE(peer_side.master, 0);
    ASSERT_GE(our_side.master, 0);
    Relay relay(peer_side.master, our_side.master, {});
    const pid_t peer = start_peer(peer_side, files.source.path(), {"sz", "-q", "f0", "f1"});
    DownloadDirectory downloads(files.target.path());
    SessionOptions o;
    o.protocol = Protocol::ZModem;
    o.direction = Direction::Receive;
    o.downloads = &downloads;
    auto session = make_session(o);
    bool asked = false;
    const StepState end = run_session(*session, our_side.slave, [&](const Progress& p, bool) {
        if (!asked && p.file_number == 1 && p.bytes_done > 0) {
            asked = true;
            session->request_skip_file();
        }
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(end, StepState::Finished) << session->failure().text;
    finish_peer(peer);
    EXPECT_FALSE(fs::exists(files.target.path() / "f0"));
    EXPECT_EQ(read_file(files.target.path() / "f1"), files.contents[1]);
    EXPECT_EQ(session->progress().files_skipped, 1u);
    EXPECT_EQ(session->progress().files_completed, 1u);
}

// Abort-file as a ZModem sender: the file stops where it is, the receiver is told with ZSKIP,
// and the next file goes whole. rz keeps what it got of the cut file under its name (lrzsz has
// no partial files) and says "skipped"; our receiver keeps it partial, never complete.
TEST(ZModemSkip, TheSenderStopsTheCurrentFileAndOffersTheNext) {
    if (!have_program("rz")) GTEST_SKIP() << "lrzsz is not installed";
    for (const bool against_rz : {true, false}) {
        SCOPED_TRACE(against_rz ? "rz" : "our receiver");
        Files files({16 * 1024 * 1024, 3'000});
        PtyPair peer_side, our_side;
        ASSERT_GE(peer_side.master, 0);
        ASSERT_GE(our_side.master, 0);
        Relay relay(peer_side.master, our_side.master, {});
        pid_t peer = -1;
        DownloadDirectory downloads(files.target.path());
        SessionOptions o;
        o.protocol = Protocol::ZModem;
        o.downloads = &downloads;
        o.direction = Direction::Receive;
        auto receiver = make_session(o);
        StepState received = StepState::Running;
        std::thread receiving;
        if (against_rz)
            peer = start_peer(peer_side, files.target.path(), {"rz", "-q", "-b", "-y"});
        else
            receiving = std::thread([&] { received = run_session(*receiver, peer_side.slave); });
        FileList uploads(files.paths);
        o.direction = Direction::Send;
        o.uploads = &uploads;
        auto sender = make_session(o);
        bool asked = false;
        const StepState end = run_session(*sender, our_side.slave, [&](const Progress& p, bool) {
            if (!asked && p.file_number == 1 && p.bytes_done > 0) {
                asked = true;
                sender->request_skip_file();
            }
        });
        if (against_rz)
            EXPECT_EQ(finish_peer(peer), 0);
        else
            receiving.join();
        EXPECT_TRUE(asked);
        EXPECT_EQ(end, StepState::Finished) << sender->failure().text;
        EXPECT_EQ(sender->progress().files_skipped, 1u);
        EXPECT_EQ(sender->progress().files_completed, 1u);
        EXPECT_EQ(read_file(files.target.path() / "f1"), files.contents[1]);
        const fs::path cut = files.target.path() / (against_rz ? "f0" : ".vexpart.f0");
        ASSERT_TRUE(fs::exists(cut));
        EXPECT_LT(fs::file_size(cut), files.contents[0].size());
        if (!against_rz) {
            EXPECT_FALSE(fs::exists(files.target.path() / "f0"));
            EXPECT_EQ(received, StepState::Finished) << receiver->failure().text;
            EXPECT_EQ(receiver->progress().files_skipped, 1u);
            EXPECT_EQ(receiver->progress().files_completed, 1u);
        }
    }
}

}  // namespace
}  // namespace vexengine
