// What only the in-process far end can show: line errors, modem lines, a far
// end that stops taking bytes, and notification under the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm_test_support.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace {

using namespace commtest;
using vexplat::comm::SimError;
using vexplat::comm::SimLine;

constexpr int PORT = 3;
constexpr WORD CONTROL_MASK = 0x34F8;

struct Notice {
    WPARAM id;
    WORD flags;
};
// Filled by noticeProc while messages are pumped and emptied by takeNotices; SetUp clears it so
// that nothing carries over from an earlier test.
std::vector<Notice> notices;

LRESULT noticeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMNOTIFY) {
        notices.push_back({wParam, LOWORD(static_cast<std::uint32_t>(lParam))});
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

// Runs a port against the in-process far end under the virtual clock, so time-outs pass only when
// a test calls advance and no test has to sleep. The tests play the far end through the sim calls
// and the program through the comm calls.
class SimPort : public ::testing::Test {
protected:
    void SetUp() override {
        vexplat::resetForTests();
        vexplat::useClock(vexplat::ClockKind::Virtual, 1000);
        vexplat::comm::mapPort(PORT, "sim");
        notices.clear();
    }
    void TearDown() override {
        // A test that closes the port itself sets id_ back to -1, so that it is not closed a
        // second time here.
        if (id_ >= 0) CloseComm(id_);
        vexplat::comm::mapPort(PORT, "");
        vexplat::resetForTests();
    }

    void openPort(UINT receive = 1024, UINT transmit = 1024) {
        // The name has to match PORT, which the sim calls use to reach the same line.
        id_ = OpenComm("COM3", receive, transmit);
        ASSERT_GE(id_, 0);
    }

    HWND noticeWindow() {
        WNDCLASS wc{};
        wc.lpfnWndProc = noticeProc;
        wc.lpszClassName = "CommNoticeWindow";
        RegisterClass(&wc);
        return CreateWindow("CommNoticeWindow", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    }

    // Reading the error flags also clears them, so a second call returns only what happened in
    // between.
    WORD takeErrors() {
        WORD flags = 0;
        status(id_, &flags);
        return flags;
    }

    // Delivers the pending messages first, then hands over their flags and empties the list, so
    // each call covers only the time since the one before. It also checks that wParam carries the
    // port's identifier.
    std::vector<WORD> takeNotices() {
        vexplat::pumpPending();
        std::vector<WORD> flags;
        for (const Notice& n : notices) {
            EXPECT_EQ(n.id, static_cast<WPARAM>(id_));
            flags.push_back(n.flags);
        }
        notices.clear();
        return flags;
    }

    std::int16_t id_ = -1;
};

TEST_F(SimPort, InjectedErrorsSetTheirFlagAndEvent) {
    openPort();
    DCB dcb{};
    ASSERT_EQ(GetCommState(id_, &dcb), 0);
    // Without this the Parity case below would set neither flag nor event, as the next test shows.
    dcb.fParity = 1;
    ASSERT_EQ(SetCommState(&dcb), 0);
    WORD* events = SetCommEventMask(id_, CONTROL_MASK);
    struct Case {
        SimError error;
        WORD flag;
        WORD event;
    };
    const Case cases[] = {
        {SimError::Frame, CE_FRAME, EV_ERR},       {SimError::Parity, CE_RXPARITY, EV_ERR},
        {SimError::Overrun, CE_OVERRUN, EV_ERR},   {SimError::Break, CE_BREAK, EV_BREAK},
        {SimError::ReceiveOverflow, CE_RXOVER, 0},
    };
    // The order matters: the event word is read in place first, then GetCommEventMask returns and
    // clears it, so the next case starts from zero. A receive overflow sets its error flag but no
    // event.
    for (const Case& c : cases) {
        vexplat::comm::simInjectError(PORT, c.error);
        EXPECT_EQ(*events, c.event) << c.flag;
        EXPECT_EQ(GetCommEventMask(id_, CONTROL_MASK), c.event) << c.flag;
        EXPECT_EQ(takeErrors(), c.flag);
        EXPECT_EQ(takeErrors(), 0) << "GetCommError clears";
    }
    // Errors that come before a read add up: both flags are returned together.
    vexplat::comm::simInjectError(PORT, SimError::Frame);
    vexplat::comm::simInjectError(PORT, SimError::Overrun);
    EXPECT_EQ(takeErrors(), CE_FRAME | CE_OVERRUN);
}

TEST_F(SimPort, AParityErrorWithParityCheckingOffIsNotDetected) {
    openPort();
    DCB dcb{};
    ASSERT_EQ(GetCommState(id_, &dcb), 0);
    ASSERT_EQ(dcb.fParity, 0u);
    WORD* events = SetCommEventMask(id_, CONTROL_MASK);
    vexplat::comm::simInjectError(PORT, SimError::Parity);
    EXPECT_EQ(*events, 0);
    EXPECT_EQ(takeErrors(), 0);
    // The other line errors are still seen.
    vexplat::comm::simInjectError(PORT, SimError::Frame);
    EXPECT_EQ(takeErrors(), CE_FRAME);
}

TEST_F(SimPort, LineChangesSetEventsAndTheModemStatusByte) {
    openPort();
    WORD* events = SetCommEventMask(id_, CONTROL_MASK);
    // The modem status byte lies at a fixed byte offset from the event word, hence the cast before
    // the addition. The pointer is read again after each line change and sees the new state
    // without another call.
    const BYTE* modem = reinterpret_cast<const BYTE*>(events) + MODEM_STATUS_OFFSET;
    struct Case {
        SimLine line;
        WORD event;
        BYTE status;
    };
    const Case cases[] = {
        {SimLine::Cts, EV_CTS, MS_CTS_ON},
        {SimLine::Dsr, EV_DSR, MS_DSR_ON},
        {SimLine::Cd, EV_RLSD, MS_RLSD_ON},
    };
    // Each line is raised, raised again and dropped. GetCommEventMask clears the event between the
    // steps, so the second raise would show if setting an unchanged line counted as a change.
    for (const Case& c : cases) {
        vexplat::comm::simSetLine(PORT, c.line, true);
        EXPECT_EQ(*modem & c.status, c.status);
        EXPECT_NE(GetCommEventMask(id_, CONTROL_MASK) & c.event, 0);
        vexplat::comm::simSetLine(PORT, c.line, true);
        EXPECT_EQ(GetCommEventMask(id_, CONTROL_MASK) & c.event, 0) << "no change, no event";
        vexplat::comm::simSetLine(PORT, c.line, false);
        EXPECT_EQ(*modem & c.status, 0);
        EXPECT_NE(GetCommEventMask(id_, CONTROL_MASK) & c.event, 0);
    }
    // Ring differs from the other lines: its event comes when the line drops, not when it rises.
    vexplat::comm::simSetLine(PORT, SimLine::Ring, true);
    EXPECT_EQ(GetCommEventMask(id_, CONTROL_MASK) & EV_RINGTE, 0);
    vexplat::comm::simSetLine(PORT, SimLine::Ring, false);
    EXPECT_EQ(GetCommEventMask(id_, CONTROL_MASK) & EV_RINGTE, EV_RINGTE);
}

TEST_F(SimPort, TheEventWordKeepsItsAddressAndUnmaskedBits) {
    openPort();
    WORD* events = SetCommEventMask(id_, EV_CTS | EV_DSR);
    vexplat::comm::simSetLine(PORT, SimLine::Cts, true);
    vexplat::comm::simSetLine(PORT, SimLine::Dsr, true);
    // A new mask decides what is recorded from now on; it does not clear the CTS bit already set.
    EXPECT_EQ(SetCommEventMask(id_, EV_DSR), events) << "same address; bits kept";
    EXPECT_EQ(*events, EV_CTS | EV_DSR);
    vexplat::comm::simSetLine(PORT, SimLine::Cts, false);
    EXPECT_EQ(*events, EV_CTS | EV_DSR) << "CTS is no longer recorded";
    // The return value is the whole word before clearing, so DSR appears in it although only CTS
    // was named.
    EXPECT_EQ(GetCommEventMask(id_, EV_CTS), EV_CTS | EV_DSR);
    EXPECT_EQ(*events, EV_DSR) << "only the named bits are cleared";
}

TEST_F(SimPort, OutputLinesFollowTheBlockAndEscapes) {
    openPort();
    // Opening the port raises both lines before any block is set.
    EXPECT_TRUE(vexplat::comm::simLines(PORT).dtr);
    EXPECT_TRUE(vexplat::comm::simLines(PORT).rts);
    DCB dcb{};
    GetCommState(id_, &dcb);
    dcb.fDtrDisable = 1;
    dcb.fRtsDisable = 1;
    ASSERT_EQ(SetCommState(&dcb), 0);
    EXPECT_FALSE(vexplat::comm::simLines(PORT).dtr);
    EXPECT_FALSE(vexplat::comm::simLines(PORT).rts);
    // The escapes override the disable bits only until the next SetCommState with the same block.
    EscapeCommFunction(id_, SETDTR);
    EscapeCommFunction(id_, SETRTS);
    EXPECT_TRUE(vexplat::comm::simLines(PORT).dtr);
    EXPECT_TRUE(vexplat::comm::simLines(PORT).rts);
    ASSERT_EQ(SetCommState(&dcb), 0);
    EXPECT_FALSE(vexplat::comm::simLines(PORT).dtr) << "the next block re-applies the disable bits";

    SetCommBreak(id_);
    EXPECT_TRUE(vexplat::comm::simLines(PORT).brk);
    // The write succeeds during the break because the bytes only go into the transmit queue; they
    // leave when the break ends.
    EXPECT_EQ(WriteComm(id_, "held", 4), 4);
    EXPECT_EQ(vexplat::comm::simReceive(PORT), "") << "nothing is sent during a break";
    ClearCommBreak(id_);
    EXPECT_FALSE(vexplat::comm::simLines(PORT).brk);
    EXPECT_EQ(vexplat::comm::simReceive(PORT), "held");
}

TEST_F(SimPort, AHeldFarEndFillsTheTransmitQueue) {
    openPort(64, 16);
    // With the far end held, nothing leaves the queue, so its 16 bytes fill up: the first write
    // takes 10, the second has room for 6 of its 10 and returns that count negated.
    vexplat::comm::simHold(PORT, true);
    EXPECT_EQ(WriteComm(id_, "0123456789", 10), 10);
    EXPECT_EQ(WriteComm(id_, "abcdefghij", 10), -6) << "what fits is queued";
    WORD flags = 0;
    EXPECT_EQ(status(id_, &flags).cbOutQue, 16u);
    EXPECT_EQ(flags, CE_TXFULL);
    // With no room at all the result is -1 rather than 0, so the caller still sees a failure. The
    // x is not queued, as the bytes received below show.
    EXPECT_EQ(WriteComm(id_, "x", 1), -1) << "nothing fits";
    vexplat::comm::simHold(PORT, false);
    EXPECT_EQ(vexplat::comm::simReceive(PORT), "0123456789abcdef");
    EXPECT_EQ(status(id_).cbOutQue, 0u);
}

// A paced far end takes bytes at the line's rate through its FIFO: the
// transmit queue empties long before the line has sent them, what is unsent
// counts both, and a flush before the close drops what is still in the FIFO.
TEST_F(SimPort, UnsentBytesCountTheFifoUntilTheLineHasSentThem) {
    vexplat::comm::simPace(PORT, true);
    openPort(64, 8192);
    DCB dcb{};
    ASSERT_EQ(GetCommState(id_, &dcb), 0);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    // The parity bit counts in the line time: 1 start, 8 data, 1 parity and 1 stop bit make 11, so
    // 6000 characters take 6000 * 11 / 9600 = 6.875 s.
    dcb.Parity = EVENPARITY;
    dcb.StopBits = ONESTOPBIT;
    ASSERT_EQ(SetCommState(&dcb), 0);
    std::string sent(6000, 'x');
    // The values repeat only after 256 bytes, so a small loss or shift makes the comparisons below
    // fail.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    ASSERT_EQ(WriteComm(id_, sent.data(), static_cast<std::int16_t>(sent.size())), 6000);
    // 11 bits a character at 9600 bits/s: 1.146 ms each.
    EXPECT_EQ(vexplat::comm::sendingTimeMs(PORT, 6000), 6875u);
    EXPECT_EQ(status(id_).cbOutQue, 6000u - 4096u) << "the FIFO took 4 KiB";
    EXPECT_EQ(vexplat::comm::unsentBytes(PORT), 6000u);
    // 1146 ms at 9600 bits/s is 11001 bits, which is 1000 whole characters of 11 bits; 5000 of the
    // 6000 are left.
    vexplat::advance(1146);
    EXPECT_EQ(vexplat::comm::unsentBytes(PORT), 5000u);
    EXPECT_EQ(vexplat::comm::simReceive(PORT), sent.substr(0, 1000));
    // After 4146 ms in all, about 3618 characters have gone and some 2380 are left. That is less
    // than the FIFO holds, so the transmit queue is empty although the line is still sending.
    vexplat::advance(3000);
    EXPECT_EQ(status(id_).cbOutQue, 0u);
    // Kept before the flush, which brings the count to 0; the last check needs it to tell how many
    // bytes really went out.
    const std::size_t unsent = vexplat::comm::unsentBytes(PORT);
    EXPECT_GT(unsent, 2000u);
    EXPECT_EQ(FlushComm(id_, 0), 0);
    EXPECT_EQ(vexplat::comm::unsentBytes(PORT), 0u);
    EXPECT_EQ(CloseComm(id_), 0);
    id_ = -1;
    EXPECT_EQ(vexplat::comm::unsentBytes(PORT), 0u) << "a closed port";
    // The first 1000 bytes were taken above, so what remains is what the line sent in the second
    // stretch: 5000 less the unsent ones. The flushed bytes never arrive.
    EXPECT_EQ(vexplat::comm::simReceive(PORT), sent.substr(1000, 5000 - unsent));
}

TEST_F(SimPort, OverflowKeepsTheFirstBytesInOrder) {
    openPort(8, 64);
    // Twelve bytes meet a queue of 8: A to H stay and the last four are dropped. Once the queue
    // has been read, new bytes are accepted again.
    vexplat::comm::simSend(PORT, "ABCDEFGHIJKL");
    WORD flags = 0;
    EXPECT_EQ(status(id_, &flags).cbInQue, 8u);
    EXPECT_EQ(flags, CE_RXOVER);
    EXPECT_EQ(readAll(id_), "ABCDEFGH");
    vexplat::comm::simSend(PORT, "MN");
    EXPECT_EQ(readAll(id_), "MN");
}

TEST_F(SimPort, InputFlowControlLosesNothing) {
    for (bool xon : {true, false}) {
        SCOPED_TRACE(xon ? "XON/XOFF" : "RTS");
        openPort(16, 64);
        DCB dcb{};
        GetCommState(id_, &dcb);
        // Just one of the two methods is on in each pass, so a pass cannot succeed through the
        // other one.
        dcb.fInX = xon;
        dcb.fRtsflow = !xon;
        dcb.XonLim = 4;
        dcb.XoffLim = 4;
        ASSERT_EQ(SetCommState(&dcb), 0);
        const std::string sent = "the quick brown fox jumps over the lazy dog";
        vexplat::comm::simSend(PORT, sent);
        WORD flags = 0;
        // Of the 43 bytes sent, 16 fill the queue and the other 27 wait at the far end, so no
        // overflow is flagged.
        EXPECT_EQ(status(id_, &flags).cbInQue, 16u);
        EXPECT_EQ(flags, 0);
        if (xon) {
            EXPECT_EQ(vexplat::comm::simReceive(PORT), "\x13");
        } else {
            EXPECT_FALSE(vexplat::comm::simLines(PORT).rts);
        }
        std::string got;
        // The limit of 20 turns a stalled line into a failed comparison instead of an endless
        // loop; at 16 bytes a read, three reads are the least that can do it.
        for (int i = 0; i < 20 && got.size() < sent.size(); ++i) got += readAll(id_);
        EXPECT_EQ(got, sent);
        if (xon) {
            // Reading may stop and restart the sender several times, so only the last flow
            // character is checked: it has to be XON, or the sender would stay stopped.
            EXPECT_EQ(vexplat::comm::simReceive(PORT).back(), '\x11');
        } else {
            EXPECT_TRUE(vexplat::comm::simLines(PORT).rts);
        }
        CloseComm(id_);
        // The next pass opens the same port again, so this one has to be closed and forgotten
        // first.
        id_ = -1;
    }
}

TEST_F(SimPort, XoffFromTheFarEndStopsTransmission) {
    openPort();
    DCB dcb{};
    GetCommState(id_, &dcb);
    dcb.fOutX = 1;
    ASSERT_EQ(SetCommState(&dcb), 0);
    vexplat::comm::simSend(PORT, "\x13");
    // XOFF stops the sending, not the writing: the four bytes are queued and go out when XON
    // arrives.
    EXPECT_EQ(WriteComm(id_, "wait", 4), 4);
    EXPECT_EQ(vexplat::comm::simReceive(PORT), "");
    vexplat::comm::simSend(PORT, "\x11");
    EXPECT_EQ(vexplat::comm::simReceive(PORT), "wait");
    EXPECT_EQ(status(id_).cbInQue, 0u) << "flow characters are not data";
}

TEST_F(SimPort, ReceiveNotificationAtTheThresholdAndOnceUntilItDrops) {
    openPort();
    // A threshold of 4 is reached by the first send; -1 turns transmit notices off.
    ASSERT_TRUE(EnableCommNotification(id_, noticeWindow(), 4, -1));
    vexplat::comm::simSend(PORT, "abcd");
    vexplat::comm::simSend(PORT, "efgh");
    EXPECT_EQ(takeNotices(), std::vector<WORD>{CN_RECEIVE});
    vexplat::advance(500);
    EXPECT_TRUE(takeNotices().empty()) << "latched while the threshold stays reached";
    char buffer[8];
    // Reading 6 of the 8 bytes leaves 2, below the threshold, which releases the latch. The two
    // new bytes bring the count back to 4 and cause a second notice.
    ReadComm(id_, buffer, 6);
    vexplat::comm::simSend(PORT, "ij");
    EXPECT_EQ(takeNotices(), std::vector<WORD>{CN_RECEIVE});
}

TEST_F(SimPort, ReceiveNotificationAfterAQuietTimeOut) {
    openPort();
    // Four bytes never reach a threshold of 64, so only the quiet time-out can cause a notice
    // here.
    ASSERT_TRUE(EnableCommNotification(id_, noticeWindow(), 64, -1));
    vexplat::comm::simSend(PORT, "abc");
    vexplat::advance(50);
    vexplat::comm::simSend(PORT, "d");
    // By now 110 ms have passed since the first bytes but only 60 since the last. After the next
    // advance it is 160, and the notice has come.
    vexplat::advance(60);
    EXPECT_TRUE(takeNotices().empty()) << "a new byte restarts the time-out";
    vexplat::advance(100);
    EXPECT_EQ(takeNotices(), std::vector<WORD>{CN_RECEIVE});
    vexplat::advance(500);
    EXPECT_TRUE(takeNotices().empty()) << "one per time-out";
}

TEST_F(SimPort, TransmitNotificationWhenTheQueueFallsBelowItsThreshold) {
    openPort();
    ASSERT_TRUE(EnableCommNotification(id_, noticeWindow(), -1, 8));
    // The hold lets the queue grow to 16, above the threshold of 8; releasing it drains the queue
    // past the threshold, and that fall causes the notice.
    vexplat::comm::simHold(PORT, true);
    WriteComm(id_, "0123456789ABCDEF", 16);
    EXPECT_TRUE(takeNotices().empty());
    vexplat::comm::simHold(PORT, false);
    EXPECT_EQ(takeNotices(), std::vector<WORD>{CN_TRANSMIT});
}

TEST_F(SimPort, FlagsMergeIntoOneMessageAndNothingComesAfterClose) {
    openPort();
    SetCommEventMask(id_, CONTROL_MASK);
    ASSERT_TRUE(EnableCommNotification(id_, noticeWindow(), 2, 4));
    // Nothing is pumped until takeNotices, so the two line changes, the received bytes and the
    // drained queue all build up first and arrive as one message.
    vexplat::comm::simHold(PORT, true);
    WriteComm(id_, "0123456789", 10);
    vexplat::comm::simSetLine(PORT, SimLine::Cd, true);
    vexplat::comm::simSetLine(PORT, SimLine::Cts, true);
    vexplat::comm::simSend(PORT, "xy");
    vexplat::comm::simHold(PORT, false);
    EXPECT_EQ(takeNotices(), std::vector<WORD>{CN_EVENT | CN_RECEIVE | CN_TRANSMIT});

    // This change would cause a notice at the next pump, but the port is closed before that.
    vexplat::comm::simSetLine(PORT, SimLine::Cd, false);
    CloseComm(id_);
    id_ = -1;
    EXPECT_TRUE(takeNotices().empty());
}

TEST_F(SimPort, WindowZeroTurnsNotificationOff) {
    openPort();
    const HWND window = noticeWindow();
    ASSERT_TRUE(EnableCommNotification(id_, window, 1, -1));
    // The same call with window 0 cancels the earlier request. The three bytes pass the threshold
    // of 1 and the 300 ms outlast the quiet time-out, so either trigger would have shown.
    ASSERT_TRUE(EnableCommNotification(id_, 0, 1, -1));
    vexplat::comm::simSend(PORT, "abc");
    vexplat::advance(300);
    EXPECT_TRUE(takeNotices().empty());
}

TEST_F(SimPort, NullsAreDiscardedWhenAsked) {
    openPort();
    DCB dcb{};
    GetCommState(id_, &dcb);
    dcb.fNull = 1;
    ASSERT_EQ(SetCommState(&dcb), 0);
    // The explicit length of 4 keeps the zero bytes in the string; built from the literal alone it
    // would end after the a.
    vexplat::comm::simSend(PORT, std::string("a\0b\0", 4));
    EXPECT_EQ(readAll(id_), "ab");
}

}  // namespace
