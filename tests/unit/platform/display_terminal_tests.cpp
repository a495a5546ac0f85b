// The text-terminal display in a real terminal: the probe program runs in a
// tmux pane, and the pane is read back with its colours.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "run_command.h"

namespace {

namespace fs = std::filesystem;

using testsupport::runCommand;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class TerminalDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (runCommand("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        state_ = fs::temp_directory_path() /
                 ("vexlink-terminal-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(state_);
        fs::create_directories(state_);
        socket_ =
            (fs::temp_directory_path() / ("vexlink-test-" + std::to_string(getpid()))).string();
        // The shell around the probe records the terminal's modes before and
        // after it, and its exit status, then keeps the pane open.
        const std::string script = "stty -g > " + path("before") +
                                   "; COLORTERM=truecolor " TERMINAL_PROBE " " + state_.string() +
                                   " 2>" + path("errors") + "; echo \\$? > " + path("status") +
                                   "; stty -g > " + path("after") + "; sleep 60";
        tmux("new-session -d -x 80 -y 25 -s probe \"sh -c '" + script + "'\"");
        ASSERT_TRUE(waitFor([&] { return fs::exists(state_ / "ready"); }))
            << "the probe showed no frame: " << readFile(state_ / "errors");
    }
    void TearDown() override {
        if (!socket_.empty()) tmux("kill-server");  // leaves its socket behind
        std::error_code ignored;
        fs::remove(socket_, ignored);
        fs::remove_all(state_);
    }

    std::string path(const char* name) const { return (state_ / name).string(); }
    std::string tmux(const std::string& arguments) const {
        return runCommand("tmux -S " + socket_ + " -f /dev/null " + arguments + " 2>&1");
    }
    std::string pane(bool colours) const {
        return tmux(std::string("capture-pane -p -t probe") + (colours ? " -e" : ""));
    }
    std::string paneFormat(const std::string& format) const {
        std::string out = tmux("display-message -p -t probe '" + format + "'");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string line(int row) const {
        std::istringstream lines(pane(false));
        std::string text;
        for (int i = 0; i <= row; ++i) std::getline(lines, text);
        return text;
    }
    // The shell creates "after" before stty has written it.
    bool exited() const {
        const std::string after = readFile(state_ / "after");
        return !after.empty() && after.back() == '\n';
    }
    void expectTerminalGivenBack() const {
        EXPECT_EQ(readFile(state_ / "before"), readFile(state_ / "after"));
        EXPECT_EQ(paneFormat("#{alternate_on} #{cursor_flag}"), "0 1");
    }
    std::string logged() const { return readFile(state_ / "log"); }

    fs::path state_;
    std::string socket_;
};

TEST_F(TerminalDisplay, PaintingReachesThePaneAsColouredCharacters) {
    const std::string row0 = line(0), row1 = line(1), row2 = line(2);
    EXPECT_EQ(row0.rfind("Hello world", 0), 0u) << row0;
    // Box drawing as Unicode; ESC, BEL and DEL as their pictures; the bytes
    // after ESC stay text instead of colouring the pane.
    EXPECT_EQ(row1.rfind("╔═╗←•⌂←[31mX", 0), 0u) << row1;
    EXPECT_EQ(row2.rfind("│ ok │", 0), 0u) << row2;

    const std::string coloured = pane(true);
    EXPECT_NE(coloured.find("\x1b[38;2;255;0;0m\x1b[48;2;0;0;128mHello"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[38;2;255;255;0m\x1b[48;2;0;0;0m world"), std::string::npos);
    EXPECT_EQ(coloured.find("\x1b[31m"), std::string::npos) << "a painted ESC acted on the pane";

    // The one-cell scroll bar in the last column, and the caret as the cursor.
    EXPECT_NE(row0.find("↑"), std::string::npos);
    EXPECT_NE(line(24).find("↓"), std::string::npos);
    EXPECT_EQ(paneFormat("#{cursor_x} #{cursor_y} #{cursor_flag}"), "3 2 1");
}

TEST_F(TerminalDisplay, KeysArriveAsKeyMessagesAndResizesAsSizes) {
    EXPECT_NE(logged().find("size 79 25"), std::string::npos) << "the window fills the terminal";
    tmux("send-keys -t probe Left Up F1 F4 Delete a Escape Enter BSpace");
    // Each entry: the key-down, then the character TranslateMessage made.
    const std::string expected =
        "key 25\nkey 26\nkey 70\nkey 73\nkey 2e\nkey 41\nchar 61\nkey 1b\nchar 1b\nkey 0d\n"
        "char 0d\nkey 08\nchar 08\n";
    EXPECT_TRUE(waitFor([&] { return logged().find(expected) != std::string::npos; })) << logged();
    tmux("resize-window -t probe -x 100 -y 30");
    EXPECT_TRUE(waitFor([&] { return logged().find("size 99 30") != std::string::npos; }))
        << logged();
    EXPECT_TRUE(waitFor([&] { return line(29).find("↓") != std::string::npos; }));

    tmux("send-keys -t probe q");
    ASSERT_TRUE(waitFor([&] { return exited(); }));
    EXPECT_EQ(readFile(state_ / "status"), "0\n");
    expectTerminalGivenBack();
}

TEST_F(TerminalDisplay, TerminalIsGivenBackWhenASignalEndsTheProgram) {
    const int pid = std::stoi(readFile(state_ / "pid"));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return exited(); }));
    EXPECT_EQ(readFile(state_ / "status"), "143\n") << "the signal goes on to end the program";
    expectTerminalGivenBack();
    EXPECT_EQ(line(0).find("Hello"), std::string::npos) << "the alternate screen is left";
}

}  // namespace
