// The protocol cores against each other in virtual time: clean and noisy lines, dead lines,
// hostile peers, resume, and local file failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine_testing.h"
#include "session_base.h"
#include "xymodem.h"
#include "zmodem_frames.h"

namespace vexengine {
namespace {

using namespace testing;

struct ProtocolCase {
    Protocol protocol;
    bool batch;
};

SessionOptions options_for(Protocol protocol, Direction direction, UploadQueue* uploads,
                           ReceiveStore* downloads) {
    SessionOptions options;
    options.protocol = protocol;
    options.direction = direction;
    options.uploads = uploads;
    options.downloads = downloads;
    return options;
}

const ProtocolCase all_protocols[] = {
    {Protocol::XModemChecksum, false}, {Protocol::XModemCrc, false}, {Protocol::XModem1K, false},
    {Protocol::YModem, true},          {Protocol::YModemG, true},    {Protocol::ZModem, true},
    {Protocol::Kermit, true},
};

struct Transfer {
    ScratchDir source, target;
    std::vector<fs::path> paths;
    std::vector<Bytes> contents;
    std::unique_ptr<FileList> uploads;
    std::unique_ptr<DownloadDirectory> downloads;
    std::unique_ptr<Session> sender, receiver;

    Transfer(Protocol protocol, const std::vector<std::size_t>& sizes, Timing timing = {}) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            paths.push_back(source.path() / ("file" + std::to_string(i) + ".bin"));
            contents.push_back(random_bytes(sizes[i], static_cast<std::uint32_t>(i + 1)));
            write_file(paths.back(), contents.back());
        }
        uploads = std::make_unique<FileList>(paths);
        downloads = std::make_unique<DownloadDirectory>(target.path());
        SessionOptions options;
        options.protocol = protocol;
        options.timing = timing;
        options.uploads = uploads.get();
        options.downloads = downloads.get();
        options.receive_name = "file0.bin";
        options.direction = Direction::Send;
        sender = make_session(options);
        options.direction = Direction::Receive;
        receiver = make_session(options);
    }

    bool delivered_all() const {
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (read_file(target.path() / paths[i].filename()) != contents[i]) return false;
        return listing(target.path()).size() == paths.size();
    }
    // Whatever landed under a final name is byte for byte what was sent.
    void expect_no_wrong_file() const {
        for (const auto& name : listing(target.path())) {
            if (name.starts_with(partial_prefix)) continue;
            bool known = false;
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (paths[i].filename() == name) {
                    known = true;
                    EXPECT_EQ(read_file(target.path() / name), contents[i])
                        << "silently different file " << name;
                }
            }
            EXPECT_TRUE(known) << name;
        }
    }
};

// A fast clock for the noisy runs, so the retries do not take real minutes of virtual time.
Timing quick_timing() {
    Timing timing;
    timing.answer_ms = 1000;
    timing.byte_gap_ms = 100;
    timing.crc_probe_ms = 300;
    timing.dead_line_ms = 5000;
    return timing;
}

TEST(Sessions, EveryProtocolDeliversOddSizesAndBatches) {
    for (const auto& c : all_protocols) {
        const std::vector<std::vector<std::size_t>> batches =
            c.batch ? std::vector<std::vector<std::size_t>>{{0, 1, 129, 1025, 70000}}
                    : std::vector<std::vector<std::size_t>>{{0}, {1}, {129}, {1025}, {70000}};
        for (const auto& sizes : batches) {
            Transfer transfer(c.protocol, sizes);
            const LinkResult result = run_link(*transfer.sender, *transfer.receiver);
            SCOPED_TRACE(std::string(protocol_name(c.protocol)) + " first size " +
                         std::to_string(sizes[0]));
            EXPECT_EQ(result.sender, StepState::Finished) << transfer.sender->failure().text;
            EXPECT_EQ(result.receiver, StepState::Finished) << transfer.receiver->failure().text;
            EXPECT_TRUE(transfer.delivered_all());
            EXPECT_EQ(transfer.receiver->progress().files_completed, sizes.size());
        }
    }
}

// Every transfer through a noisy line either delivers identical files or ends unsuccessful.
// The 8-bit sum catches any single flipped bit in a block but not every pair of errors, nor a
// duplicated or dropped byte that shifts the block (one in 256 slip through), so that variant
// gets flips only, at most one per block.
TEST(Sessions, NoisyLineNeverDeliversADifferentFile) {
    for (const auto& c : all_protocols) {
        unsigned successes = 0;
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            Noise noise{0.0003, 0.0001, 0.0001, 0, seed};
            if (c.protocol == Protocol::XModemChecksum) noise = {0.002, 0, 0, 140, seed};
            const std::vector<std::size_t> sizes =
                c.batch ? std::vector<std::size_t>{3000, 20000} : std::vector<std::size_t>{20000};
            Transfer transfer(c.protocol, sizes, quick_timing());
            const LinkResult result = run_link(*transfer.sender, *transfer.receiver, noise);
            SCOPED_TRACE(std::string(protocol_name(c.protocol)) + " seed " + std::to_string(seed));
            ASSERT_NE(result.receiver, StepState::Running) << "no end in bounded time";
            if (result.receiver == StepState::Finished) {
                EXPECT_TRUE(transfer.delivered_all());
                ++successes;
            } else if (std::getenv("VEXENGINE_TRACE")) {
                std::fprintf(stderr, "%s seed %u: receiver %s / sender %s\n",
                             std::string(protocol_name(c.protocol)).c_str(), seed,
                             transfer.receiver->failure().text.c_str(),
                             transfer.sender->failure().text.c_str());
            }
            transfer.expect_no_wrong_file();
        }
        // YModem-G gives up at the first error by design; the others must recover from most.
        if (c.protocol != Protocol::YModemG) {
            EXPECT_GE(successes, 6u) << protocol_name(c.protocol);
        }
    }
}

