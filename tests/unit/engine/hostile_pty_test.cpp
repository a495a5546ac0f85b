// Hostile peers on a real pseudo-terminal: a scripted peer on the master, the engine on the
// slave, every protocol in both directions. Each case asserts its bounds: the wall time to an
// unsuccessful end, what was kept against the size the peer announced, the engine's memory.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "engine_testing.h"
#include "port_runner.h"
#include "session_base.h"
#include "xymodem.h"
#include "zmodem_frames.h"
#include "zmodem_script.h"

namespace vexengine {
namespace {

using namespace testing;
using namespace zmodem;
using Clock = std::chrono::steady_clock;

// The peer's end: what it reads is kept for the script to look at; while it writes it keeps
// reading, so the engine's output never backs up.
class PeerIo {
public:
    PeerIo(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    bool stopped() const { return stop_; }

    void send(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty() && !stop_) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(n));
                continue;
            }
            pump(5, POLLOUT);
        }
    }
    // A ZModem header of this type from the engine, within `ms`.
    bool header(std::uint8_t type, int ms) {
        return until(ms, [&] {
            while (decoded_ < seen_.size()) {
                const auto event = decoder_.feed(seen_, decoded_);
                if (event == FrameDecoder::Event::Header && decoder_.header().type == type) {
                    last_ = decoder_.header();
                    return true;
                }
            }
            return false;
        });
    }
    // This byte from the engine, within `ms`.
    bool byte(std::uint8_t wanted, int ms) {
        return until(ms, [&] {
            for (; scanned_ < seen_.size(); ++scanned_)
                if (seen_[scanned_] == wanted) {
                    ++scanned_;
                    return true;
                }
            return false;
        });
    }
    void quiet(int ms) {
        until(ms, [] { return false; });
    }

private:
    bool until(int ms, const std::function<bool()>& found) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!stop_) {
            if (found()) return true;
            if (Clock::now() >= end) return false;
            pump(10, 0);
        }
        return false;
    }
    void pump(int ms, short also) {
        pollfd wait{fd_, static_cast<short>(POLLIN | also), 0};
        if (::poll(&wait, 1, ms) <= 0 || !(wait.revents & POLLIN)) return;
        std::uint8_t buffer[16384];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) seen_.insert(seen_.end(), buffer, buffer + n);
    }

    int fd_;
    const std::atomic<bool>& stop_;
    Bytes seen_;
    std::size_t decoded_ = 0, scanned_ = 0;
    FrameDecoder decoder_;
    Header last_;
};

Bytes zdata(std::span<const std::uint8_t> payload, std::uint32_t at = 0) {
    Bytes out = binary_header(Header::at(ZDATA, at));
    Escaper escaper;
    for (std::size_t done = 0; done < payload.size(); done += 1024) {
        const std::size_t length = std::min<std::size_t>(1024, payload.size() - done);
        append_subpacket(out, payload.subspan(done, length),
                         done + length < payload.size() ? ZCRCG : ZCRCE, true, escaper);
    }
    return out;
}

Bytes block(std::uint8_t number, std::span<const std::uint8_t> data, std::size_t size = 1024) {
    return encode_block(number, data, size, BlockCheck::Crc16);
}

std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

Timing quick() {
    Timing timing;
    timing.answer_ms = 250;
    timing.byte_gap_ms = 150;
    timing.start_ms = 1'200;
    timing.crc_probe_ms = 200;
    timing.retries = 5;
    timing.dead_line_ms = 800;
    timing.stall_ms = 1'500;
    return timing;
}

