// vexterm on the text-terminal display, in a tmux pane: the embedded shell,
// what VT100 output becomes on the pane, a pty far end played by the test,
// a device that goes and comes back, and the one-line errors.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "vexterm_support.h"

namespace {

using namespace vexterm_test;

class VextermInTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TmuxRun::available()) GTEST_SKIP() << "tmux is not installed";
    }
    // Ctrl-A q, then the pane's shell must find its terminal as it left it.
    void quitAndExpectTerminalBack() {
        run_.keys("C-a q");
        ASSERT_TRUE(waitFor([&] { return run_.ended(); })) << run_.pane();
        EXPECT_EQ(run_.status(), "0\n") << run_.errors();
        EXPECT_TRUE(run_.terminalGivenBack());
    }

    TmuxRun run_;
};

TEST_F(VextermInTmux, EmbeddedShellAnswersATypedCommand) {
    run_.start("", "SHELL=/bin/sh PS1='$ '");
    ASSERT_TRUE(run_.waitShows("$ ")) << run_.pane() << run_.errors();
    // The status line names the pty and the shell's TERM matches the emulation.
    EXPECT_NE(run_.lastLine().find("shell /dev/pts/"), std::string::npos) << run_.lastLine();
    run_.type("echo ok; echo term=$TERM; stty size");
    run_.keys("Enter");
    ASSERT_TRUE(waitFor([&] { return run_.line(1).rfind("ok", 0) == 0; })) << run_.pane();
    EXPECT_TRUE(run_.waitShows("term=vexterm-vt100"));
    // 25 pane rows less the status line; 80 columns less the scroll bar.
    EXPECT_TRUE(run_.waitShows("24 79")) << run_.pane();
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, ColoursAndLineDrawingReachThePane) {
    run_.start("", "SHELL=/bin/sh PS1='$ '");
    ASSERT_TRUE(run_.waitShows("$ ")) << run_.errors();
    run_.type("printf '\\033[31mRED\\033[0m \\033(0lqqk\\033(B\\n'");
    run_.keys("Enter");
    ASSERT_TRUE(run_.waitShows("RED ┌──┐")) << run_.pane();
    // RED in a red of the palette, then the plain colours again; no SGR of
    // the line ever reaches the pane as it was sent.
    const std::string coloured = run_.pane(true);
    // The last RED is the output; the first is the command as it was echoed.
    const auto red = coloured.rfind("RED");
    const auto sgr = coloured.rfind("\x1b[38;2;", red);
    ASSERT_NE(sgr, std::string::npos) << coloured;
    int r = 0, g = 0, b = 0;
    ASSERT_EQ(std::sscanf(coloured.c_str() + sgr, "\x1b[38;2;%d;%d;%dm", &r, &g, &b), 3);
    EXPECT_GT(r, 127);
    EXPECT_LT(g, 64);
    EXPECT_LT(b, 64);
    EXPECT_EQ(coloured.find("\x1b[31m"), std::string::npos);
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, ReceivedControlCodesShowAsPicturesOnTty) {
    FarEnd far;
    run_.start("-e tty " + far.device());
    ASSERT_TRUE(run_.waitShows("TTY")) << run_.errors();
    far.send("\x1b[31mX\r\n");
    ASSERT_TRUE(run_.waitShows("←[31mX")) << run_.pane();
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, TypedKeysReachTheFarEndAndItsOutputAppears) {
    FarEnd far;
    run_.start(far.device() + " 9600,n,8,1");
    ASSERT_TRUE(run_.waitShows("9600,n,8,1")) << run_.pane() << run_.errors();
    run_.type("hello");
    run_.keys("Enter Up");
    // Enter as CR; the cursor keys as a VT100 sends them.
    EXPECT_NE(far.receiveUntil("hello\r\x1b[A").find("hello\r\x1b[A"), std::string::npos)
        << far.received();
    far.send("from the far end\r\n\x1b[1mbold\x1b[0m\r\n");
    EXPECT_TRUE(run_.waitShows("from the far end")) << run_.pane();
    EXPECT_TRUE(run_.waitShows("bold"));

    // The command key is not sent; pressed twice it is.
    run_.keys("C-a x");
    run_.keys("C-a C-a");
    EXPECT_NE(far.receiveUntil("\x01").find('\x01'), std::string::npos);
    EXPECT_EQ(far.received().find('x'), std::string::npos) << "a menu letter went out";
    quitAndExpectTerminalBack();
}

// Idle, the text terminal draws nothing and so wakes only for the line's
// slow checks; what comes after a quiet spell is drawn, a bare CR (which
// changes no cell) included.
TEST_F(VextermInTmux, AnIdleTerminalIsNotRedrawnYetShowsWhatComes) {
    FarEnd far;
    run_.start(far.device());
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.pane() << run_.errors();
    // vexterm is the one child of the pane's shell.
    const std::string shell = run_.tmux("display-message -p -t run '#{pane_pid}'");
    const std::string children = readFile("/proc/" + shell.substr(0, shell.find('\n')) + "/task/" +
                                          shell.substr(0, shell.find('\n')) + "/children");
    const std::string pid = children.substr(0, children.find(' '));
    ASSERT_FALSE(pid.empty());
    auto switches = [&] {
        std::istringstream status(readFile("/proc/" + pid + "/status"));
        long count = -1;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count = std::stol(line.substr(24));
        return count;
    };
    // Past the greeting's time on the status line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long before = switches();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const long after = switches();
    ASSERT_GE(before, 0);
    // Frames at 60 Hz wake it about 120 times here; the line's checks some 8.
    EXPECT_LT(after - before, 40) << "woke " << after - before << " times in 2 s";

    far.send("after a while");
    ASSERT_TRUE(run_.waitShows("after a while")) << run_.pane();
    auto cursorColumn = [&] { return run_.tmux("display-message -p -t run '#{cursor_x}'"); };
    EXPECT_TRUE(waitFor([&] { return cursorColumn() == "13\n"; }, 8000)) << cursorColumn();
    far.send("\r");
    EXPECT_TRUE(waitFor([&] { return cursorColumn() == "0\n"; }, 8000)) << cursorColumn();
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, ADeviceThatGoesAwayIsReopenedWhenItComesBack) {
    auto first = std::make_unique<FarEnd>();
    // Short, so the status line still has room for the line states.
    const std::string link = "/tmp/vt" + std::to_string(getpid());
    unlink(link.c_str());
    ASSERT_EQ(symlink(first->device().c_str(), link.c_str()), 0);
    run_.start(link);
    ASSERT_TRUE(run_.waitShows("CD+")) << run_.pane() << run_.errors();
    run_.type("a");
    EXPECT_NE(first->receiveUntil("a").find('a'), std::string::npos);

    // Pulled out: the name goes and the line hangs up.
    unlink(link.c_str());
    first.reset();
    ASSERT_TRUE(run_.waitShows("is gone")) << run_.pane();
    EXPECT_NE(run_.lastLine().find("GONE"), std::string::npos) << run_.lastLine();
    run_.type("lost");

    FarEnd second;
    ASSERT_EQ(symlink(second.device().c_str(), link.c_str()), 0);
    ASSERT_TRUE(run_.waitShows("is back")) << run_.pane();
    run_.type("z");
    const std::string got = second.receiveUntil("z");
    EXPECT_EQ(got, "z") << "what was typed while the device was gone must not arrive";
    quitAndExpectTerminalBack();
    unlink(link.c_str());
}

TEST_F(VextermInTmux, MenuChangesSettingsAndShowsTheLine) {
    FarEnd far;
    run_.start(far.device());
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    run_.keys("C-a s");
    ASSERT_TRUE(run_.waitShows("Settings: 115200,n,8,1_"));
    for (int i = 0; i < 12; ++i) run_.keys("BSpace");
    run_.type("2400,e,7,2");
    run_.keys("Enter");
    EXPECT_TRUE(run_.waitShows("settings now 2400,e,7,2")) << run_.lastLine();
    run_.keys("C-a s");
    for (int i = 0; i < 12; ++i) run_.keys("BSpace");
    run_.type("12,x");
    run_.keys("Enter");
    EXPECT_TRUE(run_.waitShows("invalid settings '12,x'")) << run_.lastLine();
    run_.keys("C-a i");
    EXPECT_TRUE(run_.waitShows("DTR+ RTS+")) << run_.lastLine();
    run_.keys("C-a d");
    EXPECT_TRUE(run_.waitShows("DTR off")) << run_.lastLine();
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, AMessageTooLongEndsWithAMarkAndEscLeavesTheMenu) {
    FarEnd far;
    run_.start(far.device());
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    run_.keys("C-a i");
    // 80 columns: the line states and settings do not fit after the fields.
    ASSERT_TRUE(run_.waitShows("DTR+")) << run_.lastLine();
    const std::string status = run_.lastLine();
    EXPECT_EQ(status.substr(status.size() - 2), "»") << status;
    // Esc leaves the menu without going out; the next key goes to the line.
    run_.keys("C-a Escape");
    run_.type("z");
    EXPECT_EQ(far.receiveUntil("z"), "z");
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, TheFirstScreenIsInTheDefaultColours) {
    FarEnd far;
    run_.start(far.device());
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    // Every text cell grey on black from the start, none in the control's
    // own white on blue.
    const std::string coloured = run_.pane(true);
    EXPECT_EQ(coloured.find("48;2;0;0;128m"), std::string::npos) << coloured;
    EXPECT_EQ(coloured.find("38;2;255;255;255m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[38;2;192;192;192m\x1b[48;2;0;0;0m"), std::string::npos)
        << coloured;
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, ScrollBackKeysAndTheWheelMoveTheViewAndSendNothing) {
    FarEnd far;
    run_.start(far.device());
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    std::string lines;
    for (int i = 1; i <= 500; ++i) lines += "line " + std::to_string(i) + "\r\n";
    far.send(lines);
    // The screen scrolls in jumps while the lines pour in, so the line on
    // the top row at the end is the reference.
    ASSERT_TRUE(run_.waitShows("line 500")) << run_.pane();
    int first = 0;
    ASSERT_EQ(std::sscanf(run_.line(0).c_str(), "line %d", &first), 1) << run_.pane();
    auto top = [&](int expected) {
        const std::string line = "line " + std::to_string(expected) + " ";
        return waitFor([&] { return run_.line(0).rfind(line, 0) == 0; }, 8000);
    };
    run_.keys("S-PPage");
    EXPECT_TRUE(top(first - 23)) << run_.pane();
    run_.keys("S-PPage");
    EXPECT_TRUE(top(first - 46)) << run_.pane();
    // A notch of the wheel moves three rows: up (64) and down (65), as SGR reports.
    run_.raw("\x1b[<64;10;5M");
    EXPECT_TRUE(top(first - 49)) << run_.pane();
    run_.raw("\x1b[<65;10;5M\x1b[<65;10;5M");
    EXPECT_TRUE(top(first - 43)) << run_.pane();
    // The scroll-back is as large as the control holds: 32767 cells over 79
    // columns (one is the scroll bar) is 414 rows.
    for (int i = 0; i < 20; ++i) run_.keys("S-PPage");
    EXPECT_TRUE(top(first - 414)) << run_.pane();
    for (int i = 0; i < 20; ++i) run_.keys("S-NPage");
    EXPECT_TRUE(top(first)) << run_.pane();
    // None of it went to the line.
    run_.type("z");
    EXPECT_EQ(far.receiveUntil("z"), "z");
    quitAndExpectTerminalBack();
    EXPECT_EQ(run_.tmux("display-message -p -t run '#{mouse_any_flag}#{mouse_sgr_flag}'"), "00\n");
}

TEST_F(VextermInTmux, TheHelpBoxStaysUntilAKeyAndTheTitleNamesThePort) {
    FarEnd far;
    run_.start(far.device() + " 9600,e,7,1");
    ASSERT_TRUE(run_.waitShows("9600,e,7,1")) << run_.errors();
    EXPECT_TRUE(waitFor([&] {
        return run_.tmux("display-message -p -t run '#{pane_title}'") ==
               "vexterm " + far.device() + " 9600,e,7,1\n";
    })) << run_.tmux("display-message -p -t run '#{pane_title}'");
    // The menu on the status line fits 80 columns.
    run_.keys("C-a");
    ASSERT_TRUE(run_.waitShows("? all keys Esc back")) << run_.lastLine();
    run_.keys("?");
    ASSERT_TRUE(run_.waitShows("any key closes this")) << run_.pane();
    // Every key of the menu is in the box, and it stays while the line talks.
    for (const char* entry : {"q    quit", "w    next flow control", "k    send Ctrl-A itself",
                              "Esc  leave the menu", "o    show received bytes as hex",
                              "Shift-PageUp/PageDown scroll back", "middle click pastes"})
        EXPECT_TRUE(run_.shows(entry)) << entry << "\n" << run_.pane();
    far.send("busy\r\n");
    ASSERT_TRUE(run_.waitShows("busy"));
    EXPECT_TRUE(run_.shows("any key closes this")) << run_.pane();
    // The key that closes it goes nowhere; the next goes to the line.
    run_.type("x");
    EXPECT_TRUE(waitFor([&] { return !run_.shows("any key closes this"); })) << run_.pane();
    run_.type("z");
    EXPECT_EQ(far.receiveUntil("z"), "z");
    // The title follows the settings.
    run_.keys("C-a w");
    EXPECT_TRUE(waitFor([&] {
        return run_.tmux("display-message -p -t run '#{pane_title}'") ==
               "vexterm " + far.device() + " 9600,e,7,1 rtscts\n";
    })) << run_.tmux("display-message -p -t run '#{pane_title}'");
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, ADragCopiesAndAMiddleClickPastesItAsTyped) {
    FarEnd far;
    run_.start("--omap crcrlf " + far.device());
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    // Copies to the terminal's clipboard land in a tmux buffer.
    run_.tmux("set -g set-clipboard on");
    far.send("select me please\r\nnext\r\n");
    ASSERT_TRUE(run_.waitShows("next"));
    // Row 0 pressed, dragged and released: a cell's right edge belongs to
    // it, so x 6 (1-based 7) ends the selection in column 5.
    run_.raw("\x1b[<0;1;1M\x1b[<32;4;1M\x1b[<32;7;1M\x1b[<0;7;1m");
    ASSERT_TRUE(run_.waitShows("copied 6 characters")) << run_.lastLine();
    EXPECT_TRUE(waitFor([&] { return run_.tmux("show-buffer") == "select"; }))
        << run_.tmux("show-buffer");
    // Over two rows: the line end pastes as Enter, through --omap.
    run_.raw("\x1b[<0;12;1M\x1b[<32;4;2M\x1b[<0;4;2m");
    ASSERT_TRUE(run_.waitShows("copied 10 characters")) << run_.lastLine();
    run_.raw("\x1b[<1;40;10M\x1b[<1;40;10m");
    EXPECT_EQ(far.receiveUntil("ne"), "please\r\nne");
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, OutputMapsAndTheLocalEchoKey) {
    FarEnd far;
    run_.start("--omap crcrlf,delbs " + far.device());
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    run_.type("a");
    run_.keys("Enter BSpace");
    run_.type("b");
    EXPECT_EQ(far.receiveUntil("b"), "a\r\n\bb");
    // Local echo: what is typed shows as well as going out.
    run_.keys("C-a e");
    EXPECT_TRUE(run_.waitShows("local echo on")) << run_.lastLine();
    run_.type("echoed");
    EXPECT_TRUE(run_.waitShows("echoed")) << run_.pane();
    EXPECT_NE(far.receiveUntil("echoed").find("echoed"), std::string::npos);
    run_.keys("C-a e");
    EXPECT_TRUE(run_.waitShows("local echo off")) << run_.lastLine();
    quitAndExpectTerminalBack();
}

// A UTF-8 far end: what it prints shows with the nearest glyph, a sequence
// split between two reads whole, an ill-formed byte as the replacement, and
// a typed character goes out as UTF-8.
TEST_F(VextermInTmux, Utf8FromTheFarEndAndTypedAsUtf8) {
    FarEnd far;
    run_.start(far.device(), "LANG=C.UTF-8 LC_ALL=");
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    far.send("caf\xC3");
    ASSERT_TRUE(run_.waitShows("caf")) << run_.pane();
    far.send(
        "\xA9 \xE2\x95\xAD\xE2\x94\x80\xE2\x95\xAE \xE2\x80\x9Cq\xE2\x80\x9D x\xFFy "
        "\xE6\xBC\xA2|\r\n");
    // ╭─╮ as the nearest corners, curly quotes as plain ones, a wide
    // character as the replacement and a blank.
    EXPECT_TRUE(run_.waitShows("café ┌─┐ \"q\" x¿y ¿ |")) << run_.pane();
    run_.type("é€");
    EXPECT_EQ(far.receiveUntil("\xE2\x82\xAC"), "\xC3\xA9\xE2\x82\xAC");
    quitAndExpectTerminalBack();
}

// A terminal whose locale is not UTF-8 gets ASCII in place of the glyphs.
TEST_F(VextermInTmux, TheCLocaleGetsAsciiReplacements) {
    FarEnd far;
    run_.start(far.device(), "LANG=C LC_ALL=C");
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    // Byte for byte in code page 437 (the default under C): a box and an é.
    far.send("\xC9\xCD\xBB caf\x82 \xB0\xDB|\r\n");
    EXPECT_TRUE(run_.waitShows("+=+ cafe .#|")) << run_.pane();
    EXPECT_EQ(run_.pane().find_first_of("\x80\xC3\xE2"), std::string::npos) << run_.pane();
    quitAndExpectTerminalBack();
}

// tio's line timestamps and hex display and picocom's input maps, and what
// a capture holds of them: the bytes as they came in binary mode, the text
// as shown in standard mode.
TEST_F(VextermInTmux, InputMapsTimestampsHexAndCapture) {
    const std::string binary = run_.path("binary.cap"), shown = run_.path("shown.cap");
    {
        FarEnd far;
        run_.start("--imap crcrlf -t -c " + binary + " --capture-mode binary " + far.device(),
                   "TZ=UTC");
        ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
        far.send("one\rtwo\r");
        ASSERT_TRUE(run_.waitShows("] two")) << run_.pane();
        const std::regex stamped(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] one )");
        EXPECT_TRUE(std::regex_search(run_.line(0), stamped)) << run_.pane();
        EXPECT_EQ(run_.line(1).substr(0, 1), "[") << run_.pane();
        quitAndExpectTerminalBack();
        EXPECT_EQ(readFile(binary), "one\rtwo\r");
    }
    TmuxRun hex;
    FarEnd far;
    hex.start("--hex-width 3 -c " + shown + " " + far.device());
    ASSERT_TRUE(hex.waitShows("115200,n,8,1")) << hex.errors();
    far.send("A\r\n\xFF");
    EXPECT_TRUE(hex.waitShows("41 0d 0a")) << hex.pane();
    EXPECT_TRUE(hex.waitShows("\nff")) << hex.pane();
    EXPECT_TRUE(waitFor([&] { return readFile(shown) == "41 0d 0a \r\nff "; })) << readFile(shown);
    hex.keys("C-a q");
    EXPECT_TRUE(waitFor([&] { return hex.ended(); }));
}

// The menu turns the hex display and timestamps on and off while bytes come,
// from a start where the control shows the bytes itself (code page 437).
TEST_F(VextermInTmux, HexAndTimestampsChangeFromTheMenu) {
    FarEnd far;
    run_.start("--charset cp437 " + far.device());
    ASSERT_TRUE(run_.waitShows("115200,n,8,1")) << run_.errors();
    far.send("plain\r\n");
    ASSERT_TRUE(run_.waitShows("plain")) << run_.pane();
    run_.keys("C-a o");
    ASSERT_TRUE(run_.waitShows("received bytes as hex")) << run_.lastLine();
    far.send("b");
    EXPECT_TRUE(run_.waitShows("62 ")) << run_.pane();
    run_.keys("C-a o");
    ASSERT_TRUE(run_.waitShows("received bytes as text")) << run_.lastLine();
    far.send("c\r\n");
    EXPECT_TRUE(run_.waitShows("62 c")) << run_.pane();
    run_.keys("C-a t");
    ASSERT_TRUE(run_.waitShows("timestamps 24hour")) << run_.lastLine();
    far.send("stamped\r\n");
    EXPECT_TRUE(waitFor([&] {
        return std::regex_search(run_.pane(), std::regex(R"(\n\[\d\d:\d\d:\d\d\.\d{3}\] stamped)"));
    })) << run_.pane();
    for (const char* next :
         {"24hour-start", "24hour-delta", "iso8601", "epoch", "epoch-usec", "off"}) {
        run_.keys("C-a t");
        EXPECT_TRUE(run_.waitShows(std::string("timestamps ") + next)) << run_.lastLine();
    }
    far.send("short\r\n");
    EXPECT_TRUE(run_.waitShows("\nshort")) << run_.pane();
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, LineShapeAndFlowFromOptionsAndTheMenu) {
    FarEnd far;
    // Wide enough for the whole of the information line.
    run_.start("--baud 9600 --parity even --databits=7 --stopbits 2 --flow rtscts " + far.device() +
                   " 115200,n,8,1",
               "", 160);
    // The options win over SETTINGS; the line has the shape they say.
    ASSERT_TRUE(run_.waitShows("9600,e,7,2")) << run_.pane() << run_.errors();
    // A pty keeps the stop bits and the flow control it is given (its data
    // bits and parity it forces to 8 and none).
    termios modes = far.modes();
    EXPECT_TRUE(modes.c_cflag & CSTOPB);
    EXPECT_TRUE(modes.c_cflag & CRTSCTS);
    run_.keys("C-a i");
    EXPECT_TRUE(run_.waitShows("flow rtscts")) << run_.lastLine();
    // The menu's keys step through each part.
    run_.keys("C-a w");
    EXPECT_TRUE(run_.waitShows("flow control xonxoff")) << run_.lastLine();
    EXPECT_TRUE(waitFor([&] { return far.modes().c_iflag & IXON; })) << "XON/XOFF not set";
    run_.keys("C-a y");
    EXPECT_TRUE(run_.waitShows("settings now 9600,o,7,2")) << run_.lastLine();
    run_.keys("C-a u");
    EXPECT_TRUE(run_.waitShows("settings now 9600,o,6,2")) << run_.lastLine();
    run_.keys("C-a j");
    EXPECT_TRUE(run_.waitShows("settings now 9600,o,6,1")) << run_.lastLine();
    EXPECT_FALSE(far.modes().c_cflag & CSTOPB);
    run_.keys("C-a w");
    EXPECT_TRUE(run_.waitShows("flow control none")) << run_.lastLine();
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, RatesBeyondTheSettingsTableReachTheLine) {
    FarEnd far;
    run_.start("--baud 460800 " + far.device(), "", 120);
    ASSERT_TRUE(run_.waitShows("460800,n,8,1")) << run_.pane() << run_.errors();
    EXPECT_EQ(far.rate(), 460800u);
    // The menu takes any rate as well, keeps it while another field steps,
    // and gives way to a rate of the table again.
    run_.keys("C-a s");
    ASSERT_TRUE(run_.waitShows("Settings: 460800,n,8,1_")) << run_.lastLine();
    for (int i = 0; i < 12; ++i) run_.keys("BSpace");
    run_.type("3000000,n,8,1");
    run_.keys("Enter");
    EXPECT_TRUE(run_.waitShows("settings now 3000000,n,8,1")) << run_.lastLine();
    EXPECT_EQ(far.rate(), 3000000u);
    run_.keys("C-a y");
    EXPECT_TRUE(run_.waitShows("settings now 3000000,e,8,1")) << run_.lastLine();
    EXPECT_EQ(far.rate(), 3000000u);
    run_.keys("C-a s");
    for (int i = 0; i < 14; ++i) run_.keys("BSpace");
    run_.type("9600");
    run_.keys("Enter");
    EXPECT_TRUE(run_.waitShows("settings now 9600,e,8,1")) << run_.lastLine();
    EXPECT_EQ(far.rate(), 9600u);
    quitAndExpectTerminalBack();
}

TEST_F(VextermInTmux, ProblemsAreOneLineAndLeaveTheTerminalAsItWas) {
    struct Case {
        std::string arguments;
        int columns;
        int rows;
        std::string message;
        std::string status = "1\n";
        std::string environment = "";
    };
    const Case cases[] = {
        // Settings the port does not take are a bad command line.
        {"loop 9600,q,8,1", 80, 25, "vexterm: invalid settings '9600,q,8,1'", "2\n"},
        {"--databits 7 loop 300000x", 80, 25, "vexterm: invalid settings '300000x,n,7,1'", "2\n"},
        // The sim port's UART makes no rate near 250000.
        {"--baud 250000 COM9", 80, 25, "vexterm: COM9 sim: the port does not take the rate 250000",
         "2\n", "VEXLINK_COM9=sim"},
        {"/dev/ttyNOSUCH0", 80, 25, "vexterm: /dev/ttyNOSUCH0: no such device"},

        {"/dev/null", 80, 25, "vexterm: /dev/null: "},
        {"loop", 12, 2, "vexterm: the terminal is too small (12x2"},
        {"--capture /nonexistent/dir/cap loop", 80, 25,
         "vexterm: cannot capture to /nonexistent/dir/cap"},
    };
    for (const Case& c : cases) {
        TmuxRun run;
        run.start(c.arguments, c.environment, c.columns, c.rows);
        ASSERT_TRUE(waitFor([&] { return run.ended(); })) << c.arguments << run.pane();
        EXPECT_EQ(run.status(), c.status) << c.arguments << ": " << run.errors();
        const std::string errors = run.errors();
        EXPECT_EQ(errors.rfind(c.message, 0), 0u) << c.arguments << ": " << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_TRUE(run.terminalGivenBack()) << c.arguments;
    }
}

// Killed with a signal that ends it, vexterm closes the port as its quit key
// does: the lock file goes, the terminal is given back, and the signal still
// ends it (the shell sees 128 + its number). The port opens again at once.
TEST_F(VextermInTmux, EndingSignalsRemoveTheLockAndGiveTheTerminalBack) {
    const char* locks = std::getenv("VEXLINK_LOCK_DIR");
    ASSERT_NE(locks, nullptr);
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        TmuxRun run;
        FarEnd far;
        const std::string lock =
            std::string(locks) + "/LCK.." + fs::path(far.device()).filename().string();
        run.start(far.device());
        ASSERT_TRUE(run.waitShows("CD+")) << run.pane() << run.errors();
        ASSERT_TRUE(fs::exists(lock));
        const pid_t vexterm = run.program();
        ASSERT_GT(vexterm, 0);
        ASSERT_EQ(kill(vexterm, number), 0);
        ASSERT_TRUE(waitFor([&] { return run.ended(); })) << run.pane();
        EXPECT_EQ(run.status(), std::to_string(128 + number) + "\n") << run.errors();
        EXPECT_TRUE(run.terminalGivenBack());
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_EQ(runCommand(VEXTERM " --headless -q --quit-after 300 " + far.device() +
                             " </dev/null; echo status=$?"),
                  "status=0\n");
    }
}

// A far program that asks the terminal something and leaves before the answer:
// the answer meets a hung-up line, yet nothing of vexterm's was being sent.
// Typed after that, a key is, and the status line says so.
TEST_F(VextermInTmux, CarrierLostIsSaidOnlyOfASend) {
    run_.start("pty", "", 120);
    ASSERT_TRUE(run_.waitShows("far end: /dev/pts/")) << run_.pane() << run_.errors();
    std::smatch found;
    const std::string pane = run_.pane();
    ASSERT_TRUE(std::regex_search(pane, found, std::regex("far end: (/dev/pts/[0-9]+)")));
    const std::string far = found[1];
    // Stopped meanwhile, vexterm finds the question and the hang-up together.
    const pid_t vexterm = run_.program();
    ASSERT_GT(vexterm, 0);
    ASSERT_EQ(kill(vexterm, SIGSTOP), 0);
    const int end = open(far.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(end, 0);
    const std::string asked = "\x1b[cready";
    EXPECT_EQ(write(end, asked.data(), asked.size()), static_cast<ssize_t>(asked.size()));
    close(end);
    ASSERT_EQ(kill(vexterm, SIGCONT), 0);
    // The answer was tried before "ready" showed.
    ASSERT_TRUE(run_.waitShows("ready") && run_.waitShows("CD-")) << run_.pane();
    EXPECT_FALSE(run_.shows("carrier lost")) << run_.lastLine();
    run_.type("x");
    EXPECT_TRUE(run_.waitShows("carrier lost while sending")) << run_.lastLine();
    quitAndExpectTerminalBack();
}

TEST(Vexterm, ListsPortsAndHelps) {
    const std::string listed = runCommand(VEXTERM " --list; echo status=$?");
    EXPECT_NE(listed.find("status=0"), std::string::npos) << listed;
    EXPECT_GT(listed.size(), std::string("status=0\n").size());
    const std::string help = runCommand(VEXTERM " --help");
    EXPECT_NE(help.find("usage: vexterm"), std::string::npos);
    const std::string bad = runCommand(VEXTERM " --emulation vt999 2>&1; echo status=$?");
    EXPECT_NE(bad.find("status=2"), std::string::npos) << bad;
}

TEST(Vexterm, QuietHeadlessSaysNothingOfItsOwn) {
    const std::string said = runCommand(VEXTERM " --headless --quit-after 300 pty </dev/null");
    EXPECT_NE(said.find("vexterm: far end /dev/pts/"), std::string::npos) << said;
    const std::string quiet =
        runCommand(VEXTERM " --headless -q --quit-after 300 pty </dev/null; echo status=$?");
    EXPECT_EQ(quiet, "status=0\n");
}

TEST(Vexterm, HeadlessTakesTypedLinesFromStdin) {
    const fs::path text =
        fs::temp_directory_path() / ("vexterm-headless-" + std::to_string(getpid()));
    const std::string out =
        runCommand("printf 'echo ok\\nexit\\n' | SHELL=/bin/sh PS1='$ ' " VEXTERM
                   " --headless --quit-after 10000 --dump-text " +
                   text.string() + " 2>&1; echo status=$?");
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    const std::string screen = readFile(text);
    EXPECT_NE(screen.find("\nok\r") != std::string::npos ? 0 : screen.find("ok"), std::string::npos)
        << screen;
    fs::remove(text);
}

// Idle with an open port, vexterm waits on descriptors instead of polling the
// driver; bytes that arrive after a quiet spell still show.
TEST(Vexterm, AnIdlePortIsWaitedOnAndStillAnswers) {
    FarEnd far;
    const fs::path text = fs::temp_directory_path() / ("vexterm-idle-" + std::to_string(getpid()));
    int keys = -1;
    const pid_t child = spawnShell("exec " VEXTERM " --headless --quit-after 120000 --dump-text " +
                                       text.string() + " " + far.device() + " >/dev/null 2>&1",
                                   &keys);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(far.waitOpened());
    auto switches = [&] {
        // Every wake-up of a process that sleeps in poll is a voluntary switch.
        std::istringstream status(readFile("/proc/" + std::to_string(child) + "/status"));
        long count = -1;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count = std::stol(line.substr(24));
        return count;
    };
    // Past the start-up's first screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const long before = switches();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long after = switches();
    ASSERT_GE(before, 0);
    // Polling every millisecond wakes it about 1500 times here; waiting, a few dozen at most.
    EXPECT_LT(after - before, 100) << "woke " << after - before << " times in 1.5 s";
    // The cursor report comes back once the line before it has been taken in.
    far.send("late\r\n\x1b[6n");
    EXPECT_NE(far.receiveUntil("R").find("\x1b[2;1R"), std::string::npos) << far.received();
    EXPECT_EQ(write(keys, "\x01q", 2), 2);
    EXPECT_EQ(waitExit(child), 0);
    close(keys);
    EXPECT_NE(readFile(text).find("late"), std::string::npos) << readFile(text);
    fs::remove(text);
}

}  // namespace
