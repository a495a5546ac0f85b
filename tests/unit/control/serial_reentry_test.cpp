// OnComm handlers that destroy their control, close its port, or read the
// clock across a wrap. Run under the sanitizer build to catch any touch of a
// freed record.
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "serial_fixture.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace serialtest {
namespace {

namespace comm = vexplat::comm;

class SerialReentryTest : public SerialTest {};

struct Source {
    const char* name;
    int port;
    std::function<void(vexlink::Control&)> prepare;  // before the port opens
    // Makes the first event happen; the control may be gone when it returns.
    std::function<void(SerialReentryTest&, vexlink::Control&, int port)> trigger;
};

void advance(SerialReentryTest& test, vexlink::Control&, int) { test.app().advance(200); }

const Source Sources[] = {
    {"timer receive", 31, [](vexlink::Control& c) { c.set("RThreshold", 1); },
     [](SerialReentryTest& t, vexlink::Control& c, int p) {
         comm::simSend(p, "x");
         advance(t, c, p);
     }},
    {"timer line change",
     32,
     {},
     [](SerialReentryTest& t, vexlink::Control& c, int p) {
         comm::simSetLine(p, comm::SimLine::Cts, true);
         advance(t, c, p);
     }},
    {"timer error flags",
     33,
     {},
     [](SerialReentryTest& t, vexlink::Control& c, int p) {
         comm::simInjectError(p, comm::SimError::Frame);
         advance(t, c, p);
     }},
    {"timer break in the event word",
     34,
     {},
     [](SerialReentryTest& t, vexlink::Control& c, int p) {
         comm::simInjectError(p, comm::SimError::Break);
         advance(t, c, p);
     }},
    {"timer send", 35, [](vexlink::Control& c) { c.set("SThreshold", 1); }, advance},
    {"driver receive", 36,
     [](vexlink::Control& c) {
         c.set("Notification", 1);
         c.set("RThreshold", 1);
     },
     [](SerialReentryTest& t, vexlink::Control& c, int p) {
         comm::simSend(p, "x");
         advance(t, c, p);
     }},
    {"driver line change", 37, [](vexlink::Control& c) { c.set("Notification", 1); },
     [](SerialReentryTest& t, vexlink::Control& c, int p) {
         comm::simSetLine(p, comm::SimLine::Dsr, true);
         advance(t, c, p);
     }},
    {"driver send", 38,
     [](vexlink::Control& c) {
         c.set("Notification", 1);
         c.set("SThreshold", 4);
     },
     [](SerialReentryTest& t, vexlink::Control& c, int p) {
         comm::simHold(p, true);
         c.set("Output", "0123456789");
         comm::simHold(p, false);
         advance(t, c, p);
     }},
    {"Input time-out",
     39,
     {},
     [](SerialReentryTest&, vexlink::Control& c, int) {
         vexlink::Value v;
         c.tryGet("Input", v);
     }},
    {"Input end of file",
     40,
     {},
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simSend(p, "\x1a");
         vexlink::Value v;
         c.tryGet("Input", v);
     }},
    {"Input wait", 41,
     [](vexlink::Control& c) {
         c.set("InputLen", 5);
         c.set("InTimeOut", 1000);
     },
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simSetLine(p, comm::SimLine::Cd, true);
         vexlink::Value v;
         c.tryGet("Input", v);
     }},
    {"OutBufferCount",
     42,
     {},
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simInjectError(p, comm::SimError::Overrun);
         vexlink::Value v;
         c.tryGet("OutBufferCount", v);
     }},
    {"LineInput wait", 43, [](vexlink::Control& c) { c.set("InTimeOut", 1000); },
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simSetLine(p, comm::SimLine::Cd, true);
         vexlink::Value v;
         c.tryGet("LineInput", v);
     }},
    {"LineInput time-out",
     44,
     {},
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simSend(p, "ab");
         vexlink::Value v;
         c.tryGet("LineInput", v);
     }},
    {"LineInput end of file",
     45,
     {},
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simSend(p, "a\x1a\r");
         vexlink::Value v;
         c.tryGet("LineInput", v);
     }},
    {"transmit queue full", 46, [](vexlink::Control& c) { c.set("OutBufferSize", 4); },
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simHold(p, true);
         c.trySet("Output", "0123456789");
     }},
    {"InBufferCount", 47,
     // Parity errors are detected only while ParityReplace holds a character.
     [](vexlink::Control& c) { c.set("ParityReplace", "?"); },
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simInjectError(p, comm::SimError::Parity);
         vexlink::Value v;
         c.tryGet("InBufferCount", v);
     }},
    {"private read",
     48,
     {},
     [](SerialReentryTest&, vexlink::Control& c, int p) {
         comm::simSend(p, "\x1a");
         const FARPTR buffer = FarAlloc(8);
         c.send(0x0F00, 8, buffer);
         FarFree(buffer);
     }},
};

