// A message box in a display that shows it: the text reaches the screen and
// the box waits for the user's Enter. The terminal display runs on a pty here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "vexplat/display.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace {

std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) return out;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(MessageBoxInADisplay, ShowsTheTextAndWaitsForEnter) {
    int master = -1, slave = -1;
    winsize size{25, 80, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    vexplat::resetForTests();
    vexplat::DisplayOptions options;
    options.terminalFd = slave;
    std::string error;
    if (!vexplat::useDisplay(vexplat::DisplayKind::Terminal, options, &error)) {
        close(master);
        close(slave);
        GTEST_SKIP() << error;
    }
    vexplat::takeMessageBoxes();
    // The user reads the box, then presses Enter (at the latest after 5 s, so a box never shown
    // cannot hang the test).
    std::string screen;
    std::thread user([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (screen.find("Error Code 2") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            screen += drain(master);
        EXPECT_EQ(write(master, "\r", 1), 1);
    });
    EXPECT_EQ(MessageBox(0, "Error starting file transfer\nError Code 2", "Vexlink", MB_ICONSTOP),
              IDOK);
    user.join();
    vexplat::closeDisplay();
    EXPECT_NE(screen.find("Error starting file transfer"), std::string::npos);
    EXPECT_NE(screen.find("Error Code 2"), std::string::npos);
    const auto boxes = vexplat::takeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Vexlink");
    close(master);
    close(slave);
}

}  // namespace
