// The engine's end of the control's channel, against a scripted control on
// the other end of a socket pair.
#include "channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "port_runner.h"
#include "progress_line.h"
#include "vexplat/engine_channel.h"

namespace vexengine {
namespace {

namespace wire = vexplat::engine;
using ::testing::ElementsAre;

struct Served {
    wire::Call call;
    std::uint16_t code;
    std::int32_t value;
    std::string payload;
};

struct Reply {
    std::int32_t result = 0;
    std::uint32_t accepted = 0;
    std::string payload;
};

// The control: answers each call with `answer` until the engine hangs up.
class ScriptedControl {
public:
    using Answer = std::function<Reply(const Served&)>;

    explicit ScriptedControl(Answer answer) : answer_(std::move(answer)) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        engine_fd = ends[0];
        server_ = std::thread([this, fd = ends[1]] { serve(fd); });
    }
    ~ScriptedControl() { finish(); }

    void finish() {
        if (engine_fd >= 0) ::close(engine_fd);
        engine_fd = -1;
        if (server_.joinable()) server_.join();
    }

    std::vector<std::string> codes() const {
        std::vector<std::string> out;
        for (const Served& s : served)
            if (s.call == wire::Call::Transfer && s.code != 11 && s.code != 19)
                out.push_back(std::to_string(s.code) +
                              (s.code == 6 || s.code == 7 ? ":" + std::to_string(s.value) : "") +
                              (s.code == 8 ? ":" + s.payload : ""));
        return out;
    }

