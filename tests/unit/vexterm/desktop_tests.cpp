// vexterm in a desktop window on Xvfb: it shows, pixel for pixel, what the
// headless run of the same session writes as its screenshot; keys typed and
// a mouse drag through XTEST reach the line and the clipboard; and it ends
// with one line when the X server goes away.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexplat/display.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "vexterm_support.h"
#include "x_screenshot.h"
#include "xvfb.h"

namespace {

using namespace vexterm_test;

// The top-left `width` x `height` of the root window.
std::optional<vexplat::Picture> screen(const std::string& display, int width, int height) {
    const auto root = testsupport::rootWindowPicture(display);
    if (!root || root->width < width || root->height < height) return std::nullopt;
    vexplat::Picture picture{width, height,
                             std::vector<std::uint32_t>(std::size_t(width) * height)};
    for (int y = 0; y < height; ++y)
        std::copy_n(root->pixels.begin() + std::ptrdiff_t(y) * root->width, width,
                    picture.pixels.begin() + std::ptrdiff_t(y) * width);
    return picture;
}

class VextermOnDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vexplat::desktopDisplayBuilt()) GTEST_SKIP() << "built without the desktop display";
        if (runCommand("command -v Xvfb").empty() || runCommand("command -v xwd").empty())
            GTEST_SKIP() << "Xvfb or xwd is not installed";
        ASSERT_TRUE(server_.start("800x600x24")) << "Xvfb did not start";
        display_ = server_.display();
        link_ = "/tmp/vd" + std::to_string(getpid());
    }
    void TearDown() override {
        if (vexterm_ > 0) {
            kill(vexterm_, SIGTERM);
            waitExit(vexterm_, std::chrono::seconds(10));
        }
        unlink(link_.c_str());
        server_.stop();
    }

    // The same name for both runs, so the status lines agree too. It leads to `far` before
    // vexterm starts: an old link may lead to another test's pts by now.
    void linkTo(const FarEnd& far) {
        unlink(link_.c_str());
        ASSERT_EQ(symlink(far.device().c_str(), link_.c_str()), 0);
    }
    // The same far end for both runs. It asks where the cursor is after its lines: once the
    // answer is back, vexterm has taken them all in (the cursor is at row 5, column 1).
    void playFarEnd(FarEnd& far) {
        ASSERT_TRUE(far.waitOpened()) << "vexterm did not open the line";
        far.send(
            "\x1b[1;33mvexterm\x1b[0m on \x1b[44mthe desktop\x1b[0m\r\n\x1b(0lqqqk\r\nx ok "
            "x\r\nmqqqj\x1b(B\r\n\x1b[6n");
        ASSERT_NE(far.receiveUntil("\x1b[5;1R").find("\x1b[5;1R"), std::string::npos)
            << "no cursor report: " << far.received();
    }

    // vexterm's visible window, or "" when none shows. A search can meet a window going
    // away meanwhile (SDL's helpers) and give up: again.
    std::string vextermWindow() const {
        std::string window;
        waitFor(
            [&] {
                window = runCommand("DISPLAY=" + display_ + " xdotool search --onlyvisible --pid " +
                                    std::to_string(vexterm_) + " 2>/dev/null | tail -1");
                return !window.empty();
            },
            10000);
        if (!window.empty() && window.back() == '\n') window.pop_back();
        return window;
    }

    testsupport::XvfbServer server_;
    pid_t vexterm_ = -1;
    std::string display_;
    std::string link_;
};

