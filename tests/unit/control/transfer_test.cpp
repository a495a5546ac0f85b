#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/model.h"
#include "transfer_fixture.h"
#include "vexplat/comm.h"
#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace controltest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class TransferControl : public TransferTest {
protected:
    static UINT TransferMessage() { return RegisterWindowMessage("TarnwellTransfer"); }
    LRESULT Download(const std::string& name) { return SetText(IndexDownload, name.c_str()); }
    LRESULT Upload(const std::string& name) { return SetText(IndexUpload, name.c_str()); }
    // Idle again after an OnComm 100 with XferStatus -1, and the engine reaped.
    void ExpectEndedAborted() {
        EXPECT_EQ(record().XferStatus, -1);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().code, 100);
        EXPECT_EQ(events.back().status, -1);
        EXPECT_EQ(record().TransferDirection, 0);
        EXPECT_EQ(Zombies(), 0);
    }
};

TEST_F(TransferControl, OneFileDownloadRaisesTheStatusesInOrder) {
    Script("n remote.bin|remote.bin;r 7 100;r 7 200;r 10;r 5");
    ASSERT_EQ(Download("local.bin"), 0);
    EXPECT_EQ(record().TransferDirection, 2);
    ASSERT_TRUE(RunToEnd());
    EXPECT_THAT(Statuses(), ElementsAre(1, 2, 3, 4, 7, 1, 0));
    std::vector<std::string> messages;
    for (const TransferEvent& event : events) messages.push_back(event.message);
    EXPECT_THAT(messages, ElementsAre("Waiting For Next File", "Preparing File",
                                      "Starting Transfer", "Transferring", "File Transferred",
                                      "Waiting For Next File", "Transfer Successful"));
    // The queued name is the destination; the peer's name the source.
    EXPECT_THAT(EngineLog(), ElementsAre("remote.bin|local.bin"));
    EXPECT_EQ(record().XferTransferred, 200);
    EXPECT_EQ(record().FileQueueCount, 0);
    EXPECT_EQ(record().XferSourceName[0], '\0');
}

TEST_F(TransferControl, ReportsSetTheirStatusesAndTexts) {
    Script("n a|b;r 6 1234;t engine says hi;r 15;r 18;r 14;r 13");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    // 8 raises OnComm before its text replaces the message; 13 passes through 6.
    EXPECT_THAT(Statuses(), ElementsAre(1, 2, 2, 2, 8, 9, 5, 6, -1));
    EXPECT_EQ(events[3].message, "Preparing File");
    EXPECT_EQ(events[4].message, "Carrier Lost");
    EXPECT_EQ(events[6].message, "File Aborted");
    EXPECT_EQ(record().XferFileSize, 1234);
    EXPECT_EQ(record().XferStatus, -1);
    EXPECT_EQ(Message(), "Transfer Unsuccessful");
}

TEST_F(TransferControl, QueriesAnswerFromTheRecord) {
    record().XferProtocol = 5;
    record().XferStatusDialog = 2;
    record().OutBufferSize = 777;
    Script("q 1;q 4;q 12;q 16;q 17;q 11;q 19;q 99;r 5");
    ASSERT_EQ(Upload("file"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_THAT(EngineLog(), ElementsAre("2", "5", "1", "777", "-1", "0", "0", "0"));
}

TEST_F(TransferControl, AbortRequestReachesTheEngine) {
    Script("a;r 13");
    ASSERT_EQ(Download("x"), 0);
    vexplat::pumpOnce(20);
    EXPECT_EQ(Set(IndexXferStatus, 3), ERR_PERMISSION_DENIED);
    EXPECT_EQ(Set(IndexXferStatus, 6), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(record().XferStatus, -1);
}

TEST_F(TransferControl, UploadNamesComeFromTheQueue) {
    Script("n |;r 10;n |;r 10;n |;r 5");
    ASSERT_EQ(Upload("one.txt"), 0);
    ASSERT_EQ(Upload("two.txt"), 0);  // queues behind the first
    EXPECT_EQ(Download("y"), ERR_PERMISSION_DENIED);
    EXPECT_EQ(Set(IndexXferProtocol, 1), ERR_PERMISSION_DENIED);
    ASSERT_TRUE(RunToEnd());
    // An empty source at the third request: no more files.
    EXPECT_THAT(EngineLog(), ElementsAre("one.txt|one.txt", "two.txt|two.txt", "|"));
    EXPECT_EQ(Set(IndexXferProtocol, 1), 0);
}

TEST_F(TransferControl, NotificationIsManualDuringTheTransferOnly) {
    record().Notification = 1;
    std::int16_t during = -5;
    onComm = [&] { during = record().Notification; };
    Script("r 5");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(during, 0);
    EXPECT_EQ(record().Notification, 1);
}

TEST_F(TransferControl, FailedStartShowsTheMessageOnlyForDownload) {
    setenv("VEXLINK_ENGINE", (directory_ + "/no-such-engine").c_str(), 1);
    vexplat::takeMessageBoxes();
    EXPECT_EQ(Download("x"), 0);
    const auto boxes = vexplat::takeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Error starting file transfer\nError Code 2");
    EXPECT_EQ(boxes[0].caption, "Vexlink");
    EXPECT_EQ(boxes[0].type, MB_ICONSTOP | MB_OK);
    EXPECT_THAT(Statuses(), ElementsAre(-1));
    EXPECT_EQ(record().XferStatus, -1);
    EXPECT_EQ(Message(), "Waiting For Next File");
    EXPECT_EQ(record().TransferDirection, 0);
    EXPECT_EQ(record().FileQueueCount, 0);

    EXPECT_EQ(Upload("x"), ERR_ENGINE_NOT_STARTED);
    EXPECT_THAT(vexplat::takeMessageBoxes(), IsEmpty());
    EXPECT_EQ(record().TransferDirection, 0);
}

TEST_F(TransferControl, MessagesFromOtherSendersChangeNothing) {
    Script("a;r 5");
    ASSERT_EQ(Download("x"), 0);
    // In-process senders of the registered number, with codes that would end
    // the transfer or trade names through a pointer.
    for (WPARAM code : {5, 6, 7, 9, 10, 13, 14, 20}) {
        EXPECT_EQ(Send(TransferMessage(), code, 0x1234), 0) << code;
    }
    EXPECT_EQ(record().TransferDirection, 2);
    EXPECT_EQ(record().XferStatus, 1);
    EXPECT_THAT(Statuses(), ElementsAre(1));
    // Queries stay harmless for anyone.
    EXPECT_EQ(Send(TransferMessage(), 12, 0), 2);
    Set(IndexXferStatus, 6);
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(record().XferStatus, 0);
    // After the end the engine's own reports are ignored too.
    EXPECT_EQ(Send(TransferMessage(), 13, 0), 0);
    EXPECT_EQ(record().XferStatus, 0);
}

TEST_F(TransferControl, EngineKilledMidTransferEndsItAborted) {
    Script("n a|a;r 7 10;k");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    ExpectEndedAborted();
}

TEST_F(TransferControl, GarbledChannelEndsTheTransferAborted) {
    for (const char* garbage : {"short", "call"}) {
        SCOPED_TRACE(garbage);
        events.clear();
        std::filesystem::remove(logPath_);
        Script(std::string("n a|a;r 7 10;g ") + garbage);
        ASSERT_EQ(Download("x"), 0);
        ASSERT_TRUE(RunToEnd());
        ExpectEndedAborted();
        // The engine is hung up on and killed; it may not live to log that.
        EXPECT_THAT(EngineLog(), testing::Not(testing::Contains("answered")));
    }
}

// XferStatusDialog: the engine's lines are drawn by the host in a window of its own.
TEST_F(TransferControl, StatusDialogWindowShowsTheEnginesLines) {
    using Lines = std::vector<std::string>;
    std::vector<Lines> seen;
    onComm = [&] {
        if (host().record.XferStatus != 3) return;
        for (const auto& shown : vexplat::transferProgressWindows()) seen.push_back(shown.lines);
    };
    // No dialog asked for: the engine's lines show nowhere, whatever style they name.
    Script("q 1 0;n a|a;p 1 2 a: 10 bytes;p 2 2 a: done;r 10;r 5");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_THAT(EngineLog(), ElementsAre("0", "a|x"));
    for (int i = 0; i < 20; ++i) vexplat::pumpOnce(10);
    EXPECT_TRUE(vexplat::transferProgressWindows().empty());

    // Modeless: the last line replaces the one before; gone at the end.
    std::filesystem::remove(logPath_);
    record().XferStatusDialog = 1;
    Script("q 1 0;n a|a;p 1 1 a: 10 bytes;p 1 1 a: 20 bytes;r 7 20;p 3 1;r 10;r 5");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_THAT(seen, ElementsAre(Lines{"a: 20 bytes"}));
    EXPECT_TRUE(vexplat::transferProgressWindows().empty());

    // Modal: each kept line stays, and the window outlives the transfer until the user closes it.
    seen.clear();
    std::filesystem::remove(logPath_);
    record().XferStatusDialog = 2;
    Script(
        "q 1 0;n a|a;p 1 1 a: 10 bytes;r 7 10;p 2 2 a: 10 bytes, done;p 2 2 transfer successful;"
        "r 10;r 5");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_THAT(seen, ElementsAre(Lines{"a: 10 bytes"}));
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         vexplat::transferProgressWindows().empty() && std::chrono::steady_clock::now() < until;)
        vexplat::pumpOnce(10);
    auto open = vexplat::transferProgressWindows();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].style, 2);
    EXPECT_THAT(open[0].lines, ElementsAre("a: 10 bytes, done", "transfer successful"));
    EXPECT_TRUE(IsWindowVisible(open[0].window));
    // The engine has ended (it exits after its script): now a key closes the box.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         IsWindow(open[0].window) && std::chrono::steady_clock::now() < until;) {
        SendMessage(open[0].window, WM_KEYDOWN, VK_ESCAPE, 0);
        vexplat::pumpOnce(10);
    }
    EXPECT_FALSE(IsWindow(open[0].window));
    EXPECT_TRUE(vexplat::transferProgressWindows().empty());

    // An engine that dies mid-transfer cannot say how it ended: the box says it for it.
    Script("r 1 0;n a|a;p 1 2 a: 10 bytes;r 7 10;k");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    open = vexplat::transferProgressWindows();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_THAT(open[0].lines, ElementsAre("transfer unsuccessful: the transfer engine ended"));
    SendMessage(open[0].window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(open[0].window));
}

