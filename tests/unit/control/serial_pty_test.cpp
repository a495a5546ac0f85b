// The control on real pseudo-terminals: data both ways, reads, thresholds,
// driver notification, the engine entry points, exclusive open, a far-end
// process, and a far end that goes away.
#include <dlfcn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "../platform/comm_test_support.h"
#include "serial_fixture.h"
#include "vexplat/kernel.h"

namespace serialtest {
namespace {

class SerialPtyTest : public SerialTest {
protected:
    // The real clock is needed because pty data, helper threads and child processes advance in
    // real time.
    SerialPtyTest() : SerialTest(false) {}

    // COMn on a new pty, opened, and its far end.
    std::unique_ptr<PtyPeer> openPty(vexlink::Control& control, int port) {
        // The mapping must exist before PortOpen is set. It returns the path that the far end then
        // opens.
        const std::string peer = vexplat::comm::mapPort(port, "pty");
        EXPECT_FALSE(peer.empty());
        control.set("PortOpen", -1);
        auto far = std::make_unique<PtyPeer>(peer);
        EXPECT_TRUE(far->ok()) << peer;
        return far;
    }
};

// The handler sends back whatever it reads on event 2, while the pump loop both feeds and drains
// the far end. Draining on each pass keeps echoed data from filling the pty and stalling the
// transfer.
TEST_F(SerialPtyTest, EchoesEveryByteValueAndAMegabyteInTheReceiveHandler) {
    vexlink::Control& comm = add("Comm1", 21);
    comm.set("InBufferSize", 32767);
    comm.set("OutBufferSize", 32767);
    comm.set("RThreshold", 1);
    comm.set("Notification", 1);
    watch(comm, [](vexlink::Control& c) {
        if (c.getInt("CommEvent") == 2) c.set("Output", c.getText("Input"));
    });
    auto far = openPty(comm, 21);

    std::string sent = everyByteValue();
    // The i / 256 term shifts the pattern by one every 256 bytes: i = 0 gives 0, but i = 256 gives
    // 1793, which is 1 as a byte. A lost or repeated block therefore shows up as a mismatch.
    for (std::size_t i = 0; sent.size() < (1u << 20) + 256; ++i)
        sent.push_back(static_cast<char>(i * 7 + i / 256));
    std::string echoed;
    std::size_t at = 0;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (at < sent.size()) {
                const std::size_t piece = std::min<std::size_t>(4096, sent.size() - at);
                // A single non-blocking write is used, not send(), which would keep retrying
                // without pumping while the control had no chance to read.
                const ssize_t wrote = write(far->fd(), sent.data() + at, piece);
                if (wrote > 0) at += static_cast<std::size_t>(wrote);
            }
            echoed += far->take();
            return echoed.size() >= sent.size();
        },
        30));
    // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of binary data; only
    // the two sizes are shown.
    EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " of " << sent.size();
    // Byte 26 in a block raises 7; nothing else may come.
    for (const Fired& fired : events_)
        ASSERT_TRUE(fired.code == 2 || fired.code == 7) << fired.code;
}

TEST_F(SerialPtyTest, InputLineInputAndCounts) {
    vexlink::Control& comm = add("Comm1", 22);
    comm.set("InTimeOut", 2000);
    auto far = openPty(comm, 22);

    far->send("hello\r\nworld");
    EXPECT_EQ(comm.getText("LineInput"), "hello");
    // LineInput can return before the rest has arrived, hence the wait. A count of 5 is exactly
    // "world", so the line feed after the carriage return was consumed with the first line.
    ASSERT_TRUE(pumpUntil([&] { return comm.getInt("InBufferCount") == 5; }));
    // InputLen caps one read: 3 of the 5 bytes come out and 2 stay. Setting InBufferCount to 0
    // then discards those.
    comm.set("InputLen", 3);
    EXPECT_EQ(comm.getText("Input"), "wor");
    EXPECT_EQ(comm.getInt("InBufferCount"), 2);
    comm.set("InBufferCount", 0);
    EXPECT_EQ(comm.getInt("InBufferCount"), 0);

    // LineInput waits, pumping, for the rest of a line.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        far->send("tail\r");
    });
    far->send("slow ");
    EXPECT_EQ(comm.getText("LineInput"), "slow tail");
    late.join();

    // The explicit length of 7 keeps the embedded zero byte; without it the string would stop at
    // "out".
    comm.set("Output", std::string("out\0put", 7));
    std::string got;
    ASSERT_TRUE(pumpUntil([&] { return (got += far->take()).size() >= 7; }));
    EXPECT_EQ(got, std::string("out\0put", 7));
    EXPECT_EQ(comm.getInt("OutBufferCount"), 0);
    // Both thresholds were left unset and no read timed out, so no event may have been recorded.
    EXPECT_TRUE(codes().empty());
}