struct Case {
    const char* what;
    Protocol protocol;
    Direction direction;  // ours
    std::function<void(PeerIo&)> peer;
    StepState end = StepState::Failed;
    std::uint64_t most_kept = 0;  // bytes in the download directory, any name
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

const Bytes payload = random_bytes(10'240, 5);

std::vector<Case> cases() {
    using P = Protocol;
    using D = Direction;
    std::vector<Case> all;
    // --- We receive: the peer is a hostile sender.
    all.push_back({"zmodem escape flood", P::ZModem, D::Receive, [](PeerIo& io) {
                       io.header(ZRINIT, 2'000);
                       io.send(zfile("f", "100"));
                       Bytes flood;
                       for (int i = 0; i < 32'768; ++i) flood.insert(flood.end(), {ZDLE, 'M'});
                       io.header(ZRPOS, 2'000);
                       io.send(binary_header(Header::at(ZDATA, 0)));
                       for (int round = 0; round < 1'000 && !io.stopped(); ++round) io.send(flood);
                   }});
    all.push_back({"zmodem larger than announced", P::ZModem, D::Receive,
                   [](PeerIo& io) {
                       io.header(ZRINIT, 2'000);
                       io.send(zfile("f", "10"));
                       io.header(ZRPOS, 2'000);
                       io.send(zdata(payload));
                       io.send(binary_header(Header::at(ZEOF, 10'240)));
                       io.quiet(3'000);
                   },
                   StepState::Failed, 10});
    all.push_back({"zmodem absurd size, then device and escape names", P::ZModem, D::Receive,
                   [](PeerIo& io) {
                       io.header(ZRINIT, 2'000);
                       for (auto [name, size] :
                            {std::pair{"big", "99999999999"}, std::pair{"CON", "5"},
                             std::pair{"x\x1b]2;t\x07", "5"}, std::pair{"../../../../x", "5"}}) {
                           io.send(zfile(name, size));
                           if (std::string_view(name).starts_with("..")) {
                               io.header(ZRPOS, 2'000);
                               io.send(zdata(std::span(payload).first(5)));
                               io.send(binary_header(Header::at(ZEOF, 5)));
                               io.header(ZRINIT, 2'000);
                           } else {
                               io.header(ZSKIP, 2'000);
                           }
                       }
                       io.send(hex_header(Header::at(ZFIN, 0)));
                       io.header(ZFIN, 2'000);
                       const Bytes over{'O', 'O'};
                       io.send(over);
                   },
                   StepState::Finished, 5});
    all.push_back({"zmodem frame cut short, then silence", P::ZModem, D::Receive,
                   [](PeerIo& io) {
                       io.header(ZRINIT, 2'000);
                       io.send(zfile("f", "10240"));
                       io.header(ZRPOS, 2'000);
                       const Bytes data = zdata(payload);
                       io.send(std::span(data).first(data.size() / 2));
                       io.quiet(8'000);
                   },
                   StepState::Failed, 10'240});
    all.push_back({"zmodem endless handshake", P::ZModem, D::Receive, [](PeerIo& io) {
                       while (!io.stopped()) {
                           io.send(hex_header(Header::at(ZRQINIT, 0)));
                           io.quiet(50);
                       }
                   }});
    all.push_back({"ymodem larger than announced", P::YModem, D::Receive,
                   [](PeerIo& io) {
                       io.byte('C', 2'000);
                       io.send(encode_batch_header({"f", 10, 0, 0100644, {}}));
                       io.byte('C', 2'000);
                       for (std::uint8_t n = 1; n <= 10 && !io.stopped(); ++n) {
                           io.send(block(n, std::span(payload).subspan((n - 1) * 1024u, 1024)));
                           io.byte(ACK, 1'000);
                       }
                       io.quiet(3'000);
                   },
                   StepState::Failed, 10});
    all.push_back({"ymodem device name", P::YModem, D::Receive, [](PeerIo& io) {
                       io.byte('C', 2'000);
                       io.send(encode_batch_header({"lpt1.txt", 5, 0, 0100644, {}}));
                       io.quiet(3'000);
                   }});
    all.push_back({"ymodem-g block cut short, then silence", P::YModemG, D::Receive,
                   [](PeerIo& io) {
                       io.byte('G', 2'000);
                       io.send(encode_batch_header({"f", 10'240, 0, 0100644, {}}));
                       io.byte('G', 2'000);
                       const Bytes first = block(1, std::span(payload).first(1024));
                       io.send(std::span(first).first(500));
                       io.quiet(8'000);
                   },
                   StepState::Failed, 10'240});
    all.push_back({"xmodem noise that never stops", P::XModemCrc, D::Receive, [](PeerIo& io) {
                       const Bytes noise{'+', '+', '+'};
                       while (!io.stopped()) {
                           io.send(noise);
                           io.quiet(20);
                       }
                   }});
    all.push_back({"xmodem-1k block cut short, then silence", P::XModem1K, D::Receive,
                   [](PeerIo& io) {
                       io.byte('C', 2'000);
                       const Bytes first = block(1, std::span(payload).first(1024));
                       io.send(std::span(first).first(700));
                       io.quiet(8'000);
                   },
                   StepState::Failed, 10'240});
    // --- We send: the peer is a hostile receiver.
    all.push_back({"zmodem seesaw positions", P::ZModem, D::Send, [](PeerIo& io) {
                       io.send(hex_header(Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32)));
                       io.header(ZFILE, 2'000);
                       for (std::uint32_t i = 0; !io.stopped() && i < 10'000; ++i) {
                           io.send(hex_header(Header::at(ZRPOS, i % 2)));
                           io.header(ZDATA, 500);
                       }
                   }});
    all.push_back({"zmodem position past the end", P::ZModem, D::Send, [](PeerIo& io) {
                       io.send(hex_header(Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32)));
                       io.header(ZFILE, 2'000);
                       io.send(hex_header(Header::at(ZRPOS, 0xFFFFFFF0u)));
                       io.quiet(3'000);
                   }});
    all.push_back({"zmodem silence mid-file", P::ZModem, D::Send, [](PeerIo& io) {
                       io.send(
                           hex_header(Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32, 0)));
                       io.header(ZFILE, 2'000);
                       io.send(hex_header(Header::at(ZRPOS, 0)));
                       io.quiet(8'000);
                   }});
    all.push_back({"ymodem answers without progress", P::YModem, D::Send, [](PeerIo& io) {
                       const Bytes c{'C'}, ack{ACK}, nak{NAK};
                       io.send(c);
                       io.byte(SOH, 2'000);
                       io.quiet(20);
                       io.send(ack);
                       io.send(c);
                       while (!io.stopped()) {
                           io.quiet(100);
                           io.send(nak);
                       }
                   }});
    all.push_back({"ymodem-g silence mid-file", P::YModemG, D::Send, [](PeerIo& io) {
                       const Bytes g{'G'};
                       io.send(g);
                       io.byte(SOH, 2'000);
                       io.send(g);
                       io.quiet(8'000);
                   }});
    all.push_back({"xmodem start floods", P::XModemChecksum, D::Send, [](PeerIo& io) {
                       const Bytes junk{'x', 'y'};
                       while (!io.stopped()) {
                           io.send(junk);
                           io.quiet(20);
                       }
                   }});
    return all;
}

std::uint64_t bytes_in(const fs::path& directory) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(directory)) total += entry.file_size();
    return total;
}

class HostilePeerOnAPty : public ::testing::TestWithParam<Case> {};

TEST_P(HostilePeerOnAPty, EndsWithinItsBounds) {
    const Case& c = GetParam();
    {
        ScratchDir source, target;
        write_file(source.path() / "f", payload);
        FileList uploads({source.path() / "f"});
        DownloadDirectory downloads(target.path());
        SessionOptions options;
        options.protocol = c.protocol;
        options.direction = c.direction;
        options.timing = quick();
        options.uploads = &uploads;
        options.downloads = &downloads;
        options.receive_name = "f";
        auto session = make_session(options);

        PtyPair pty;
        ASSERT_GE(pty.master, 0);
        std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
        const std::uint64_t rss_before = status_kib("VmRSS:");
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            PeerIo io(pty.master, stop);
            c.peer(io);
        });
        const auto started = Clock::now();
        const StepState end = run_session(*session, pty.slave);
        const auto took = Clock::now() - started;
        stop = true;
        peer.join();

        EXPECT_EQ(end, c.end) << session->failure().text;
        // The stall bound with a margin for a loaded machine and the sanitizers.
        EXPECT_LT(took, std::chrono::milliseconds(quick().stall_ms + 4'000));
        // An unbounded subpacket grew 15 MiB here in the time the stall bound gives it. The
        // kernel updates the high-water mark lazily, so it may read a little below the RSS taken
        // before: no growth.
        const std::uint64_t high_water = status_kib("VmHWM:");
        EXPECT_LT(high_water > rss_before ? high_water - rss_before : 0, 8u * 1024)
            << "KiB of memory grown";
        EXPECT_LE(bytes_in(target.path()), c.most_kept);
        if (c.end == StepState::Finished) {
            EXPECT_EQ(listing(target.path()), std::vector<std::string>{"x"});
        } else {
            for (const auto& name : listing(target.path()))
                EXPECT_TRUE(name.starts_with(partial_prefix))
                    << "kept under a final name: " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, HostilePeerOnAPty, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A peer that hangs up mid-file (closes its end of the pty): the engine sees the line gone at
// once, not at its time-outs.
TEST(HostilePeerHangsUp, EndsTheTransferAtOnce) {
    for (Direction direction : {Direction::Receive, Direction::Send}) {
        SCOPED_TRACE(direction == Direction::Send ? "send" : "receive");
        ScratchDir source, target;
        write_file(source.path() / "f", payload);
        FileList uploads({source.path() / "f"});
        DownloadDirectory downloads(target.path());
        SessionOptions options;
        options.protocol = Protocol::ZModem;
        options.direction = direction;
        options.uploads = &uploads;
        options.downloads = &downloads;
        auto session = make_session(options);
        PtyPair pty;
        ASSERT_GE(pty.master, 0);
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            PeerIo io(pty.master, stop);
            if (direction == Direction::Receive) {
                io.header(ZRINIT, 2'000);
                io.send(zfile("f", "10240"));
                io.header(ZRPOS, 2'000);
                const Bytes data = zdata(payload);
                io.send(std::span(data).first(data.size() / 2));
            } else {
                io.send(hex_header(Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32)));
                io.header(ZFILE, 2'000);
            }
            io.quiet(100);
            ::close(pty.master);
        });
        const auto started = Clock::now();
        const StepState end = run_session(*session, pty.slave);
        const auto took = Clock::now() - started;
        stop = true;
        peer.join();
        pty.master = -1;
        EXPECT_EQ(end, StepState::Failed);
        EXPECT_LT(took, std::chrono::seconds(3)) << "the default time-outs are 10 s and more";
        EXPECT_FALSE(fs::exists(target.path() / "f"));
    }
}

// vexlinkx on its own: the same names refused as by the control, and a peer's name never
// reaches the user's terminal raw (here a lone 0x9B, CSI on an 8-bit terminal).
TEST(HostileSenderToTheProgram, RefusesDeviceNamesAndEscapesNamesOnItsTerminal) {
    const char* engine = std::getenv("VEXLINKX");
    if (!engine) GTEST_SKIP() << "needs the built vexlinkx";
    ScratchDir target, logs;
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    const std::string device = ::ttyname(pty.slave);
    const fs::path errors = logs.path() / "stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::execl(engine, engine, "--device", device.c_str(), "--receive", "--protocol", "zmodem",
                "--dir", target.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::atomic<bool> stop{false};
    {
        PeerIo io(pty.master, stop);
        ASSERT_TRUE(io.header(ZRINIT, 5'000));
        for (const char* name : {"CON", "nul.txt", "ab:c", "com3.log"}) {
            io.send(zfile(name, "5"));
            EXPECT_TRUE(io.header(ZSKIP, 5'000)) << name;
        }
        io.send(
            zfile("a\x9b"
                  "2J",
                  "5"));
        ASSERT_TRUE(io.header(ZRPOS, 5'000));
        io.send(zdata(std::span(payload).first(5)));
        io.send(binary_header(Header::at(ZEOF, 5)));
        EXPECT_TRUE(io.header(ZRINIT, 5'000));
        io.send(hex_header(Header::at(ZFIN, 0)));
        EXPECT_TRUE(io.header(ZFIN, 5'000));
        const Bytes over{'O', 'O'};
        io.send(over);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "finished, files skipped";
    EXPECT_EQ(listing(target.path()), std::vector<std::string>{"a\x9b"
                                                               "2J"});
    const Bytes shown = read_file(errors);
    const std::string text(shown.begin(), shown.end());
    EXPECT_EQ(text.find('\x9b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("a\\x9b2J"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexengine
