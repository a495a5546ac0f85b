// Keys to the line: the key table in and out of VT100 key mode, typed
// characters, the Escape rule in the scroll-back, and the local echo.
#include "emulation_fixture.h"

namespace controltest {
namespace {

using KeyboardTest = EmulationTest;

constexpr WPARAM VK_F5 = 0x74;

TEST_F(KeyboardTest, KeyTable) {
    struct Case {
        std::int16_t keyTranslation;
        std::int16_t emulation;
        std::int16_t autoProcess;
        WPARAM key;
        std::string sent;
    };
    const std::string pc = std::string(1, '\0');
    const Case cases[] = {
        // VT100 key mode: KeyTranslation 2, Emulation 4, AutoProcess 2 or 3
        {2, VT100, 2, VK_UP, "\x1b[A"},
        {2, VT100, 3, VK_DOWN, "\x1b[B"},
        {2, VT100, 2, VK_LEFT, "\x1b[D"},
        {2, VT100, 2, VK_RIGHT, "\x1b[C"},
        {2, VT100, 2, VK_DELETE, "\xff"},
        {2, VT100, 2, VK_F1, "\x1bOP"},
        {2, VT100, 2, VK_F2, "\x1bOQ"},
        {2, VT100, 2, VK_F3, "\x1bOR"},
        {2, VT100, 2, VK_F4, "\x1bOS"},
        {2, VT100, 2, VK_F5, ""},
        {2, VT100, 2, VK_HOME, ""},
        // otherwise the PC codes, whatever AutoProcess says
        {2, TTY, 2, VK_UP, pc + "H"},
        {2, VT100, 0, VK_UP, pc + "H"},
        {2, VT100, 1, VK_LEFT, pc + "K"},
        {1, VT100, 2, VK_RIGHT, pc + "M"},
        {0, ANSI, 0, VK_DOWN, pc + "P"},
        {0, VT100, 2, VK_DELETE, ""},
        {0, VT100, 2, VK_F1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("KeyTranslation " + std::to_string(c.keyTranslation) + " Emulation " +
                     std::to_string(c.emulation) + " AutoProcess " + std::to_string(c.autoProcess) +
                     " key " + std::to_string(c.key));
        MakeTerminal(80, 25, 640, 400, c.emulation);
        OpenSim();
        record().KeyTranslation = c.keyTranslation;
        record().AutoProcess = c.autoProcess;
        host().passedOn.clear();
        Send(WM_KEYDOWN, c.key, 1);
        EXPECT_EQ(Sent(), c.sent);
        ASSERT_EQ(host().passedOn.size(), 1u) << "passed on once";
        EXPECT_EQ(host().passedOn[0].message, WM_KEYDOWN);
        Fresh();
    }
}

TEST_F(KeyboardTest, TypedCharactersNeedTheKeyboardInAutoProcess) {
    for (std::int16_t autoProcess : {0, 1, 2, 3}) {
        SCOPED_TRACE(autoProcess);
        MakeTerminal(80, 25, 640, 400, VT100);
        OpenSim();
        record().AutoProcess = autoProcess;
        host().passedOn.clear();
        Send(WM_CHAR, 'a', 1);
        Send(WM_CHAR, 0x1B, 1);
        EXPECT_EQ(Sent(), autoProcess >= 2 ? "a\x1b" : "");
        EXPECT_EQ(host().passedOn.size(), 2u);
        EXPECT_EQ(Send(WM_GETDLGCODE), 4);
        Fresh();
    }
}

TEST_F(KeyboardTest, EscapeInTheScrollBackIsNotSent) {
    MakeTerminal(80, 25, 640, 400, VT100);
    ASSERT_EQ(Set(IndexScrollRows, 50), 0);
    OpenSim();
    record().AutoProcess = 2;
    record().AutoScroll = 0;
    record().TopRow = -5;
    Send(WM_CHAR, 0x1B, 1);
    EXPECT_EQ(Sent(), "");
    EXPECT_EQ(record().TopRow, -5) << "AutoScroll 0: the view stays";
}

TEST_F(KeyboardTest, EchoShowsWhatIsTypedEvenWithThePortClosed) {
    MakeTerminal(80, 25, 640, 400, VT100);
    record().Echo = -1;
    record().KeyTranslation = 2;
    record().AutoProcess = 2;
    record().CursorRow = 5;
    Send(WM_KEYDOWN, VK_UP, 1);
    EXPECT_EQ(record().CursorRow, 4) << "the echoed ESC [ A moves the terminal's own cursor";
    Send(WM_CHAR, 'q', 1);
    EXPECT_EQ(Trimmed(4), "q");
    OpenSim();
    Send(WM_CHAR, 'r', 1);
    EXPECT_EQ(Sent(), "r");
    EXPECT_EQ(Trimmed(4), "qr");
}

}  // namespace
}  // namespace controltest
