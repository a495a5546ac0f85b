// The protocol cores against scripted hostile peers in virtual time: floods, files larger than
// announced, and peers that keep the line busy without ever letting the transfer move on.
#include <gtest/gtest.h>

#include "engine_testing.h"
#include "session_base.h"
#include "xymodem.h"
#include "zmodem_frames.h"
#include "zmodem_script.h"

namespace vexengine {
namespace {

using namespace testing;
using namespace zmodem;

Bytes flood(std::size_t pairs) {
    Bytes out;
    for (std::size_t i = 0; i < pairs; ++i) out.insert(out.end(), {ZDLE, 'M'});
    return out;
}

bool has_header(std::span<const std::uint8_t> bytes, std::uint8_t type) {
    FrameDecoder decoder;
    for (std::size_t pos = 0; pos < bytes.size();)
        if (decoder.feed(bytes, pos) == FrameDecoder::Event::Header &&
            decoder.header().type == type)
            return true;
    return false;
}

SessionOptions receiving(Protocol protocol, ReceiveStore* store, Timing timing = {}) {
    SessionOptions options;
    options.protocol = protocol;
    options.direction = Direction::Receive;
    options.downloads = store;
    options.timing = timing;
    options.receive_name = "f";
    return options;
}

// Escaped bytes take the decoder's slow path; a subpacket that never ends is cut at the limit,
// however its bytes are written.
TEST(HostileFrames, EndlessSubpacketIsBadAtTheLimit) {
    for (const Bytes& body : {flood(40'000), Bytes(80'000, 'a')}) {
        FrameDecoder decoder;
        const Bytes data_header = binary_header(Header::at(ZDATA, 0));
        std::size_t pos = 0;
        ASSERT_EQ(decoder.feed(data_header, pos), FrameDecoder::Event::Header);
        pos = 0;
        FrameDecoder::Event event = FrameDecoder::Event::None;
        while (pos < body.size() && event == FrameDecoder::Event::None) {
            event = decoder.feed(std::span(body).first(std::min(body.size(), pos + 1000)), pos);
            ASSERT_LE(decoder.data().size(), FrameDecoder::max_subpacket);
        }
        EXPECT_EQ(event, FrameDecoder::Event::BadSubpacket);
        EXPECT_LE(pos, 2 * FrameDecoder::max_subpacket + 2);
    }
}

// A sender that answers every ZRPOS with another endless escaped subpacket: each one is a bad
// frame, and the receiver gives up after its retries, having kept nothing.
TEST(HostileSender, ZModemEscapeFloodEndsTheReceive) {
    ScratchDir target;
    DownloadDirectory downloads(target.path());
    auto receiver = make_session(receiving(Protocol::ZModem, &downloads));
    std::uint64_t now = 0;
    Step step = receiver->step({}, now);
    step = receiver->step(zfile("f", "100"), ++now);
    ASSERT_TRUE(has_header(step.output, ZRPOS));
    std::size_t fed = 0;
    while (step.state != StepState::Failed && fed < 4'000'000) {
        Bytes input;
        if (has_header(step.output, ZRPOS)) input = binary_header(Header::at(ZDATA, 0));
        const Bytes more = flood(4096);
        input.insert(input.end(), more.begin(), more.end());
        fed += input.size();
        step = receiver->step(input, ++now);
    }
    EXPECT_EQ(step.state, StepState::Failed);
    EXPECT_EQ(receiver->failure().kind, FailureKind::RetriesExhausted);
    EXPECT_LT(fed, 400'000u);
    for (const auto& name : listing(target.path()))
        EXPECT_TRUE(name.starts_with(partial_prefix)) << name;
}

// A sender that announces 10 bytes and sends 10 KiB: the file fails, and what was kept never
// grows past the announced size.
TEST(HostileSender, FileLargerThanAnnouncedFails) {
    for (Protocol protocol : {Protocol::ZModem, Protocol::YModem, Protocol::YModemG}) {
        SCOPED_TRACE(std::string(protocol_name(protocol)));
        ScratchDir target;
        DownloadDirectory downloads(target.path());
        auto receiver = make_session(receiving(protocol, &downloads));
        const Bytes payload = random_bytes(10'240, 3);
        std::vector<Bytes> script;
        if (protocol == Protocol::ZModem) {
            script.push_back(zfile("f", "10"));
            Bytes data = binary_header(Header::at(ZDATA, 0));
            Escaper escaper;
            for (std::size_t at = 0; at < payload.size(); at += 1024)
                append_subpacket(data, std::span(payload).subspan(at, 1024),
                                 at + 1024 < payload.size() ? ZCRCG : ZCRCE, true, escaper);
            script.push_back(data);
            script.push_back(binary_header(Header::at(ZEOF, 10'240)));
        } else {
            script.push_back(encode_batch_header({"f", 10, 0, 0100644, {}}));
            for (std::uint8_t block = 1; block <= 10; ++block)
                script.push_back(encode_block(block,
                                              std::span(payload).subspan((block - 1) * 1024u, 1024),
                                              1024, BlockCheck::Crc16));
            script.push_back({EOT});
            script.push_back({EOT});
        }
        std::uint64_t now = 0;
        Step step = receiver->step({}, now);
        for (const Bytes& input : script) {
            step = receiver->step(input, ++now);
            if (step.state == StepState::Failed) break;
        }
        EXPECT_EQ(step.state, StepState::Failed);
        EXPECT_NE(receiver->failure().text.find("announced"), std::string::npos)
            << receiver->failure().text;
        EXPECT_EQ(receiver->progress().files_completed, 0u);
        EXPECT_FALSE(fs::exists(target.path() / "f"));
        for (const auto& name : listing(target.path()))
            EXPECT_LE(fs::file_size(target.path() / name), 10u) << name;
    }
}

// Peers that keep the line busy without the transfer moving on: a byte of noise, or a header
// that restarts the handshake, with every step, so no answer time-out ever sees a quiet line.
// Every protocol, both roles, ends unsuccessful once it has gone stall_ms without progress.
TEST(HostilePeer, BusyLineWithoutProgressEndsEverySession) {
    const Protocol protocols[] = {Protocol::XModemChecksum, Protocol::XModemCrc, Protocol::XModem1K,
                                  Protocol::YModem,         Protocol::YModemG,   Protocol::ZModem};
    struct Stream {
        const char* what;
        Bytes bytes;
    };
    const Stream streams[] = {
        {"noise", {'+'}},
        {"ZRQINIT", hex_header(Header::at(ZRQINIT, 0))},
        {"ZRINIT", hex_header(Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32))},
    };
    Timing timing;
    timing.answer_ms = 1'000;
    timing.stall_ms = 20'000;
    for (Protocol protocol : protocols) {
        for (Direction direction : {Direction::Send, Direction::Receive}) {
            for (const Stream& stream : streams) {
                SCOPED_TRACE(std::string(protocol_name(protocol)) +
                             (direction == Direction::Send ? " send, " : " receive, ") +
                             stream.what);
                ScratchDir source, target;
                write_file(source.path() / "f", random_bytes(5'000, 1));
                FileList uploads({source.path() / "f"});
                DownloadDirectory downloads(target.path());
                SessionOptions options = receiving(protocol, &downloads, timing);
                options.direction = direction;
                options.uploads = &uploads;
                auto session = make_session(options);
                std::uint64_t now = 0;
                Step step = session->step({}, now);
                while (step.state != StepState::Finished && step.state != StepState::Failed &&
                       now < 600'000) {
                    now = step.state == StepState::Running
                              ? now
                              : std::max(now + 1, std::min(step.deadline_ms, now + 250));
                    step = session->step(stream.bytes, now);
                }
                EXPECT_EQ(step.state, StepState::Failed);
                EXPECT_LE(now, timing.stall_ms + 1'000u) << session->failure().text;
                EXPECT_EQ(session->progress().files_completed, 0u);
            }
        }
    }
}

// What the engine shows of a name on a terminal: nothing a terminal would act on.
TEST(PeerNames, PrintableEscapesWhatATerminalWouldAct) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"a\x9b"
         "2J",
         "a\\x9b2J"},                // a lone C1 byte: CSI on an 8-bit terminal
        {"\xc2\x9b", "\\xc2\\x9b"},  // C1 in UTF-8
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 stays
        {"\xe2\x82", "\\xe2\\x82"},                                // cut short
        {"back\\slash", "back\\\\slash"},
        {"del\x7f", "del\\x7f"},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(printable(raw), shown) << shown;
}

}  // namespace
}  // namespace vexengine
