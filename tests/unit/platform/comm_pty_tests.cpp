// Behaviour seen on a real pseudo-terminal: the loop reading the port, a full
// receive queue holding the sender back, many ports read by the loop at
// once, and a far end that goes away.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "comm_test_support.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace {

using namespace commtest;

constexpr int PORT = 9;
constexpr WORD CONTROL_MASK = 0x34F8;

std::vector<WORD> notices;

LRESULT noticeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMNOTIFY) {
        notices.push_back(LOWORD(static_cast<std::uint32_t>(lParam)));
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void pumpFor(int milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) vexplat::pumpOnce(10);
}

class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        vexplat::resetForTests();
        vexplat::useClock(vexplat::ClockKind::Real);
        peer_ = vexplat::comm::mapPort(PORT, "pty");
        ASSERT_FALSE(peer_.empty());
        notices.clear();
    }
    void TearDown() override {
        if (id_ >= 0) CloseComm(id_);
        vexplat::comm::mapPort(PORT, "");
        vexplat::resetForTests();
    }
    void openPort(UINT receive = 4096, UINT transmit = 4096) {
        id_ = OpenComm("COM9", receive, transmit);
        ASSERT_GE(id_, 0);
    }
    HWND noticeWindow() {
        WNDCLASS wc{};
        wc.lpfnWndProc = noticeProc;
        wc.lpszClassName = "PtyNoticeWindow";
        RegisterClass(&wc);
        return CreateWindow("PtyNoticeWindow", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    }

    std::string peer_;
    std::int16_t id_ = -1;
};

TEST_F(PtyPort, TheLoopReadsThePortAndNotifies) {
    openPort();
    DescriptorFarEnd far(peer_);
    ASSERT_TRUE(far.ok());
    ASSERT_TRUE(EnableCommNotification(id_, noticeWindow(), 3, -1));
    far.sendSome("abc");
    EXPECT_TRUE(eventually([] {
        vexplat::pumpOnce(10);
        return !notices.empty();
    }));
    EXPECT_EQ(notices, std::vector<WORD>{CN_RECEIVE});
    EXPECT_EQ(readAll(id_), "abc");
}

// The driver skips reads of a descriptor it found empty until the loop says
// otherwise; a program that asks for the counts without pumping must still
// see bytes arrive, again and again.
TEST_F(PtyPort, CountsStayLiveWithoutTheLoop) {
    openPort();
    DescriptorFarEnd far(peer_);
    ASSERT_TRUE(far.ok());
    EXPECT_EQ(status(id_).cbInQue, 0u);
    std::string expected;
    for (const char* piece : {"one", "two", "three"}) {
        expected += piece;
        far.sendSome(piece);
        EXPECT_TRUE(eventually([&] { return status(id_).cbInQue == expected.size(); })) << piece;
    }
    EXPECT_EQ(readAll(id_), expected);
}

TEST_F(PtyPort, AFullReceiveQueueHoldsTheSenderBack) {
    openPort(64, 64);
    DescriptorFarEnd far(peer_);
    ASSERT_TRUE(far.ok());
    std::string sent;
    for (int i = 0; i < 2000; ++i) sent += static_cast<char>('A' + i % 26);
    std::size_t offset = 0;
    while (offset < sent.size()) {
        const std::size_t took = far.sendSome(sent.substr(offset));
        if (took == 0) break;
        offset += took;
    }
    pumpFor(50);
    WORD flags = 0;
    EXPECT_EQ(status(id_, &flags).cbInQue, 64u);
    EXPECT_EQ(flags, 0) << "a pty never drops";
    std::string got;
    EXPECT_TRUE(eventually([&] {
        got += readAll(id_);
        return got.size() >= sent.size();
    }));
    EXPECT_EQ(got, sent);
}

// Bytes the kernel still holds behind a full queue when the far end hangs up
// are read as the program makes room; only then do the lines drop.
TEST_F(PtyPort, AHangUpBehindAFullQueueLosesNothing) {
    openPort(64, 64);
    WORD* events = SetCommEventMask(id_, CONTROL_MASK);
    const BYTE* modem = reinterpret_cast<const BYTE*>(events) + MODEM_STATUS_OFFSET;
    std::string sent;
    for (int i = 0; i < 2000; ++i) sent += static_cast<char>('A' + i % 26);
    {
        DescriptorFarEnd far(peer_);
        ASSERT_TRUE(far.ok());
        std::size_t offset = 0;
        while (offset < sent.size()) {
            const std::size_t took = far.sendSome(sent.substr(offset));
            if (took == 0) break;
            offset += took;
        }
        ASSERT_EQ(offset, sent.size());
        pumpFor(50);
        EXPECT_EQ(status(id_).cbInQue, 64u);
    }
    pumpFor(50);  // the hang-up reaches the loop while the queue is full
    std::string got;
    EXPECT_TRUE(eventually([&] {
        vexplat::pumpOnce(10);
        got += readAll(id_);
        return got.size() >= sent.size();
    }));
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(eventually([&] {
        vexplat::pumpOnce(10);
        return (*modem & MS_RLSD_ON) == 0;
    })) << "the lines drop once what came before the hang-up is read";
}