TEST_F(SerialReentryTest, AControlDestroyedInItsOwnHandlerIsNeverTouchedAgain) {
    for (const Source& source : Sources) {
        SCOPED_TRACE(source.name);
        const std::string name = "Comm" + std::to_string(source.port);
        comm::mapPort(source.port, "sim");
        vexlink::Control& control = add(name, source.port);
        control.set("Interval", 10);
        if (source.prepare) source.prepare(control);
        ASSERT_EQ(control.trySet("PortOpen", -1), 0);
        int fired = 0;
        watch(control, [this, &fired, name](vexlink::Control&) {
            ++fired;
            app().form().remove(name);
        });
        source.trigger(*this, control, source.port);
        app().advance(500);
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(app().form().find(name), nullptr);
        events_.clear();
    }
}

// A handler closes the port a read waits on and another control opens a port
// that gets the same identifier: the read stops and takes none of its bytes.
TEST_F(SerialReentryTest, AReadWhosePortClosedTakesNothingFromItsSuccessor) {
    comm::mapPort(51, "sim");
    comm::mapPort(52, "sim");
    vexlink::Control& first = add("Comm1", 51);
    vexlink::Control& second = add("Comm2", 52);
    first.set("InputLen", 4);
    first.set("InTimeOut", 1000);
    first.set("Interval", 10);
    first.set("PortOpen", -1);
    const int firstId = first.getInt("CommID");
    watch(first, [&](vexlink::Control& c) {
        if (c.getInt("CommEvent") != 3) return;
        c.set("PortOpen", 0);
        second.set("PortOpen", -1);
        comm::simSend(52, "theirs");
    });
    comm::simSetLine(51, comm::SimLine::Cts, true);
    vexlink::Value value;
    EXPECT_EQ(first.tryGet("Input", value), 68);
    EXPECT_EQ(second.getInt("CommID"), firstId);
    EXPECT_EQ(second.getInt("InBufferCount"), 6);
    EXPECT_EQ(second.getText("Input"), "theirs");

    // A notification still addressed to the old identifier is ignored.
    codes();
    comm::simSend(52, "more");
    second.set("RThreshold", 1);
    EXPECT_EQ(first.send(0x0044, static_cast<std::uint16_t>(firstId), 0x0007), 0);
    EXPECT_EQ(second.getInt("InBufferCount"), 4);
    for (const Fired& fired : events_) EXPECT_NE(fired.control, "Comm1");
}

class SerialClockTest : public SerialTest {};