TEST_F(SerialPtyTest, ThresholdsInManualAndDriverMode) {
    vexlink::Control& comm = add("Comm1", 23);
    comm.set("RThreshold", 5);
    comm.set("Interval", 10);
    auto far = openPty(comm, 23);

    far->send("1234");
    // Pumps for a tenth of a second to show that 4 bytes, one below the threshold, raise nothing.
    pumpUntil([] { return false; }, 0.1);
    EXPECT_TRUE(codes().empty());
    far->send("5");
    ASSERT_TRUE(pumpUntil([&] { return !events_.empty(); }));
    EXPECT_EQ(codes().front(), 2);
    // Empties the queue so that the next five bytes cross the threshold again from zero.
    comm.set("InBufferCount", 0);

    // Driver mode from the next set-up: one 2 per crossing of the threshold.
    comm.set("Notification", 1);
    comm.set("SThreshold", 1);
    // Drops events recorded so far, so the wait below cannot be satisfied by an old receive event.
    codes();
    far->send("abcde");
    ASSERT_TRUE(pumpUntil([&] {
        // Searches the whole record because SThreshold is now set too, and a send event (1) may
        // come before the receive event (2).
        for (const Fired& fired : events_)
            if (fired.code == 2) return true;
        return false;
    }));
    EXPECT_EQ(comm.getText("Input"), "abcde");
    comm.set("Output", "x");
    ASSERT_TRUE(pumpUntil([&] {
        for (const Fired& fired : events_)
            if (fired.code == 1) return true;
        return false;
    }));
}

using InputEntry = std::int16_t (*)(HWND, void*, WORD);
using OutputEntry = std::int16_t (*)(HWND, const void*, WORD);

std::string modulePath() {
    // The environment variable takes precedence over the path built into the test.
    if (const char* path = std::getenv("VEXLINK_MODULE")) return path;
    return VEXLINK_TEST_MODULE;
}