    int engine_fd = -1;
    std::vector<Served> served;

private:
    void serve(int fd) {
        std::vector<std::uint8_t> datagram(wire::ENGINE_DATAGRAM_MAX);
        for (;;) {
            const ssize_t got = ::recv(fd, datagram.data(), datagram.size(), 0);
            if (got < static_cast<ssize_t>(sizeof(wire::RequestHeader))) break;
            wire::RequestHeader header{};
            std::memcpy(&header, datagram.data(), sizeof header);
            Served request{static_cast<wire::Call>(header.call), header.code, header.value,
                           std::string(datagram.begin() + sizeof header, datagram.begin() + got)};
            served.push_back(request);
            const Reply reply = answer_(request);
            std::string bytes(sizeof(wire::AnswerHeader), '\0');
            const wire::AnswerHeader answer{reply.result, reply.accepted};
            std::memcpy(bytes.data(), &answer, sizeof answer);
            bytes += reply.payload;
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    Answer answer_;
    std::thread server_;
};

std::string names_payload(const std::string& source, const std::string& dest) {
    wire::NameFields names{};
    wire::PutFieldName(names.source, source);
    wire::PutFieldName(names.dest, dest);
    return std::string(reinterpret_cast<const char*>(&names), sizeof names);
}

// A session whose steps are given by the test.
class ScriptedSession final : public Session {
public:
    using StepFn = std::function<Step(ScriptedSession&, std::span<const std::uint8_t>)>;
    explicit ScriptedSession(std::vector<StepFn> steps) : steps_(std::move(steps)) {}
    Step step(std::span<const std::uint8_t> input, std::uint64_t) override {
        received.insert(received.end(), input.begin(), input.end());
        if (next_ >= steps_.size()) return {{}, StepState::Failed, 0};
        return steps_[next_++](*this, input);
    }
    Progress& progress_now() { return progress_; }
    void fail(FailureKind kind, std::string text) { failure_ = {kind, std::move(text)}; }
    bool abort_asked() const { return abort_requested_; }

    std::vector<std::uint8_t> out;
    std::string received;

private:
    std::vector<StepFn> steps_;
    std::size_t next_ = 0;
};

Step finished(ScriptedSession&, std::span<const std::uint8_t>) {
    return {{}, StepState::Finished, 0};
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = std::filesystem::temp_directory_path() /
                    ("vexlink-channel-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory / "sub");
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
    std::filesystem::path directory;
};

TEST_F(ChannelTest, OutputIsOfferedAgainUntilThePortTookAll) {
    std::string wire_bytes;
    ScriptedControl control([&](const Served& s) {
        Reply reply;
        if (s.call == wire::Call::ComOutput) {
            reply.accepted = static_cast<std::uint32_t>(std::min<std::size_t>(4, s.payload.size()));
            wire_bytes += s.payload.substr(0, reply.accepted);
        }
        return reply;
    });
    const std::string text = "hello, transfer world";
    ScriptedSession session({[&](ScriptedSession& self, std::span<const std::uint8_t>) {
                                 self.out.assign(text.begin(), text.end());
                                 return Step{self.out, StepState::Running, 0};
                             },
                             finished});
    Channel channel(control.engine_fd);
    EXPECT_EQ(run_channel_session(session, channel), ChannelEnd::Finished);
    control.finish();
    EXPECT_EQ(wire_bytes, text);
    EXPECT_THAT(control.codes(), ElementsAre("5"));
}

TEST_F(ChannelTest, InputReachesTheSessionAndProgressIsReported) {
    ScriptedControl control([](const Served& s) {
        Reply reply;
        if (s.call == wire::Call::ComInput) {
            reply.payload = "abc";
            reply.result = 3;
        }
        return reply;
    });
    ScriptedSession session({
        [](ScriptedSession& self, std::span<const std::uint8_t>) {
            Progress& p = self.progress_now();
            p.file_number = 1;
            p.file_size = 10;
            p.bytes_done = 5;
            return Step{{}, StepState::WaitInput, ~std::uint64_t{0}};
        },
        [](ScriptedSession& self, std::span<const std::uint8_t>) {
            Progress& p = self.progress_now();
            p.bytes_done = 10;
            p.files_completed = 1;
            return Step{{}, StepState::Running, 0};
        },
        [](ScriptedSession& self, std::span<const std::uint8_t>) {
            self.progress_now().files_skipped = 1;
            return Step{{}, StepState::Finished, 0};
        },
    });
    Channel channel(control.engine_fd);
    EXPECT_EQ(run_channel_session(session, channel, {.progress_ms = 0, .poll_ms = 0}),
              ChannelEnd::Finished);
    control.finish();
    EXPECT_EQ(session.received.substr(0, 3), "abc");
    EXPECT_THAT(control.codes(), ElementsAre("6:10", "7:5", "7:10", "10", "14", "5"));
}

TEST_F(ChannelTest, FailureEndsWithItsReasonAndTheAbortReport) {
    struct Case {
        FailureKind kind;
        std::vector<std::string> reports;
    };
    for (const Case& c : {Case{FailureKind::Timeout, {"18", "8:line went quiet", "13"}},
                          Case{FailureKind::CancelledByPeer, {"8:line went quiet", "13"}}}) {
        ScriptedControl control([](const Served&) { return Reply{}; });
        ScriptedSession session({[&](ScriptedSession& self, std::span<const std::uint8_t>) {
            self.fail(c.kind, "line went quiet");
            return Step{{}, StepState::Failed, 0};
        }});
        Channel channel(control.engine_fd);
        EXPECT_EQ(run_channel_session(session, channel), ChannelEnd::Failed);
        control.finish();
        EXPECT_EQ(control.codes(), c.reports);
    }
}

TEST_F(ChannelTest, AbortRequestsReachTheSession) {
    for (std::uint16_t request : {11, 19}) {
        ScriptedControl control([&](const Served& s) {
            return Reply{s.call == wire::Call::Transfer && s.code == request ? 1 : 0, 0, ""};
        });
        ScriptedSession session({[](ScriptedSession&, std::span<const std::uint8_t>) {
                                     return Step{{}, StepState::Running, 0};
                                 },
                                 [](ScriptedSession& self, std::span<const std::uint8_t>) {
                                     if (!self.abort_asked())
                                         return Step{{}, StepState::Finished, 0};
                                     self.fail(FailureKind::Aborted, "");
                                     return Step{{}, StepState::Failed, 0};
                                 }});
        Channel channel(control.engine_fd);
        EXPECT_EQ(run_channel_session(session, channel, {.poll_ms = 0}), ChannelEnd::Failed)
            << request;
        control.finish();
        EXPECT_THAT(control.codes(), ElementsAre("13"));
    }
}

TEST_F(ChannelTest, ALostChannelStopsTheEngine) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    ::close(ends[1]);  // the control side hung up
    Channel channel(ends[0]);
    EXPECT_FALSE(channel.send(Request::Direction).has_value());
    ChannelUploads uploads(channel);
    EXPECT_FALSE(uploads.next_file().has_value());
    EXPECT_TRUE(uploads.channel_lost());
    ::close(ends[0]);
}

TEST_F(ChannelTest, DownloadsGoWhereTheControlSays) {
    std::vector<std::string> answers = {"", (directory / "sub" / "out.bin").string(),
                                        (directory / "sub" / "out.bin").string()};
    std::size_t next = 0;
    ScriptedControl control([&](const Served& s) {
        Reply reply;
        if (s.code == 9) reply.payload = names_payload("", answers.at(next++));
        return reply;
    });
    Channel channel(control.engine_fd);
    ChannelDownloads downloads(channel);
    IncomingHeader header;
    header.peer_name = "../peer.bin";

    auto skipped = downloads.open(header);
    ASSERT_TRUE(std::holds_alternative<Refusal>(skipped));
    EXPECT_TRUE(std::get<Refusal>(skipped).name_refused);

    for (const char* expected : {"out.bin", "out.bin.1"}) {
        auto opened = downloads.open(header);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<IncomingFile>>(opened));
        auto& file = std::get<std::unique_ptr<IncomingFile>>(opened);
        const std::uint8_t bytes[] = {'d', 'a', 't', 'a'};
        ASSERT_TRUE(file->write(bytes));
        EXPECT_FALSE(std::filesystem::exists(directory / "sub" / expected))
            << "not before it is complete";
        EXPECT_EQ(file->commit(), std::optional<std::string>(expected));
    }
    control.finish();
    // The peer's name goes to the control as it came, in both fields.
    ASSERT_FALSE(control.served.empty());
    wire::NameFields offered{};
    std::memcpy(&offered, control.served[0].payload.data(), sizeof offered);
    EXPECT_EQ(wire::FieldName(offered.source), "../peer.bin");
    EXPECT_EQ(wire::FieldName(offered.dest), "../peer.bin");
}

TEST_F(ChannelTest, NamesOutsideTheBoundsTravelAsNoName) {
    ScriptedControl control([](const Served& s) {
        Reply reply;
        if (s.code == 9) {
            // An unterminated field from the other side.
            std::string fields(2 * wire::ENGINE_NAME_FIELD, 'z');
            reply.payload = fields;
        }
        return reply;
    });
    Channel channel(control.engine_fd);
    auto names = channel.next_file({std::string(200, 'a'), "ok"});
    control.finish();
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->source, "");
    EXPECT_EQ(names->dest, "");
    wire::NameFields offered{};
    std::memcpy(&offered, control.served[0].payload.data(), sizeof offered);
    EXPECT_EQ(wire::FieldName(offered.source), "");
    EXPECT_EQ(wire::FieldName(offered.dest), "ok");
}

}  // namespace
}  // namespace vexengine