// A far program on a pty's master may put the tty side into canonical mode,
// where a read hands over one line: the lines waiting behind it are read in
// the same pass, not when the next input comes. The virtual clock keeps the
// driver timer from reading; only the loop's watch does.
TEST_F(PtyPort, LinesWaitingBehindALineAreReadInTheSamePass) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    vexplat::comm::mapPort(PORT, ttyname(slave));
    vexplat::useClock(vexplat::ClockKind::Virtual);
    openPort();
    ASSERT_TRUE(EnableCommNotification(id_, noticeWindow(), 8, -1));
    termios mode{};
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    mode.c_lflag |= ICANON;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
    ASSERT_EQ(write(master, "one\ntwo\n", 8), 8);
    // Both lines wait before the loop looks (the watch reports them once).
    ASSERT_TRUE(eventually([&] {
        int waiting = 0;
        return ioctl(slave, FIONREAD, &waiting) == 0 && waiting == 8;
    }));
    EXPECT_TRUE(eventually(
        [] {
            vexplat::pumpPending();
            return !notices.empty();
        },
        10));
    EXPECT_EQ(readAll(id_), "one\ntwo\n");
    close(master);
    close(slave);
}

// A tty hands over about 4 KiB per read (a pty holds about 12 KiB). With no
// other port to hold up, the only port reads on past a short read: what
// waits comes in one piece.
TEST_F(PtyPort, TheOnlyPortTakesWhatWaitsInOneRead) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    vexplat::comm::mapPort(PORT, ttyname(slave));
    vexplat::useClock(vexplat::ClockKind::Virtual);
    openPort(32767, 64);
    std::string sent;
    for (int i = 0; i < 8192; ++i) sent += static_cast<char>('a' + i % 26);
    for (std::size_t at = 0; at < sent.size();) {
        const ssize_t n = write(master, sent.data() + at, sent.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    // All is in the tty once its line discipline is full; the driver trusts
    // the empty read it made at the open for a millisecond.
    ASSERT_TRUE(eventually([&] {
        int waiting = 0;
        return ioctl(slave, FIONREAD, &waiting) == 0 && waiting >= 4095;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string got(32767, '\0');
    const int n = ReadComm(id_, got.data(), static_cast<std::int16_t>(got.size()));
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, sent);
    close(master);
    close(slave);
}

TEST_F(PtyPort, AFarEndThatGoesAwayDropsTheLinesWithoutSpinning) {
    openPort();
    WORD* events = SetCommEventMask(id_, CONTROL_MASK);
    const BYTE* modem = reinterpret_cast<const BYTE*>(events) + MODEM_STATUS_OFFSET;
    {
        DescriptorFarEnd far(peer_);
        ASSERT_TRUE(far.ok());
        far.sendSome("bye");
        pumpFor(20);
        EXPECT_EQ(*modem & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON),
                  MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
    }
    pumpFor(50);
    EXPECT_EQ(*modem & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON), 0);
    EXPECT_EQ(GetCommEventMask(id_, CONTROL_MASK) & (EV_CTS | EV_DSR | EV_RLSD),
              EV_CTS | EV_DSR | EV_RLSD);
    EXPECT_EQ(readAll(id_), "bye") << "what came before the hang-up is kept";

    const double before = cpuSeconds();
    pumpFor(500);
    EXPECT_LT(cpuSeconds() - before, 0.05) << "the loop spins on a hung-up line";

    EXPECT_LT(WriteComm(id_, "lost", 4), 0);
    WORD flags = 0;
    status(id_, &flags);
    EXPECT_EQ(flags, CE_RLSDTO);

    DescriptorFarEnd back(peer_);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(eventually(
        [&] {
            vexplat::pumpOnce(10);
            return (*modem & MS_RLSD_ON) != 0;
        },
        2));
    back.sendSome("hi");
    EXPECT_TRUE(eventually([&] { return status(id_).cbInQue == 2; }));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CloseComm(id_), 0);
    id_ = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(PtyPort, ClosingDoesNotTakeThePeerPathAway) {
    openPort();
    ASSERT_EQ(CloseComm(id_), 0);
    id_ = -1;
    DescriptorFarEnd far(peer_);
    ASSERT_TRUE(far.ok());
    openPort();
    far.sendSome("again");
    EXPECT_TRUE(eventually([&] { return status(id_).cbInQue == 5; }));
}

// What has been written is the far end's input: a flush of the transmit
// queue (as closing the control does) and the close leave it there.
TEST_F(PtyPort, FlushAndCloseLeaveWhatTheFarEndHasYetToRead) {
    openPort(4096, 16384);
    DescriptorFarEnd far(peer_);
    ASSERT_TRUE(far.ok());
    // More than the far end's line discipline holds: the rest waits in the
    // kernel's buffers between the two sides.
    std::string sent;
    for (int i = 0; i < 10000; ++i) sent += static_cast<char>(i * 7);
    ASSERT_EQ(WriteComm(id_, sent.data(), static_cast<std::int16_t>(sent.size())),
              static_cast<std::int16_t>(sent.size()));
    EXPECT_TRUE(eventually([&] {
        vexplat::pumpOnce(10);
        return status(id_).cbOutQue == 0;
    }));
    EXPECT_EQ(FlushComm(id_, 0), 0);
    EXPECT_EQ(CloseComm(id_), 0);
    id_ = -1;
    std::string got;
    EXPECT_TRUE(eventually([&] {
        got += far.take();
        return got.size() >= sent.size();
    }));
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

// A program that reads only when notified, on many ports at once, each on
// either side of a pty (our end the master, or the tty side as a device
// node), with queues small enough to fill: every byte arrives, in order.
std::map<WPARAM, std::string>* notifiedReads = nullptr;

LRESULT readOnNoticeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMNOTIFY && (LOWORD(static_cast<std::uint32_t>(lParam)) & CN_RECEIVE)) {
        (*notifiedReads)[wParam] += readAll(static_cast<std::int16_t>(wParam));
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

TEST(ManyPtyPorts, AProgramReadingOnNoticesGetsEveryByteOfEachPort) {
    vexplat::resetForTests();
    vexplat::useClock(vexplat::ClockKind::Real);
    constexpr int PORTS = 8;
    constexpr std::size_t EACH = 256 * 1024;
    WNDCLASS wc{};
    wc.lpfnWndProc = readOnNoticeProc;
    wc.lpszClassName = "ManyPtyNoticeWindow";
    RegisterClass(&wc);
    const HWND window = CreateWindow(wc.lpszClassName, "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    std::map<WPARAM, std::string> got;
    notifiedReads = &got;

    struct Line {
        std::int16_t id = -1;
        int far = -1;    // the descriptor the writer feeds
        int slave = -1;  // kept open for a port on the tty side
        std::string sent;
    };
    std::vector<Line> lines(PORTS);
    for (int p = 0; p < PORTS; ++p) {
        Line& line = lines[p];
        const int number = 20 + p;
        if (p % 2 == 0) {
            const std::string peer = vexplat::comm::mapPort(number, "pty");
            ASSERT_FALSE(peer.empty());
            line.far = open(peer.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        } else {
            int master = -1;
            ASSERT_EQ(openpty(&master, &line.slave, nullptr, nullptr, nullptr), 0);
            fcntl(master, F_SETFL, O_NONBLOCK);
            line.far = master;
            vexplat::comm::mapPort(number, ttyname(line.slave));
        }
        ASSERT_GE(line.far, 0);
        line.id = OpenComm(("COM" + std::to_string(number)).c_str(), 1024, 64);
        ASSERT_GE(line.id, 0) << number;
        ASSERT_TRUE(EnableCommNotification(line.id, window, 256, -1));
        for (std::size_t i = 0; i < EACH; ++i)
            line.sent += static_cast<char>((i * 7 + p * 31 + i / 251) & 0xFF);
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<std::size_t> offset(PORTS, 0);
        for (std::size_t done = 0; done < PORTS && !stop;) {
            done = 0;
            for (int p = 0; p < PORTS; ++p) {
                const std::size_t left = EACH - offset[p];
                if (left == 0) {
                    ++done;
                    continue;
                }
                const ssize_t wrote = write(lines[p].far, lines[p].sent.data() + offset[p],
                                            std::min<std::size_t>(left, 8192));
                if (wrote > 0) offset[p] += static_cast<std::size_t>(wrote);
            }
            pollfd wait{lines[0].far, POLLOUT, 0};
            poll(&wait, 1, 1);
        }
    });
    const auto complete = [&] {
        for (const Line& line : lines) {
            if (got[static_cast<WPARAM>(line.id)].size() < EACH) return false;
        }
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!complete() && std::chrono::steady_clock::now() < until) vexplat::pumpOnce(100);
    stop = true;
    writer.join();
    for (int p = 0; p < PORTS; ++p) {
        const std::string& arrived = got[static_cast<WPARAM>(lines[p].id)];
        EXPECT_EQ(arrived.size(), EACH) << "port " << p;
        EXPECT_TRUE(arrived == lines[p].sent) << "port " << p << " changed the bytes";
        WORD flags = 0;
        status(lines[p].id, &flags);
        EXPECT_EQ(flags, 0) << "port " << p;
        CloseComm(lines[p].id);
        close(lines[p].far);
        if (lines[p].slave >= 0) close(lines[p].slave);
        vexplat::comm::mapPort(20 + p, "");
    }
    notifiedReads = nullptr;
    vexplat::resetForTests();
}

}  // namespace