TEST_F(SerialPtyTest, EngineEntryPointsAndPrivateMessages) {
    // RTLD_NOLOAD gives a handle only if the module is already loaded, so the entry points belong
    // to the same copy that runs the controls. The later dlclose drops just this extra reference.
    void* module = dlopen(modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr) << modulePath();
    auto input = reinterpret_cast<InputEntry>(dlsym(module, "COMINPUT"));
    auto output = reinterpret_cast<OutputEntry>(dlsym(module, "COMOUTPUT"));
    dlclose(module);
    ASSERT_TRUE(input && output);

    vexlink::Control& comm = add("Comm1", 24);
    const HWND window = comm.window();
    char buffer[128] = {};
    EXPECT_EQ(input(window, buffer, sizeof buffer), 0);  // closed
    EXPECT_EQ(output(window, "x", 1), 0);
    auto far = openPty(comm, 24);
    EXPECT_EQ(input(0x7FFF, buffer, sizeof buffer), 0);  // not a control's window

    far->send(std::string(100, 'a'));
    ASSERT_TRUE(pumpUntil([&] { return comm.getInt("InBufferCount") == 100; }));
    // A request smaller than the queue is filled exactly: 64 of 100 bytes, leaving 36.
    EXPECT_EQ(input(window, buffer, 64), 64);
    EXPECT_EQ(comm.getInt("InBufferCount"), 36);
    comm.set("InBufferCount", 0);

    // With InputLen at 10, a read finding 5 bytes returns 0 and leaves them queued. The next 5
    // bring the count to 10, and the read then returns all of them.
    comm.set("InputLen", 10);
    far->send("12345");
    ASSERT_TRUE(pumpUntil([&] { return comm.getInt("InBufferCount") == 5; }));
    EXPECT_EQ(input(window, buffer, sizeof buffer), 0);
    far->send("6789\x1a");
    ASSERT_TRUE(pumpUntil([&] { return comm.getInt("InBufferCount") == 10; }));
    EXPECT_EQ(input(window, buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "123456789\x1a");
    // Byte 26 at the end of the second piece raises the single 7. The short read before it added
    // no event.
    EXPECT_EQ(codes(), std::vector<int>{7});

    // The return value is 0 here as it was on the closed port, so success is judged only by what
    // the far end receives at the end of the test.
    EXPECT_EQ(output(window, "abc", 3), 0);
    far->send("0123456789");
    ASSERT_TRUE(pumpUntil([&] { return comm.getInt("InBufferCount") == 10; }));
    // The private messages take a far-heap block; one smaller than the
    // count is refused and touches nothing.
    const FARPTR block = FarAlloc(4);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(comm.send(0x0F00, 5, block), 0);
    EXPECT_EQ(comm.getInt("InBufferCount"), 10);
    EXPECT_EQ(comm.send(0x0F00, 4, block), 4);
    EXPECT_EQ(std::string(static_cast<const char*>(FarDeref(block)), 4), "0123");
    std::memcpy(FarDeref(block), "de", 2);
    EXPECT_EQ(comm.send(0x0F01, 5, block), 0);
    EXPECT_EQ(comm.send(0x0F01, 2, block), 0);
    FarFree(block);
    // The block has been freed, so the read is refused although 6 bytes are still queued.
    EXPECT_EQ(comm.send(0x0F00, 4, block), 0);
    std::string got;
    // Exactly "abc" from the entry point and "de" from the private message arrive; the refused
    // 5-byte send added nothing.
    ASSERT_TRUE(pumpUntil([&] { return (got += far->take()).size() >= 5; }));
    EXPECT_EQ(got, "abcde");
}

TEST_F(SerialPtyTest, APortInUseOrMissingGivesTheOpenError) {
    vexlink::Control& first = add("Comm1", 25);
    vexlink::Control& second = add("Comm2", 25);
    auto far = openPty(first, 25);
    // The second control fails with 68 and keeps a negative CommID and a PortOpen of 0, so a
    // failed open leaves it closed.
    EXPECT_EQ(second.trySet("PortOpen", -1), 68);
    EXPECT_LT(second.getInt("CommID"), 0);
    EXPECT_EQ(second.getInt("PortOpen"), 0);

    vexplat::comm::mapPort(26, "/nonexistent/ttyVEX0");
    vexlink::Control& missing = add("Comm3", 26);
    EXPECT_EQ(missing.trySet("PortOpen", -1), 68);
}

TEST_F(SerialPtyTest, ADeviceAnotherProgramHoldsGivesTheOpenError) {
    if (!commtest::haveSocat()) GTEST_SKIP() << "socat is not installed";
    commtest::SocatPair pair;
    ASSERT_TRUE(pair.ready());
    vexplat::comm::mapPort(27, pair.nearPath());

    // Another program holds the device; root ignores TIOCEXCL, not the lock.
    const int held = open(pair.nearPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    // LOCK_NB makes the call fail at once if the lock is taken, where it would otherwise wait.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    vexlink::Control& comm = add("Comm1", 27);
    EXPECT_EQ(comm.trySet("PortOpen", -1), 68);
    // Closing the descriptor also releases its lock, which is what lets the next open succeed.
    close(held);

    // Free again: it opens, and the Settings reach the kernel.
    comm.set("Settings", "19200,n,8,2");
    EXPECT_EQ(comm.trySet("PortOpen", -1), 0);
    commtest::DescriptorFarEnd far(pair.farPath(), pair.nearPath());
    const auto line = far.kernelSettings();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rate, 19200u);
    EXPECT_EQ(line->stopBits, 2);
    // Changing Settings on an open port reaches the kernel without a reopen.
    comm.set("Settings", "57600");
    EXPECT_EQ(far.kernelSettings()->rate, 57600u);
}

// A far end that stops reading: the kernel's buffer and then the transmit
// queue fill, the rest is dropped with 1010, no Output blocks, and the
// port closes at once.
TEST_F(SerialPtyTest, ABlockedTransmitRaises1010WithoutBlocking) {
    vexlink::Control& comm = add("Comm1", 30);
    comm.set("OutBufferSize", 1024);
    auto far = openPty(comm, 30);
    const std::string block(512, 'z');
    bool full = false;
    // The cap bounds the loop at 10000 blocks of 512 bytes, about 5 MB. Nothing pumps between
    // passes, so 1010 has to be raised during the Output call itself.
    for (int i = 0; i < 10000 && !full; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(comm.trySet("Output", block), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
        for (int code : codes()) full = full || code == 1010;
    }
    EXPECT_TRUE(full);
    EXPECT_GT(comm.getInt("OutBufferCount"), 0);
    // Bytes are still queued at this point, so the time limit shows that closing does not wait for
    // them to drain.
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.trySet("PortOpen", 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1));
}

// A program on a pty and a far-end process of its own exchanging lines.
TEST_F(SerialPtyTest, ExchangesLinesWithAFarEndProcess) {
    vexlink::Control& comm = add("Comm1", 28);
    comm.set("RThreshold", 1);
    comm.set("Interval", 5);
    comm.set("InTimeOut", 2000);
    int answered = 0;
    watch(comm, [&answered](vexlink::Control& c) {
        if (c.getInt("CommEvent") != 2) return;
        // With RThreshold at 1 the event can come on the first byte of a question, so LineInput
        // waits for the rest of the line.
        const std::string question = c.getText("LineInput");
        c.set("Output", "re:" + question + "\r\n");
        ++answered;
    });
    const std::string peer = vexplat::comm::mapPort(28, "pty");
    comm.set("PortOpen", -1);

    const pid_t child = fork();
    // The child acts only as the far end and leaves through _exit, so it does not run the
    // destructors and exit handlers inherited from the test program.
    if (child == 0) {
        PtyPeer far(peer);
        std::string heard;
        for (int round = 0; round < 3; ++round) {
            far.send("ping " + std::to_string(round) + "\r");
            const std::string want = "re:ping " + std::to_string(round) + "\r\n";
            // Each round waits about 5 seconds at least, 5000 passes of 1 ms, before giving up.
            // The round number in the reply keeps an earlier answer from matching.
            for (int wait = 0; wait < 5000 && heard.find(want) == std::string::npos; ++wait) {
                heard += far.take();
                usleep(1000);
            }
            if (heard.find(want) == std::string::npos) _exit(1);
        }
        _exit(0);
    }
    int status = -1;
    // WNOHANG lets the parent keep pumping while it waits; a blocking wait would stop the control
    // from answering the child.
    ASSERT_TRUE(pumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(answered, 3);
}

// The far end closes while a read waits: the read ends, the line event comes,
// and the idle loop does not spin while the line is gone.
TEST_F(SerialPtyTest, FarEndGoneDuringAReadAndWhileIdle) {
    vexlink::Control& comm = add("Comm1", 29);
    comm.set("Interval", 10);
    // Ten bytes are wanted but three are sent, so the read is still waiting when the far end
    // closes after 100 ms.
    comm.set("InputLen", 10);
    comm.set("InTimeOut", 500);
    auto far = openPty(comm, 29);
    far->send("abc");
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        far->closeNow();
    });
    const auto started = std::chrono::steady_clock::now();
    // A read that ends short of InputLen returns an empty string, not the three bytes that came.
    EXPECT_EQ(comm.getText("Input"), "");
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    pumpUntil([] { return false; }, 0.1);
    const std::vector<int> fired = codes();
    // Event 5 reports the lost line and 1005 the read that ran out of time; their order is not
    // checked.
    EXPECT_NE(std::find(fired.begin(), fired.end(), 5), fired.end()) << "no CD change";
    EXPECT_NE(std::find(fired.begin(), fired.end(), 1005), fired.end());
    EXPECT_EQ(comm.trySet("Output", "lost"), 0);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto idleFrom = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - idleFrom < std::chrono::seconds(1))
        vexplat::pumpOnce(100);
    getrusage(RUSAGE_SELF, &after);
    // Adds user and system time in microseconds for the whole process. Over one second of idling,
    // 50000 is 5%, which a loop waking constantly on the dead descriptor would exceed.
    const auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1e6 +
               r.ru_stime.tv_usec;
    };
    EXPECT_LT(cpu(after) - cpu(before), 50000.0) << "more than 5% of a second";

    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.trySet("PortOpen", 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1));
}

}  // namespace
}  // namespace serialtest