namespace vexengine {
namespace {

// CD answers in turn (the last repeats); a drop after CD was seen ends the
// transfer as carrier lost; a line that never showed CD, or no
// XferCarrierAbort, does not.
TEST_F(ChannelTest, CarrierDropEndsTheTransferOnlyWhenAskedAndAfterCdWasOn) {
    struct Case {
        bool carrier_abort;
        std::vector<int> cd;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {true, {1, 0}, {"15", "8:carrier lost", "13"}},
        {true, {0}, {"5"}},
        {false, {1, 0}, {"5"}},
    };
    for (const Case& c : cases) {
        std::size_t asked = 0;
        ScriptedControl control([&](const Served& s) {
            if (s.call != wire::Call::Transfer || s.code != 21) return Reply{};
            const int cd = c.cd[std::min(asked++, c.cd.size() - 1)];
            return Reply{cd, 0, ""};
        });
        // Waits on a quiet line for a second, then finishes unless aborted.
        ScriptedSession session({[](ScriptedSession&, std::span<const std::uint8_t>) {
                                     return Step{{}, StepState::WaitInput, monotonic_ms() + 1000};
                                 },
                                 [](ScriptedSession& self, std::span<const std::uint8_t>) {
                                     if (!self.abort_asked())
                                         return Step{{}, StepState::Finished, 0};
                                     self.fail(FailureKind::Aborted, "transfer aborted");
                                     return Step{{}, StepState::Failed, 0};
                                 }});
        Channel channel(control.engine_fd);
        const auto started = monotonic_ms();
        run_channel_session(session, channel, {.poll_ms = 20}, nullptr, nullptr,
                            {.carrier_abort = c.carrier_abort});
        control.finish();
        std::vector<std::string> reports = control.codes();
        std::erase(reports, "21");
        EXPECT_EQ(reports, c.reports) << c.carrier_abort << " " << c.cd.size();
        if (c.reports.size() == 3) {
            EXPECT_LT(monotonic_ms() - started, 800u) << "the abort waited for the deadline";
        }
        if (!c.carrier_abort) {
            EXPECT_EQ(asked, 0u);
        }
    }
}

std::string shown(ProgressStyle style, bool terminal,
                  const std::function<void(ProgressLine&)>& use) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    {
        ProgressLine line(out, style, terminal);
        use(line);
    }
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

Progress at(std::uint64_t done, unsigned completed = 0) {
    Progress p;
    p.file_name = "f.bin";
    p.file_size = 4000;
    p.bytes_done = done;
    p.file_number = 1;
    p.files_completed = completed;
    return p;
}

TEST(ProgressDisplay, LineTextsAndRates) {
    Progress unknown = at(512);
    unknown.file_size.reset();
    EXPECT_EQ(format_progress(at(1000), 2.5e6), "f.bin: 1000/4000 bytes (25%), 2.5 MB/s");
    EXPECT_EQ(format_progress(unknown, 0), "f.bin: 512 bytes, 0.0 MB/s");
    Progress empty = at(0);
    empty.file_size = 0;
    EXPECT_EQ(format_progress(empty, 0), "f.bin: 0/0 bytes (100%), 0.0 MB/s");
}

TEST(ProgressDisplay, ModelessRewritesInPlaceAtMostFourTimesASecondAndErasesAtTheEnd) {
    const std::string out = shown(ProgressStyle::Modeless, true, [](ProgressLine& line) {
        for (std::uint64_t ms = 1000; ms <= 1600; ms += 50) line.update(at((ms - 1000) * 4), ms);
        line.finish(true, {});
    });
    // Shown at 1000, 1250 and 1500 ms only; never a new line; blanked at the end.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 0) << out;
    EXPECT_NE(out.find("f.bin: 0/4000 bytes (0%)"), std::string::npos) << out;
    EXPECT_NE(out.find("f.bin: 1000/4000 bytes (25%), 0.0 MB/s"), std::string::npos) << out;
    EXPECT_NE(out.find("f.bin: 2000/4000 bytes (50%), 0.0 MB/s"), std::string::npos) << out;
    EXPECT_EQ(out.find("f.bin: 200/4000"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), std::string(" \r")) << out;
}

TEST(ProgressDisplay, ModalKeepsEachFileAndTheOutcome) {
    const std::string out = shown(ProgressStyle::Modal, false, [](ProgressLine& line) {
        line.update(at(0), 0);
        line.update(at(2000), 10);     // within the interval: not shown
        line.update(at(4000, 1), 20);  // the file ended: shown at once
        line.finish(false, "carrier lost");
    });
    EXPECT_EQ(out,
              "f.bin: 0/4000 bytes (0%), 0.0 MB/s\n"
              "f.bin: 4000/4000 bytes (100%), 0.2 MB/s, done\n"
              "transfer unsuccessful: carrier lost\n");
}

}  // namespace
}  // namespace vexengine