TEST_F(VextermOnDesktop, EndsWithOneLineWhenTheServerGoesAway) {
    // Several rounds: the server can go in the middle of any of the display's calls.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_TRUE(server_.start("800x600x24")) << "Xvfb did not start";
        }
        const std::string errors = link_ + ".errors";
        FarEnd far;
        unlink(link_.c_str());
        ASSERT_EQ(symlink(far.device().c_str(), link_.c_str()), 0);
        // What SDL and the libraries under it hold is left behind with the dead
        // connection, on purpose: no leak report in a sanitizer build.
        vexterm_ = spawnShell("DISPLAY=" + server_.display() +
                              " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" exec " VEXTERM
                              " --display desktop " +
                              link_ + " 2>" + errors);
        ASSERT_TRUE(far.waitOpened()) << "vexterm did not open the line";
        far.send("busy\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 200 * round));
        server_.stop();
        const int status = waitExit(vexterm_, std::chrono::seconds(15));
        vexterm_ = -1;
        EXPECT_NE(status, DID_NOT_EXIT) << "vexterm went on without its display";
        EXPECT_EQ(status, 1);
        const std::string said = readFile(errors);
        std::remove(errors.c_str());
        EXPECT_EQ(said.rfind("vexterm: the desktop display went away", 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

TEST_F(VextermOnDesktop, TypedKeysReachTheLineAndADragCopiesTheText) {
    if (runCommand("command -v xdotool").empty() || runCommand("command -v xclip").empty())
        GTEST_SKIP() << "xdotool or xclip is not installed";
    FarEnd far;
    unlink(link_.c_str());
    ASSERT_EQ(symlink(far.device().c_str(), link_.c_str()), 0);
    vexterm_ =
        spawnShell("DISPLAY=" + display_ +
                   " VEXLINK_ZOOM=1 exec " VEXTERM " --display desktop --charset utf-8 " + link_);
    ASSERT_TRUE(far.waitOpened()) << "vexterm did not open the line";
    const std::string x = "DISPLAY=" + display_ + " ";
    // No window manager gives the window the keyboard: XTEST's keys go to the focus.
    const std::string window = vextermWindow();
    ASSERT_FALSE(window.empty()) << "no window of vexterm's";
    // The window can still be on its way to being viewable: focus and type again until it is.
    EXPECT_TRUE(waitFor(
        [&] {
            runCommand(x + "xdotool windowfocus --sync " + window + " 2>/dev/null");
            runCommand(x + "xdotool type --delay 20 'echo hi'");
            runCommand(x + "xdotool key Return");
            return far.receiveUntil("echo hi\r", 5000).find("echo hi\r") != std::string::npos;
        },
        60000))
        << far.received();

    // Row 0 from column 0 to 9, the cells 8 x 16 pixels with the window at the screen's corner;
    // UTF-8 from the line shows as the nearest glyphs, and the clipboard gets UTF-8 again.
    // The cursor report says when the line is in.
    far.send("caf\xC3\xA9, \xE2\x95\xAD\xE2\x94\x80\xE2\x95\xAE please\r\n\x1b[6n");
    EXPECT_NE(far.receiveUntil("\x1b[2;1R").find("\x1b[2;1R"), std::string::npos) << far.received();
    runCommand(x + "xdotool mousemove 4 8 mousedown 1 mousemove 40 8 mousemove 76 8 mouseup 1");
    std::string copied;
    EXPECT_TRUE(waitFor(
        [&] {
            copied = runCommand(x + "timeout 5 xclip -o -selection clipboard 2>/dev/null");
            return copied == "café, ┌─┐ ";
        },
        10000))
        << "the clipboard holds '" << copied << "'";
    // The selection a middle click pastes holds it too.
    EXPECT_EQ(runCommand(x + "timeout 5 xclip -o -selection primary 2>/dev/null"), "café, ┌─┐ ");
}

TEST_F(VextermOnDesktop, PasteKeysAndMiddleClickSendTheTextAndTheWheelScrolls) {
    if (runCommand("command -v xdotool").empty() || runCommand("command -v xclip").empty())
        GTEST_SKIP() << "xdotool or xclip is not installed";
    FarEnd far;
    unlink(link_.c_str());
    ASSERT_EQ(symlink(far.device().c_str(), link_.c_str()), 0);
    vexterm_ = spawnShell("DISPLAY=" + display_ +
                          " VEXLINK_ZOOM=1 exec " VEXTERM " --display desktop --omap crcrlf " +
                          link_ + " 9600,n,8,1");
    ASSERT_TRUE(far.waitOpened()) << "vexterm did not open the line";
    const std::string x = "DISPLAY=" + display_ + " ";
    const std::string window = vextermWindow();
    ASSERT_FALSE(window.empty()) << "no window of vexterm's";
    // The title names the port and its settings.
    EXPECT_EQ(runCommand(x + "xdotool getwindowname " + window),
              "vexterm " + link_ + " 9600,n,8,1\n");
    runCommand(x + "xdotool windowfocus --sync " + window);

    // The clipboard with Shift-Insert and Ctrl-Shift-V, PRIMARY with a middle
    // click; a line end goes out as Enter does, through --omap, and a
    // command key in the text is sent, not obeyed.
    // xclip serves a selection from a child it leaves behind, which may not own it yet when
    // the first xclip has ended: each paste waits until the selection reads back.
    auto offer = [&](const std::string& selection, const std::string& printed, std::size_t size) {
        runCommand(printed + " | " + x + "xclip -i -selection " + selection + " >/dev/null 2>&1");
        EXPECT_TRUE(waitFor([&] {
            return runCommand(x + "timeout 5 xclip -o -selection " + selection + " 2>/dev/null")
                       .size() == size;
        })) << selection;
    };
    offer("clipboard", "printf 'one\\ntwo\\001q'", 9);
    runCommand(x + "xdotool key shift+Insert");
    EXPECT_EQ(far.receiveUntil("two\x01q"), "one\r\ntwo\x01q");
    runCommand(x + "xdotool key ctrl+shift+v");
    EXPECT_EQ(far.receiveUntil("two\x01qone\r\ntwo\x01q"), "one\r\ntwo\x01qone\r\ntwo\x01q");
    offer("primary", "printf 'from primary'", 12);
    runCommand(x + "xdotool mousemove 100 100 click 2");
    EXPECT_NE(far.receiveUntil("from primary").find("from primary"), std::string::npos)
        << far.received();
    // Larger than a paste may be: nothing of it goes.
    offer("clipboard", "head -c 70000 /dev/zero | tr '\\0' a", 70000);
    runCommand(x + "xdotool key shift+Insert");
    runCommand(x + "xdotool type z");
    const std::string sent = far.receiveUntil("primaryz");
    const std::size_t pasted = sent.find("from primary");
    EXPECT_EQ(pasted == std::string::npos ? sent : sent.substr(pasted), "from primaryz")
        << sent.size();

    // The wheel over the window moves the view into the scroll-back and back:
    // the top row's picture changes and comes back.
    std::string lines;
    for (int i = 1; i <= 60; ++i) lines += "line " + std::to_string(i) + "\r\n";
    far.send(lines);
    auto topRow = [&] {
        auto shown = screen(display_, 640, 16);
        return shown ? shown->pixels : std::vector<std::uint32_t>();
    };
    std::vector<std::uint32_t> before;
    ASSERT_TRUE(waitFor(
        [&] {
            // Settled: the same picture twice.
            auto now = topRow();
            const bool same = !now.empty() && now == before;
            before = now;
            return same;
        },
        10000));
    runCommand(x + "xdotool mousemove 100 100 click 4");
    EXPECT_TRUE(waitFor([&] { return topRow() != before; })) << "the wheel did not scroll";
    runCommand(x + "xdotool click 5");
    EXPECT_TRUE(waitFor([&] { return topRow() == before; })) << "the wheel did not scroll back";
}

TEST_F(VextermOnDesktop, WindowShowsTheHeadlessPicture) {
    // Quiet, so that no greeting on the status line depends on when each picture is taken.
    const std::string shot = "/tmp/vexterm-headless-" + std::to_string(getpid()) + ".png";
    {
        FarEnd far;
        linkTo(far);
        int keys = -1;
        vexterm_ = spawnShell(
            "exec " VEXTERM " --headless -q --quit-after 120000 --screenshot " + shot + " " + link_,
            &keys);
        ASSERT_GE(keys, 0);
        playFarEnd(far);
        // Typed on stdin: the command key, then q.
        EXPECT_EQ(write(keys, "\x01q", 2), 2);
        const int status = waitExit(vexterm_);
        close(keys);
        vexterm_ = -1;
        ASSERT_NE(status, DID_NOT_EXIT) << "the headless vexterm did not quit";
        ASSERT_EQ(status, 0);
    }
    const auto headless = vexplat::readPng(shot);
    std::remove(shot.c_str());
    ASSERT_TRUE(headless) << "no headless screenshot";

    FarEnd far;
    linkTo(far);
    vexterm_ = spawnShell("DISPLAY=" + display_ +
                          " VEXLINK_ZOOM=1 exec " VEXTERM " --display desktop -q " + link_);
    playFarEnd(far);
    // The caret (drawn inverted) blinks on the desktop and shows only while the
    // window has the keyboard, which on Xvfb without a window manager nothing
    // gives it: in the caret's cell, the plain picture is the inverse of the
    // headless one's. The far end's four lines leave the cursor at row 4, column 0.
    auto inCaret = [&](std::size_t i) {
        const int x = static_cast<int>(i % headless->width),
                  y = static_cast<int>(i / headless->width);
        return x < 8 && y >= 4 * 16 && y < 5 * 16;
    };
    std::size_t differing = 0;
    std::string where;
    bool pictured = false;
    // Until the window has been shown and painted.
    waitFor([&] {
        const auto shown = screen(display_, headless->width, headless->height);
        if (!shown) return false;
        pictured = true;
        differing = 0;
        for (std::size_t i = 0; i < shown->pixels.size(); ++i) {
            if (shown->pixels[i] == headless->pixels[i]) continue;
            if (inCaret(i) && shown->pixels[i] == (headless->pixels[i] ^ 0xFFFFFF)) continue;
            if (differing++ == 0)
                where = "first at " + std::to_string(i % shown->width) + "," +
                        std::to_string(i / shown->width);
        }
        return differing == 0;
    });
    ASSERT_TRUE(pictured) << "xwd gave no picture";
    EXPECT_EQ(differing, 0u) << "pixels differ between the window and the headless picture, "
                             << where;
}

}  // namespace