// The read time-outs measure elapsed ticks, so they hold across a wrap of
// the 32-bit tick count.
TEST_F(SerialClockTest, ReadTimeOutsHoldAcrossATickWrap) {
    comm::mapPort(53, "sim");
    vexlink::Control& control = add("Comm1", 53);
    control.set("InTimeOut", 1000);
    control.set("InputLen", 10);
    control.set("PortOpen", -1);
    for (const std::uint32_t start : {0xFFFFFE00u, 0xFFFFFFF0u, 100u}) {
        SCOPED_TRACE(start);
        vexplat::useClock(vexplat::ClockKind::Virtual, start);
        const DWORD before = GetTickCount();
        EXPECT_EQ(control.getText("Input"), "");
        const DWORD inputTook = GetTickCount() - before;
        EXPECT_GE(inputTook, 1000u);
        EXPECT_LT(inputTook, 1100u);

        vexplat::useClock(vexplat::ClockKind::Virtual, start);
        comm::simSend(53, "part");
        const DWORD lineStart = GetTickCount();
        EXPECT_EQ(control.getText("LineInput"), "part");
        const DWORD lineTook = GetTickCount() - lineStart;
        EXPECT_GE(lineTook, 1000u);
        EXPECT_LT(lineTook, 1100u);
        EXPECT_EQ(codes(), (std::vector<int>{1005, 1005}));
    }
}

// A WM_QUIT waiting while a read pumps is put back each time it is found, so
// the read only ends if finding it counts as idle for the virtual clock.
TEST_F(SerialClockTest, AReadWithAQuitPendingStillTimesOut) {
    comm::mapPort(55, "sim");
    vexlink::Control& control = add("Comm1", 55);
    control.set("InTimeOut", 200);
    control.set("InputLen", 10);
    control.set("PortOpen", -1);
    // A hang here is the fault itself: fail rather than wait for ctest.
    signal(SIGALRM, [](int) {
        constexpr char message[] = "a read with a quit pending never timed out\n";
        [[maybe_unused]] const ssize_t wrote = write(2, message, sizeof message - 1);
        _exit(1);
    });
    alarm(10);
    PostQuitMessage(3);
    const DWORD before = GetTickCount();
    EXPECT_EQ(control.getText("Input"), "");
    EXPECT_EQ(control.getText("LineInput"), "");
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    EXPECT_GE(GetTickCount() - before, 400u);
    EXPECT_EQ(codes(), (std::vector<int>{1005, 1005}));
    EXPECT_FALSE(vexplat::pumpOnce(0)) << "the quit is still there for the program's loop";
}

// With no timer left the open answers 260 and the port stays open; driver
// notification still reports.
TEST_F(SerialClockTest, NoTimerLeftGives260) {
    comm::mapPort(54, "sim");
    vexlink::Control& control = add("Comm1", 54);
    control.set("RThreshold", 1);
    control.set("Notification", 1);
    vexplat::setTimerLimit(0);
    EXPECT_EQ(control.trySet("PortOpen", -1), 0);  // driver mode needs no timer of its own
    control.set("PortOpen", 0);
    control.set("Notification", 0);
    EXPECT_EQ(control.trySet("PortOpen", -1), 260);
    EXPECT_EQ(control.getInt("PortOpen"), -1);
    EXPECT_EQ(control.trySet("Interval", 100), 260);
    vexplat::setTimerLimit(64);
    EXPECT_EQ(control.trySet("Interval", 100), 0);
}

// A test rig with an adapter on every port number: each open takes a timer
// of its own, and every port still carries its bytes.
TEST_F(SerialClockTest, APortOpenOnEveryCommPortNumberAtOnce) {
    std::vector<vexlink::Control*> controls;
    for (int port = 1; port <= 99; ++port) {
        comm::mapPort(port, "loop");
        vexlink::Control& control = add("Comm" + std::to_string(port), port);
        ASSERT_EQ(control.trySet("PortOpen", -1), 0) << "port " << port;
        control.set("Output", "#" + std::to_string(port));
        controls.push_back(&control);
    }
    app().advance(200);
    for (int port = 1; port <= 99; ++port) {
        EXPECT_EQ(controls[port - 1]->getText("Input"), "#" + std::to_string(port));
    }
}

}  // namespace
}  // namespace serialtest
