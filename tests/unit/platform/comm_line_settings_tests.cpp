// The termios shape of a DCB: which flags turn on the kernel's flow control.
#include <gtest/gtest.h>

#include "comm/backend.h"

namespace {

TEST(LineSettingsOf, OnlyCtsHandshakingMakesOutputWaitForCts) {
    struct Case {
        const char* what;
        bool ctsFlow;  // fOutxCtsFlow: Handshaking 2 or 3
        bool rtsFlow;  // fRtsflow: RTSEnable
        bool kernelRtsCts;
    };
    const Case cases[] = {
        {"no handshaking, RTS off", false, false, false},
        {"no handshaking, RTS on", false, true, false},
        {"RTS/CTS handshaking, RTS off", true, false, true},
        {"RTS/CTS handshaking, RTS on", true, true, true},
    };
    for (const Case& c : cases) {
        DCB dcb{};
        dcb.ByteSize = 8;
        dcb.fOutxCtsFlow = c.ctsFlow;
        dcb.fRtsflow = c.rtsFlow;
        for (bool wholeLine : {true, false}) {
            EXPECT_EQ(vexplat::comm::lineSettingsOf(dcb, 9600, wholeLine).rtsCts, c.kernelRtsCts)
                << c.what << (wholeLine ? ", a device" : ", a pty");
        }
    }
}

}  // namespace