TEST(Sessions, DeadLineEndsEveryTransferInBoundedTime) {
    for (const auto& c : all_protocols) {
        for (Direction direction : {Direction::Send, Direction::Receive}) {
            Transfer transfer(c.protocol, {100});
            Session& lonely = direction == Direction::Send ? *transfer.sender : *transfer.receiver;
            std::uint64_t now = 0;
            Step step = lonely.step({}, now);
            while (step.state == StepState::WaitInput || step.state == StepState::Running) {
                now = std::max(now + 1, step.deadline_ms);
                step = lonely.step({}, now);
            }
            SCOPED_TRACE(std::string(protocol_name(c.protocol)) +
                         (direction == Direction::Send ? " send" : " receive"));
            EXPECT_EQ(step.state, StepState::Failed);
            EXPECT_EQ(lonely.failure().kind, FailureKind::Timeout);
            EXPECT_LE(now, 100'000u);
        }
    }
}

TEST(Sessions, LineDyingMidTransferEndsWithinTheDeadLine) {
    for (const auto& c : all_protocols) {
        Transfer transfer(c.protocol, {200000});
        std::uint64_t now = 0;
        Bytes for_sender, for_receiver;
        Step r{}, s{};
        // Run until some data has moved, then cut the line.
        while (transfer.receiver->progress().bytes_done < 4096 && now < 1'000'000) {
            s = transfer.sender->step(for_sender, now);
            for_sender.clear();
            for_receiver.assign(s.output.begin(), s.output.end());
            r = transfer.receiver->step(for_receiver, now);
            for_sender.assign(r.output.begin(), r.output.end());
            now += 10;
        }
        ASSERT_GE(transfer.receiver->progress().bytes_done, 4096u) << protocol_name(c.protocol);
        const std::uint64_t cut = now;
        for (Session* side : {transfer.sender.get(), transfer.receiver.get()}) {
            std::uint64_t clock = cut;
            Step step = side->step({}, clock);
            while (step.state == StepState::WaitInput || step.state == StepState::Running) {
                clock = std::max(clock + 1, step.deadline_ms);
                step = side->step({}, clock);
            }
            EXPECT_EQ(step.state, StepState::Failed) << protocol_name(c.protocol);
            EXPECT_LE(clock - cut, Timing{}.dead_line_ms + Timing{}.answer_ms)
                << protocol_name(c.protocol);
        }
        EXPECT_EQ(listing(transfer.target.path()).size(), c.protocol == Protocol::ZModem ? 1u : 0u)
            << "only a ZModem partial file may stay behind";
    }
}

TEST(Sessions, LocalAbortCancelsThePeer) {
    for (const auto& c : all_protocols) {
        Transfer transfer(c.protocol, {50000});
        transfer.receiver->step({}, 0);
        transfer.receiver->request_abort();
        const Step step = transfer.receiver->step({}, 1);
        EXPECT_EQ(step.state, StepState::Failed);
        EXPECT_EQ(transfer.receiver->failure().kind, FailureKind::Aborted);
        if (c.protocol == Protocol::Kermit) {
            ASSERT_GE(step.output.size(), 4u);
            EXPECT_EQ(step.output[3], 'E') << "an error packet";
        } else {
            EXPECT_EQ(Bytes(step.output.begin(), step.output.begin() + 5), Bytes(5, CAN));
        }
    }
}

// --- ZModem crash recovery --------------------------------------------------------------

TEST(ZModemResume, ContinuesAPartialFileFromItsLength) {
    ScratchDir source, target;
    const Bytes data = random_bytes(100000, 9);
    const fs::path path = source.path() / "big.bin";
    write_file(path, data);
    DownloadDirectory downloads(target.path());

    {
        FileList uploads({path});
        SessionOptions options =
            options_for(Protocol::ZModem, Direction::Send, &uploads, &downloads);
        auto sender = make_session(options);
        options.direction = Direction::Receive;
        auto receiver = make_session(options);
        Bytes to_receiver, to_sender;
        std::uint64_t now = 0;
        while (receiver->progress().bytes_done < 30000) {
            auto s = sender->step(to_sender, now);
            to_receiver.assign(s.output.begin(), s.output.end());
            auto r = receiver->step(to_receiver, now);
            to_sender.assign(r.output.begin(), r.output.end());
            ++now;
        }
        receiver->request_abort();
        receiver->step({}, now);
    }
    ASSERT_EQ(listing(target.path()),
              std::vector<std::string>{std::string(partial_prefix) + "big.bin"});
    const auto partial = fs::file_size(target.path() / (std::string(partial_prefix) + "big.bin"));

    for (bool ask : {true}) {
        FileList uploads({path});
        SessionOptions options =
            options_for(Protocol::ZModem, Direction::Send, &uploads, &downloads);
        options.zmodem_resume = ask;
        auto sender = make_session(options);
        options.direction = Direction::Receive;
        auto receiver = make_session(options);
        const LinkResult result = run_link(*sender, *receiver);
        EXPECT_EQ(result.receiver, StepState::Finished) << receiver->failure().text;
        EXPECT_EQ(read_file(target.path() / "big.bin"), data);
        // Escaping costs random data about 3%; starting over would cost the whole partial part.
        const std::size_t rest = data.size() - partial;
        EXPECT_LT(result.sender_bytes, rest + rest / 20 + 1000) << "the sender started over";
        EXPECT_GT(partial, 20000u);
        EXPECT_EQ(listing(target.path()), std::vector<std::string>{"big.bin"});
    }
}

TEST(ZModemResume, SameFileIsKnownByItsTimeAndADifferentOneStartsOver) {
    ScratchDir source, target;
    const Bytes data = random_bytes(5000, 3);
    const fs::path path = source.path() / "f.bin";
    write_file(path, data);
    struct stat info {};
    ::stat(path.c_str(), &info);
    const fs::path partial = target.path() / (std::string(partial_prefix) + "f.bin");

    struct Case {
        Bytes partial_content;
        bool same_time;
        std::uint64_t expect_sent_below;
    };
    const Case cases[] = {
        {Bytes(data.begin(), data.begin() + 4000), true, 2000},  // resumed at 4000
        {random_bytes(4000, 77), false, 100000},                 // another file: from 0
    };
    for (const auto& c : cases) {
        write_file(partial, c.partial_content);
        timespec times[2] = {{0, UTIME_OMIT}, {c.same_time ? info.st_mtim.tv_sec : 12345, 0}};
        ::utimensat(AT_FDCWD, partial.c_str(), times, 0);
        FileList uploads({path});
        DownloadDirectory downloads(target.path());
        SessionOptions options =
            options_for(Protocol::ZModem, Direction::Send, &uploads, &downloads);
        auto sender = make_session(options);
        options.direction = Direction::Receive;
        auto receiver = make_session(options);
        const LinkResult result = run_link(*sender, *receiver);
        EXPECT_EQ(result.receiver, StepState::Finished);
        EXPECT_EQ(read_file(target.path() / "f.bin"), data);
        EXPECT_LT(result.sender_bytes, c.expect_sent_below);
        fs::remove(target.path() / "f.bin");
    }
}

// --- Hostile peers ------------------------------------------------------------------------

using namespace zmodem;

Bytes zfile_frame(std::string_view name, std::string_view fields) {
    Bytes out;
    Escaper escaper;
    append_binary_header(out, Header::with_flags(ZFILE, ZCBIN), true, escaper);
    std::string info(name);
    info.push_back('\0');
    info += fields;
    info.push_back('\0');
    append_subpacket(out,
                     std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
                     ZCRCW, true, escaper);
    return out;
}

Header first_header(std::span<const std::uint8_t> bytes) {
    FrameDecoder decoder;
    std::size_t pos = 0;
    while (pos < bytes.size())
        if (decoder.feed(bytes, pos) == FrameDecoder::Event::Header) return decoder.header();
    return {0xFF, {}};
}

// One ZModem file offered under `name` with set-uid mode bits; what lands in the directory.
std::vector<std::string> offer_zmodem_file(const fs::path& directory, std::string_view name,
                                           unsigned* skipped) {
    DownloadDirectory downloads(directory);
    auto receiver =
        make_session(options_for(Protocol::ZModem, Direction::Receive, nullptr, &downloads));
    std::uint64_t now = 0;
    receiver->step({}, now);
    Step step = receiver->step(zfile_frame(name, "5 0 104755"), ++now);
    if (first_header(step.output).type == ZRPOS) {
        Bytes data;
        Escaper escaper;
        append_binary_header(data, Header::at(ZDATA, 0), true, escaper);
        const Bytes body{'h', 'e', 'l', 'l', 'o'};
        append_subpacket(data, body, ZCRCE, true, escaper);
        append_binary_header(data, Header::at(ZEOF, 5), true, escaper);
        step = receiver->step(data, ++now);
        EXPECT_EQ(first_header(step.output).type, ZRINIT);
    } else {
        EXPECT_EQ(first_header(step.output).type, ZSKIP);
    }
    Bytes fin;
    append_hex_header(fin, Header::at(ZFIN, 0));
    receiver->step(fin, ++now);
    step = receiver->step(Bytes{'O', 'O'}, ++now);
    EXPECT_EQ(step.state, StepState::Finished);
    *skipped = receiver->progress().files_skipped;
    return listing(directory);
}

TEST(HostileSender, ZModemNamesStayInsideTheDirectory) {
    const std::string long_name(300, 'a');
    struct Case {
        std::string_view name;
        std::vector<std::string> lands;
    };
    const Case cases[] = {
        {"../../x", {"x"}},
        {"/etc/vexengine-test", {"vexengine-test"}},
        {"C:\\windows\\win.ini", {"win.ini"}},
        {"D:drive", {"drive"}},
        {long_name, {}},
        {"..", {}},
        {"dir/..", {}},
        {".hidden", {}},
        {"a\x01"
         "b",
         {}},
        {"tab\tname", {}},
        {"", {}},
        // Device names and colons, as the control refuses them.
        {"CON", {}},
        {"con.txt", {}},
        {"dir/LPT1.log", {}},
        {"Nul", {}},
        {"ab:c", {}},
        {"COM10", {"COM10"}},
        {"CONSOLE", {"CONSOLE"}},
    };
    for (const auto& c : cases) {
        ScratchDir target;
        unsigned skipped = 0;
        EXPECT_EQ(offer_zmodem_file(target.path(), c.name, &skipped), c.lands) << c.name;
        EXPECT_EQ(skipped, c.lands.empty() ? 1u : 0u) << c.name;
        for (const auto& name : c.lands) {
            EXPECT_EQ(read_file(target.path() / name), (Bytes{'h', 'e', 'l', 'l', 'o'}));
            const auto perms = fs::status(target.path() / name).permissions();
            EXPECT_EQ(
                perms & (fs::perms::set_uid | fs::perms::owner_exec | fs::perms::others_write),
                fs::perms::none);
        }
    }
    EXPECT_FALSE(fs::exists("/etc/vexengine-test"));
}

TEST(HostileSender, ZModemCommandIsRefused) {
    ScratchDir target;
    DownloadDirectory downloads(target.path());
    SessionOptions options = options_for(Protocol::ZModem, Direction::Receive, nullptr, &downloads);
    auto receiver = make_session(options);
    receiver->step({}, 0);
    Bytes command;
    Escaper escaper;
    append_binary_header(command, Header::at(ZCOMMAND, 0), true, escaper);
    const std::string text = "touch " + (target.path() / "ran").string();
    Bytes body(text.begin(), text.end());
    body.push_back(0);
    append_subpacket(command, body, ZCRCW, true, escaper);
    const Step step = receiver->step(command, 1);
    EXPECT_EQ(step.state, StepState::Failed);
    EXPECT_TRUE(listing(target.path()).empty());
}

TEST(HostileSender, YModemRefusedNameEndsTheBatch) {
    // YModem cannot skip a file, so a name we refuse cancels the transfer.
    const std::string long_name(300, 'b');
    for (std::string_view name :
         {std::string_view(long_name), std::string_view(".."), std::string_view("x\x7f")}) {
        ScratchDir target;
        DownloadDirectory downloads(target.path());
        auto receiver =
            make_session(options_for(Protocol::YModem, Direction::Receive, nullptr, &downloads));
        receiver->step({}, 0);
        const Step step =
            receiver->step(encode_batch_header({std::string(name), 10, 0, 04755, {}}), 1);
        EXPECT_EQ(step.state, StepState::Failed) << name;
        EXPECT_EQ(receiver->failure().kind, FailureKind::NameRefused);
        EXPECT_TRUE(listing(target.path()).empty());
    }
}

TEST(YModemGReceiver, ClosingBlockLostAsTheSenderExits) {
    // sb sends the closing block without waiting for an answer and flushes its line as it exits,
    // which can discard the block unsent, whole or in part. Only a sender that announced the
    // last file as its last one is taken to have ended the batch.
    const Bytes closing = encode_batch_end();
    struct Case {
        std::string_view fields;  // of block 0, after the name
        std::size_t closing_bytes_arrived;
        StepState end;
    };
    const Case cases[] = {
        {"5 0 100644 0 1 5", 0, StepState::Finished},
        {"5 0 100644 0 1 5", 40, StepState::Finished},
        {"5 0 100644 0 1 5", closing.size(), StepState::Finished},
        {"5 0 100644 0 2 10", 0, StepState::Failed},  // another file was announced
        {"5 0 100644", 0, StepState::Failed},         // no count: the sender may have died
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fields) + ", closing bytes " +
                     std::to_string(c.closing_bytes_arrived));
        ScratchDir target;
        DownloadDirectory downloads(target.path());
        auto receiver =
            make_session(options_for(Protocol::YModemG, Direction::Receive, nullptr, &downloads));
        auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
        std::string header("f\0", 2);
        header += c.fields;
        const std::string payload = "hello";
        const Bytes sender_said[] = {
            encode_block(0, bytes(header), 128, BlockCheck::Crc16, 0),
            encode_block(1, bytes(payload), 128, BlockCheck::Crc16),
            {EOT},
            {EOT},
            Bytes(closing.begin(),
                  closing.begin() + static_cast<std::ptrdiff_t>(c.closing_bytes_arrived)),
        };
        std::uint64_t now = 0;
        Step step = receiver->step({}, now);
        for (const Bytes& input : sender_said) step = receiver->step(input, ++now);
        while (step.state == StepState::WaitInput && now < 120'000) {
            now = std::max(now + 1, step.deadline_ms);
            step = receiver->step({}, now);
        }
        EXPECT_EQ(step.state, c.end) << receiver->failure().text;
        if (c.end == StepState::Finished) {
            EXPECT_LE(now, 5'000u);
        }
        EXPECT_EQ(read_file(target.path() / "f"), bytes(payload));
    }
}