TEST_F(TransferControl, SilentEngineIsEndedByTheWatchdog) {
    setenv("VEXLINK_ENGINE_SILENCE_MS", "300", 1);
    Script("h");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd(5'000));
    EXPECT_EQ(record().XferStatus, -1);
    EXPECT_EQ(Zombies(), 0);
}

TEST_F(TransferControl, EngineThatEndsWithoutReportingLeavesNoRunningTransfer) {
    Script("x");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(record().XferStatus, -1);
    EXPECT_EQ(Zombies(), 0);
}

TEST_F(TransferControl, ShellCharactersInTheEnginePathRunNothingElse) {
    // Run from the scratch directory, where a shell would leave its marks.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(directory_);
    const std::string odd = directory_ + "/e;touch ran;$(touch ran2) `touch ran3`|touch ran4&";
    std::filesystem::create_symlink(getenv("VEXLINK_ENGINE"), odd);
    setenv("VEXLINK_ENGINE", odd.c_str(), 1);
    Script("r 5");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    std::filesystem::current_path(before);
    EXPECT_EQ(record().XferStatus, 0);
    for (const char* mark : {"ran", "ran2", "ran3", "ran4"}) {
        EXPECT_FALSE(std::filesystem::exists(directory_ + "/" + mark)) << mark;
    }
}

TEST_F(TransferControl, OverlongNamesAreRefused) {
    const std::string longest(128, 'n');
    EXPECT_EQ(Download(longest + "x"), ERR_INVALID_VALUE);
    EXPECT_EQ(Upload(longest + "x"), ERR_INVALID_VALUE);
    EXPECT_EQ(record().FileQueueCount, 0);
    EXPECT_EQ(record().TransferDirection, 0);
    EXPECT_EQ(SetText(IndexXferDestFilename, "a"), ERR_PERMISSION_DENIED);

    LRESULT tooLong = -1, fits = -1;
    onComm = [&] {
        if (record().XferStatus != 2) return;
        tooLong = SetText(IndexXferDestFilename, (longest + "x").c_str());
        fits = SetText(IndexXferDestFilename, "chosen.bin");
    };
    Script("n peer|peer;r 5");
    ASSERT_EQ(Download(longest), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(tooLong, ERR_INVALID_VALUE);
    EXPECT_EQ(fits, 0);
    EXPECT_THAT(EngineLog(), ElementsAre("peer|chosen.bin"));
}

TEST_F(TransferControl, PeerDestinationsKeepOnlyTheirLastComponent) {
    struct Case {
        std::string peer;
        std::string local;  // "" skips the file
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"../../x", "x"},             // climbing out
        {"/etc/passwd", "passwd"},    // absolute
        {"C:\\DOS\\a.txt", "a.txt"},  // drive and backslashes
        {"d:evil", "evil"},           // drive without a separator
        {"dir/", ""},                 // no file at all
        {"..", ""},
        {".profile", ""},  // hidden files stay the user's
        {"a\x01"
         "b",
         ""},         // control character
        {"CON", ""},  // device names, any case and extension
        {"com1.txt", ""},
        {"Lpt9", ""},
        {std::string(129, 'p'), ""},  // not terminated within the field
    };
    std::string script = "n |first";
    for (const Case& c : cases) script += ";r 10;n " + c.peer + "|" + c.peer;
    Script(script + ";r 5");
    ASSERT_EQ(Download("first"), 0);
    ASSERT_TRUE(RunToEnd());
    const auto log = EngineLog();
    ASSERT_EQ(log.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& line = log[i + 1];
        EXPECT_EQ(line.substr(line.find('|') + 1), cases[i].local) << "peer name " << cases[i].peer;
    }
}

TEST_F(TransferControl, DownloadDuringTheFinalEventOnlyQueues) {
    LRESULT queued = -1;
    onComm = [&] {
        if (record().XferStatus == 0 && queued == -1) queued = Download("later.bin");
    };
    Script("r 5");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(queued, 0);
    EXPECT_THAT(Statuses(), ElementsAre(1, 0));  // no second start
    EXPECT_EQ(record().FileQueueCount, 1);
    EXPECT_STREQ(static_cast<const char*>(FarDeref(record().FileQueue)), "later.bin");

    // The next Download starts the engine, which gets the queued name first.
    onComm = nullptr;
    Script("n |;r 10;n |;r 5");
    ASSERT_EQ(Download("after.bin"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_THAT(EngineLog(), ElementsAre("|later.bin", "|after.bin"));
}

TEST_F(TransferControl, ControlDestroyedInTheFinalEventIsNotWrittenAfterIt) {
    record().Notification = 1;
    onComm = [&] {
        if (record().XferStatus != 0) return;
        Send(WM_DESTROY);
        host().window = 0;  // the window no longer belongs to the control
    };
    Script("r 5");
    ASSERT_EQ(Download("x"), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (record().XferStatus != 0 && std::chrono::steady_clock::now() < until)
        vexplat::pumpOnce(10);
    EXPECT_EQ(record().XferStatus, 0);
    EXPECT_EQ(record().TransferDirection, 2);  // left as it was at the event
    EXPECT_EQ(record().Notification, 0);
    host().window = window_;
    record().TransferDirection = 0;
    Create();
}

TEST_F(TransferControl, QueueIsFreedWhenTheControlIsDestroyed) {
    Script("a;r 13");
    ASSERT_EQ(Download("one"), 0);
    ASSERT_EQ(Download("two"), 0);
    ASSERT_EQ(Download("three"), 0);
    EXPECT_EQ(record().FileQueueCount, 3);
    const FARPTR queue = record().FileQueue;
    Send(WM_DESTROY);
    EXPECT_EQ(record().FileQueue, 0u);
    EXPECT_EQ(record().FileQueueCount, 0);
    EXPECT_EQ(FarDeref(queue), nullptr);
    // The abandoned engine is answered with aborts and goes away by itself.
    record().TransferDirection = 0;
    Create();
}

TEST_F(TransferControl, EngineMovesBytesThroughThePort) {
    vexplat::comm::mapPort(7, "sim");
    record().CommPort = 7;
    ASSERT_EQ(Set(IndexPortOpen, -1), 0);
    vexplat::comm::simSend(7, "from the far end");
    Script("i 100;o to the far end;r 5");
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_THAT(EngineLog(), ElementsAre("from the far end", "0/14"));
    EXPECT_EQ(vexplat::comm::simReceive(7), "to the far end");
    Set(IndexPortOpen, 0);
}

// An engine waiting for input is answered when bytes reach the port, not when its wait ends, and
// with nothing once the wait has passed on a quiet line.
TEST_F(TransferControl, EngineWaitsOnThePortForInput) {
    const std::string far = vexplat::comm::mapPort(7, "pty");
    record().CommPort = 7;
    ASSERT_EQ(Set(IndexPortOpen, -1), 0);
    Script("q 12;I 300 100;I 20000 100;r 5");
    ASSERT_EQ(Download("x"), 0);
    const auto started = std::chrono::steady_clock::now();
    // Once the quiet wait is over, the next call waits for the far end's bytes.
    for (int waited = 0; EngineLog().size() < 2 && waited < 20'000; waited += 10)
        vexplat::pumpOnce(10);
    ASSERT_EQ(EngineLog().size(), 2u);
    vexplat::advance(100);
    const int line = open(far.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    ASSERT_EQ(write(line, "late bytes", 10), 10);
    ASSERT_TRUE(RunToEnd());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_THAT(EngineLog(), ElementsAre("2", "none after the wait", "late bytes"));
    close(line);
    Set(IndexPortOpen, 0);
}

// An engine that dies while the host holds its call for the port ends the transfer at once, not
// when the wait it asked for would have ended.
TEST_F(TransferControl, EngineDyingInAWaitEndsTheTransfer) {
    vexplat::comm::mapPort(7, "pty");
    record().CommPort = 7;
    ASSERT_EQ(Set(IndexPortOpen, -1), 0);
    Script("q 12;D 60000 100;r 5");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Download("x"), 0);
    ASSERT_TRUE(RunToEnd(30'000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    Set(IndexPortOpen, 0);
}

// An engine's output that may wait goes on in turns through a transmit queue far smaller than
// it, and the call is answered once the last byte has been handed on: not while the far end
// reads nothing, and then without the far end's reading waiting for the call's time to end.
// The far end gets every byte once, in order.
TEST_F(TransferControl, EngineOutputIsAnsweredOnceAllIsHandedOn) {
    constexpr std::size_t SIZE = 30000;  // twice what the pty holds, one call's most
    const std::string far = vexplat::comm::mapPort(7, "pty");
    record().CommPort = 7;
    record().OutBufferSize = 512;
    ASSERT_EQ(Set(IndexPortOpen, -1), 0);
    const int line = open(far.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    termios raw{};
    tcgetattr(line, &raw);
    cfmakeraw(&raw);
    tcsetattr(line, TCSANOW, &raw);
    Script("O 30000 " + std::to_string(SIZE) + ";r 5");
    ASSERT_EQ(Download("x"), 0);
    const auto started = std::chrono::steady_clock::now();
    // Once the far end's line discipline is full: more than a queue of 512 could hold.
    int pending = 0;
    for (int waited = 0; pending < 4000 && waited < 20'000; waited += 10) {
        vexplat::pumpOnce(10);
        ioctl(line, FIONREAD, &pending);
    }
    for (int waited = 0; waited < 100; waited += 10) vexplat::pumpOnce(10);
    EXPECT_GE(pending, 4000);
    EXPECT_THAT(EngineLog(), IsEmpty());

    std::vector<std::uint8_t> got;
    std::uint8_t chunk[4096];
    for (int waited = 0; got.size() < SIZE && waited < 20'000; waited += 5) {
        vexplat::pumpOnce(5);
        for (ssize_t n; (n = read(line, chunk, sizeof chunk)) > 0;)
            got.insert(got.end(), chunk, chunk + n);
    }
    ASSERT_TRUE(RunToEnd());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_THAT(EngineLog(), ElementsAre("0/" + std::to_string(SIZE)));
    ASSERT_EQ(got.size(), SIZE);
    for (std::size_t i = 0; i < SIZE; ++i) ASSERT_EQ(got[i], PatternByte(i)) << "at " << i;
    close(line);
    Set(IndexPortOpen, 0);
}

}  // namespace
}  // namespace controltest