TEST(YModemSender, ReceiverAskingAgainGetsBlockZeroAtOnce) {
    // lrzsz's rb can purge block 0 unread, time out, and ask with 'C' again: it gets the block
    // then, not at our answer time-out.
    ScratchDir source;
    write_file(source.path() / "f", random_bytes(100, 2));
    FileList uploads({source.path() / "f"});
    auto sender = make_session(options_for(Protocol::YModem, Direction::Send, &uploads, nullptr));
    sender->step({}, 0);
    const Step first = sender->step(Bytes{'C'}, 1);
    const Bytes header(first.output.begin(), first.output.end());
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(header[0], SOH);
    // One that crossed the block on the line is no request.
    EXPECT_TRUE(sender->step(Bytes{'C'}, 2).output.empty());
    const Step again = sender->step(Bytes{'C'}, 1'500);
    EXPECT_EQ(Bytes(again.output.begin(), again.output.end()), header);
}

// lrzsz's receivers purge their input right after each answer, and a block that arrives before
// the purge is lost to them. A block whose answer is late is followed by a probe the receiver
// reads as line noise and answers by asking again; the wait is measured from the answers.
TEST(XModemSender, ALateAnswerIsProbedAndAnsweredByTheBlockAgain) {
    ScratchDir source;
    write_file(source.path() / "f", random_bytes(200, 4));
    FileList uploads({source.path() / "f"});
    auto sender =
        make_session(options_for(Protocol::XModemCrc, Direction::Send, &uploads, nullptr));
    const Bytes probe(1, 0x00);
    std::uint64_t now = 0;
    auto out = [&](Bytes input, std::uint64_t at) {
        now = at;
        const Step step = sender->step(input, now);
        return Bytes(step.output.begin(), step.output.end());
    };
    // The next time the sender wakes by itself, and what it sends then.
    auto wake = [&] {
        const Step waiting = sender->step({}, now);
        EXPECT_EQ(waiting.state, StepState::WaitInput);
        return out({}, waiting.deadline_ms);
    };
    sender->step({}, now);
    const Bytes block1 = out({'C'}, 10);
    ASSERT_EQ(block1.size(), 133u);
    // No answer measured yet: a second, as a slow line may need for a block.
    EXPECT_EQ(wake(), probe);
    EXPECT_EQ(now, 1'010u);
    EXPECT_EQ(out({NAK}, 1'011), block1) << "the receiver that lost block 1";
    const Bytes block2 = out({ACK}, 1'012);
    ASSERT_EQ(block2.size(), 133u);
    EXPECT_EQ(block2[1], 2);
    // Answers within a millisecond: a late one is probed after 30 ms.
    EXPECT_EQ(wake(), probe);
    EXPECT_EQ(now, 1'042u);
    // The receiver still had block 2 and answers; then it reads the probe as noise and asks for
    // the block after it (here the EOT) again.
    EXPECT_EQ(out({ACK}, 1'043), Bytes{EOT});
    EXPECT_EQ(out({NAK}, 1'044), Bytes{EOT});
    const Step end = sender->step(Bytes{ACK}, 2'100);
    EXPECT_EQ(end.state, StepState::Finished) << sender->failure().text;
}

// The sender builds the next block while the current one waits for its answer: nothing of it
// goes out before that answer, a NAK gets the current block again, and every block is the
// file's own, short last blocks included.
TEST(XModemSender, TheBlockBuiltAheadWaitsForTheAnswer) {
    struct Case {
        Protocol protocol;
        std::size_t size, block;  // file size, size of its full blocks
    };
    const Case cases[] = {{Protocol::XModemCrc, 300, 128},
                          {Protocol::XModem1K, 2'048 + 900, 1'024},
                          {Protocol::XModem1K, 1'024 + 800, 1'024},
                          {Protocol::YModem, 3'000, 1'024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(protocol_name(c.protocol)) + " " + std::to_string(c.size));
        ScratchDir source;
        const Bytes data = random_bytes(c.size, 6);
        write_file(source.path() / "f", data);
        FileList uploads({source.path() / "f"});
        auto sender = make_session(options_for(c.protocol, Direction::Send, &uploads, nullptr));
        std::uint64_t now = 0;
        auto out = [&](Bytes input) {
            const Step step = sender->step(input, ++now);
            return Bytes(step.output.begin(), step.output.end());
        };
        sender->step({}, now);
        Bytes block = out({'C'});
        if (c.protocol == Protocol::YModem) {
            ASSERT_EQ(block[1], 0);  // the file's header
            EXPECT_TRUE(out({ACK}).empty());
            block = out({'C'});
        }
        std::size_t offset = 0;
        for (std::uint8_t number = 1; offset < c.size; ++number) {
            SCOPED_TRACE(number);
            const std::size_t remaining = c.size - offset;
            const std::size_t size = c.block == 1'024 && remaining <= 896 ? 128 : c.block;
            const std::size_t used = std::min(size, remaining);
            const auto payload = std::span<const std::uint8_t>(data).subspan(offset, used);
            ASSERT_EQ(block, encode_block(number, payload, size, BlockCheck::Crc16));
            // The next block is built while the answer is awaited, and stays here.
            sender->prepare_next();
            for (int idle = 0; idle < 3; ++idle) {
                const Step step = sender->step({}, ++now);
                EXPECT_TRUE(step.output.empty());
                EXPECT_EQ(step.state, StepState::WaitInput);
            }
            EXPECT_EQ(out({NAK}), block);
            offset += used;
            block = out({ACK});
        }
        EXPECT_EQ(block, Bytes{EOT});
    }
}

TEST(YModemSender, ClosingBlockIsProbedAndAReceiverThatLeftEndsTheBatchWithinASecond) {
    // The closing block is lost to rb's purge (rb asks with 'C' again), or it arrived and rb's
    // answer went with its line as it exited (no answer to the probe either).
    for (const bool receiver_left : {false, true}) {
        SCOPED_TRACE(receiver_left ? "receiver left" : "closing block lost");
        ScratchDir source;
        write_file(source.path() / "f", random_bytes(100, 5));
        FileList uploads({source.path() / "f"});
        auto sender =
            make_session(options_for(Protocol::YModem, Direction::Send, &uploads, nullptr));
        std::uint64_t now = 0;
        auto out = [&](Bytes input) {
            const Step step = sender->step(input, ++now);
            return Bytes(step.output.begin(), step.output.end());
        };
        sender->step({}, now);
        ASSERT_EQ(out({'C'})[0], SOH);    // block 0
        EXPECT_TRUE(out({ACK}).empty());  // waits for 'C'
        ASSERT_EQ(out({'C'})[1], 1);      // block 1
        EXPECT_EQ(out({ACK}), Bytes{EOT});
        EXPECT_TRUE(out({ACK}).empty());  // next file, please
        const Bytes closing = out({'C'});
        ASSERT_EQ(closing, encode_batch_end());
        Step step = sender->step({}, now);
        const std::uint64_t sent = now;
        now = step.deadline_ms;
        step = sender->step({}, now);
        EXPECT_EQ(Bytes(step.output.begin(), step.output.end()), Bytes(1, 0x00));
        if (!receiver_left) {
            EXPECT_EQ(out({'C'}), closing);
            step = sender->step(Bytes{ACK}, ++now);
        } else {
            while (step.state == StepState::WaitInput && now < 60'000) {
                now = std::max(now + 1, step.deadline_ms);
                step = sender->step({}, now);
            }
            EXPECT_LE(now - sent, 1'100u);
        }
        EXPECT_EQ(step.state, StepState::Finished) << sender->failure().text;
    }
}

TEST(YModemGSender, ClosingBlockWaitFollowsTheReceiversPace) {
    // A streaming receiver gets no probe: one whose answer to the closing block went with its
    // line is waited for as long as a late answer to an EOT, not the whole closing wait.
    struct Case {
        std::uint64_t eot_answer_ms;
        bool answered;  // the closing block's ACK arrives
        std::uint64_t most_wait_ms;
    };
    const Case cases[] = {{1, false, 31}, {20, false, 81}, {1, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.eot_answer_ms) + (c.answered ? " answered" : " left"));
        ScratchDir source;
        write_file(source.path() / "f", random_bytes(3'000, 7));
        FileList uploads({source.path() / "f"});
        auto sender =
            make_session(options_for(Protocol::YModemG, Direction::Send, &uploads, nullptr));
        std::uint64_t now = 0;
        sender->step({}, now);
        Step step = sender->step(Bytes{'G'}, ++now);
        ASSERT_EQ(step.output[1], 0);  // the header, answered by 'G' alone
        step = sender->step(Bytes{'G'}, ++now);
        while (step.state == StepState::Running) step = sender->step({}, now);
        ASSERT_FALSE(step.output.empty());
        ASSERT_EQ(step.output.back(), EOT);
        now += c.eot_answer_ms;
        EXPECT_TRUE(sender->step(Bytes{ACK}, now).output.empty());
        step = sender->step(Bytes{'G'}, ++now);
        ASSERT_EQ(Bytes(step.output.begin(), step.output.end()), encode_batch_end());
        const std::uint64_t sent = now;
        if (c.answered) step = sender->step(Bytes{ACK}, ++now);
        while (step.state == StepState::WaitInput && now < 60'000) {
            now = std::max(now + 1, step.deadline_ms);
            step = sender->step({}, now);
            EXPECT_TRUE(step.output.empty());
        }
        EXPECT_EQ(step.state, StepState::Finished) << sender->failure().text;
        EXPECT_LE(now - sent, c.most_wait_ms);
    }
}

TEST(ZModemReceiver, WaitForTheSendersOverAndOutFollowsItsPace) {
    // lrzsz's sz flushes its line right after "OO", so a pty reader can miss it: the wait is
    // sized by how long the sender took to answer our ZRINIT, so a slow line still gets its
    // "OO" read while a fast one is not held for the whole byte gap.
    struct Case {
        std::uint64_t fin_after_ms;  // from our ZRINIT
        std::uint64_t least_wait_ms, most_wait_ms;
    };
    const Case cases[] = {{0, 1, 40}, {1, 1, 40}, {200, 400, 1'000}, {5'000, 1'000, 1'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fin_after_ms);
        ScratchDir target;
        DownloadDirectory downloads(target.path());
        auto receiver =
            make_session(options_for(Protocol::ZModem, Direction::Receive, nullptr, &downloads));
        Step step = receiver->step({}, 0);
        ASSERT_EQ(first_header(step.output).type, ZRINIT);
        Bytes fin;
        append_hex_header(fin, Header::at(ZFIN, 0));
        const std::uint64_t fin_at = c.fin_after_ms;
        step = receiver->step(fin, fin_at);
        ASSERT_EQ(step.state, StepState::WaitInput);
        EXPECT_EQ(first_header(step.output).type, ZFIN);
        EXPECT_GE(step.deadline_ms - fin_at, c.least_wait_ms);
        EXPECT_LE(step.deadline_ms - fin_at, c.most_wait_ms);
        // Without the "OO" the receiver waits to the deadline, then ends well.
        EXPECT_EQ(receiver->step({}, step.deadline_ms - 1).state, StepState::WaitInput);
        EXPECT_EQ(receiver->step({}, step.deadline_ms).state, StepState::Finished);
    }
}

TEST(HostileReceiver, PositionsPastTheEndBackwardsOrSeesawEndTheSend) {
    struct Case {
        std::vector<std::uint32_t> positions;
        FailureKind expected;
    };
    std::vector<std::uint32_t> seesaw;  // each "forward" request is no new byte confirmed
    for (int i = 0; i < 40; ++i) seesaw.push_back(i % 2);
    const Case cases[] = {
        {{0, 999999}, FailureKind::ProtocolError},
        {std::vector<std::uint32_t>(20, 0), FailureKind::RetriesExhausted},
        {seesaw, FailureKind::RetriesExhausted},
    };
    for (const auto& c : cases) {
        ScratchDir source;
        write_file(source.path() / "f", random_bytes(5000, 1));
        FileList uploads({source.path() / "f"});
        SessionOptions options = options_for(Protocol::ZModem, Direction::Send, &uploads, nullptr);
        auto sender = make_session(options);
        std::uint64_t now = 0;
        sender->step({}, now);
        Bytes init;
        append_hex_header(init, Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32));
        sender->step(init, ++now);
        Step step{};
        for (std::uint32_t position : c.positions) {
            Bytes rpos;
            append_hex_header(rpos, Header::at(ZRPOS, position));
            step = sender->step(rpos, ++now);
            if (step.state == StepState::Failed) break;
        }
        EXPECT_EQ(step.state, StepState::Failed);
        EXPECT_EQ(sender->failure().kind, c.expected);
    }
}

// --- Local file failures ------------------------------------------------------------------

class FailingStore final : public ReceiveStore {
public:
    class File final : public IncomingFile {
    public:
        std::uint64_t resume_offset() const override { return 0; }
        bool write(std::span<const std::uint8_t>) override { return false; }
        std::uint64_t length() const override { return 0; }
        std::optional<std::string> commit() override { return std::nullopt; }
        void abandon() override {}
        const std::string& error() const override { return error_; }
        std::string error_ = "write: No space left on device";
    };
    std::variant<std::unique_ptr<IncomingFile>, Refusal> open(const IncomingHeader&) override {
        return std::make_unique<File>();
    }
};

TEST(LocalFailures, FullDiskAndMissingDirectoryFailAndCancelThePeer) {
    for (const auto& c : all_protocols) {
        for (bool full_disk : {true, false}) {
            ScratchDir source;
            write_file(source.path() / "file0.bin", random_bytes(3000, 1));
            FileList uploads({source.path() / "file0.bin"});
            FailingStore failing;
            DownloadDirectory missing(source.path() / "no" / "such");
            SessionOptions options =
                options_for(c.protocol, Direction::Send, &uploads,
                            full_disk ? static_cast<ReceiveStore*>(&failing) : &missing);
            options.receive_name = "file0.bin";
            auto sender = make_session(options);
            options.direction = Direction::Receive;
            auto receiver = make_session(options);
            const LinkResult result = run_link(*sender, *receiver);
            SCOPED_TRACE(std::string(protocol_name(c.protocol)) +
                         (full_disk ? " full disk" : " missing directory"));
            EXPECT_EQ(result.receiver, StepState::Failed);
            EXPECT_EQ(receiver->failure().kind, FailureKind::FileError);
            EXPECT_EQ(result.sender, StepState::Failed) << "the sender was told";
            EXPECT_EQ(sender->failure().kind, FailureKind::CancelledByPeer)
                << sender->failure().text;
        }
    }
}

// A real full disk and a read-only download directory: small tmpfs mounts (skipped where this
// process may not mount). The receive fails with the system's reason, the sender is told, and
// nothing lands under the final name.
TEST(LocalFailures, RealFullDiskAndReadOnlyDirectory) {
    ScratchDir source, mounts;
    write_file(source.path() / "file0.bin", random_bytes(200'000, 4));
    struct Case {
        const char* options;
        const char* reason;
    };
    for (const Case& c : {Case{"size=64k", "No space left on device"},
                          Case{"ro,size=64k", "Read-only file system"}}) {
        const fs::path target = mounts.path() / "mount";
        fs::create_directories(target);
        if (::mount("tmpfs", target.c_str(), "tmpfs", 0, c.options) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        for (const auto& p : all_protocols) {
            SCOPED_TRACE(std::string(protocol_name(p.protocol)) + ", " + c.options);
            FileList uploads({source.path() / "file0.bin"});
            DownloadDirectory downloads(target);
            SessionOptions options = options_for(p.protocol, Direction::Send, &uploads, &downloads);
            options.receive_name = "file0.bin";
            auto sender = make_session(options);
            options.direction = Direction::Receive;
            auto receiver = make_session(options);
            const LinkResult result = run_link(*sender, *receiver);
            EXPECT_FALSE(fs::exists(target / "file0.bin"));
            // Kermit's receiver refuses a file its disk cannot hold before any data, and the
            // batch goes on without it.
            if (p.protocol == Protocol::Kermit && std::string(c.options) == "size=64k") {
                EXPECT_EQ(result.receiver, StepState::Finished) << receiver->failure().text;
                EXPECT_EQ(receiver->progress().files_skipped, 1u);
                EXPECT_EQ(sender->progress().files_skipped, 1u);
                EXPECT_TRUE(listing(target).empty());
                continue;
            }
            EXPECT_EQ(result.receiver, StepState::Failed);
            EXPECT_EQ(receiver->failure().kind, FailureKind::FileError);
            EXPECT_NE(receiver->failure().text.find(c.reason), std::string::npos)
                << receiver->failure().text;
            EXPECT_EQ(result.sender, StepState::Failed);
            for (const auto& name : listing(target)) fs::remove(target / name);
        }
        ::umount(target.c_str());
    }
}

// Abort-file where the protocol cannot skip a file: the file is reported aborted, then the
// transfer ends.
TEST(Sessions, AbortFileWithoutSkippingReportsTheFileThenEnds) {
    for (Protocol protocol : {Protocol::XModemCrc, Protocol::YModem}) {
        SCOPED_TRACE(std::string(protocol_name(protocol)));
        Transfer transfer(protocol, {60'000, 100});
        bool asked = false;
        NoisyLine clean({});
        Bytes to_receiver, to_sender;
        std::uint64_t now = 0;
        Step r{};
        for (; now < 600'000 && r.state != StepState::Failed && r.state != StepState::Finished;
             ++now) {
            const Step s = transfer.sender->step(to_sender, now);
            to_sender.clear();
            to_receiver.insert(to_receiver.end(), s.output.begin(), s.output.end());
            if (!asked && transfer.receiver->progress().bytes_done > 10'000) {
                asked = true;
                transfer.receiver->request_skip_file();
            }
            r = transfer.receiver->step(to_receiver, now);
            to_receiver.clear();
            to_sender.insert(to_sender.end(), r.output.begin(), r.output.end());
        }
        EXPECT_TRUE(asked);
        EXPECT_EQ(r.state, StepState::Failed);
        EXPECT_EQ(transfer.receiver->failure().kind, FailureKind::Aborted);
        EXPECT_EQ(transfer.receiver->progress().files_skipped, 1u);
        EXPECT_TRUE(listing(transfer.target.path()).empty());
    }
}

}  // namespace
}  // namespace vexengine
