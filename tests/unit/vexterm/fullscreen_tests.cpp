// Full-screen programs in the embedded shell, against the same programs in
// a plain tmux pane of the same size: vexterm's terminfo entry must let
// them draw the same screen (the status line and the scroll bar aside).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

#include "vexterm_support.h"

namespace {

using namespace vexterm_test;

constexpr int COLUMNS = 79;  // vexterm's 80 less the scroll bar
constexpr int ROWS = 24;     // 25 less the status line

std::vector<std::string> rowsOf(const std::string& pane, int columns, int rows) {
    std::vector<std::string> out;
    std::istringstream lines(pane);
    std::string line;
    for (int i = 0; i < rows; ++i) {
        if (!std::getline(lines, line)) line.clear();
        // Cut to the first `columns` characters (UTF-8), then drop trailing blanks.
        std::size_t at = 0;
        for (int c = 0; c < columns && at < line.size(); ++c) {
            ++at;
            while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
        }
        line.resize(at);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::string shown(const std::vector<std::string>& rows) {
    std::string out;
    for (const auto& row : rows) out += "|" + row + "\n";
    return out;
}

class FullScreenPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TmuxRun::available()) GTEST_SKIP() << "tmux is not installed";
        for (const char* program : {"top", "less", "nano", "dialog"})
            if (runCommand(std::string("command -v ") + program).empty())
                GTEST_SKIP() << program << " is not installed";
        file_ = run_.state() / "text";
        std::string text;
        for (int i = 1; i <= 120; ++i) {
            text += "line " + std::to_string(i);
            // Every tenth line fills the width exactly, every seventh runs past it.
            if (i % 10 == 0) text += std::string(COLUMNS - text.size() + text.rfind('\n') + 1, '=');
            if (i % 7 == 0) text += " and on" + std::string(90, '.');
            text += "\n";
        }
        std::ofstream(file_) << text;
        // vexterm's embedded shell on one side, a plain shell on the other.
        run_.start("", "SHELL=/bin/sh PS1='$ ' LANG=C.UTF-8 LC_ALL=");
        run_.tmux("new-session -d -x " + std::to_string(COLUMNS) + " -y " + std::to_string(ROWS) +
                  " -s ref " + quoted("env PS1='$ ' LANG=C.UTF-8 LC_ALL= /bin/sh"));
        ASSERT_TRUE(run_.waitShows("$ ")) << run_.pane() << run_.errors();
        ASSERT_TRUE(waitFor([&] { return reference().front() == "$"; })) << shown(reference());
    }
    void TearDown() override { run_.keys("C-a q"); }

    std::vector<std::string> ours() const { return rowsOf(run_.pane(), COLUMNS, ROWS); }
    std::vector<std::string> reference() const {
        return rowsOf(run_.tmux("capture-pane -p -t ref"), COLUMNS, ROWS);
    }
    // The same keys to both sides.
    void type(const std::string& text) const {
        run_.type(text);
        run_.tmux("send-keys -t ref -l " + quoted(text));
    }
    void keys(const std::string& keys) const {
        run_.keys(keys);
        run_.tmux("send-keys -t ref " + keys);
    }
    // A program started on both sides; keys typed before it has set up the
    // terminal may be discarded, so nothing is typed until `landmark` shows.
    void launch(const std::string& command, const std::string& step, const std::string& landmark,
                const std::regex* mask = nullptr) {
        type(command);
        keys("Enter");
        expectSameScreens(step, mask, landmark);
    }
    // Keys that end the program: the next command waits for the shell's
    // prompt on both sides (what is typed before the program has put the
    // terminal back may be discarded with it).
    void quitWith(const std::string& keys) {
        this->keys(keys);
        auto prompted = [](const std::vector<std::string>& rows) {
            return std::find(rows.begin(), rows.end(), "$") != rows.end();
        };
        EXPECT_TRUE(waitFor([&] { return prompted(ours()) && prompted(reference()); }))
            << "vexterm:\n"
            << shown(ours()) << "directly:\n"
            << shown(reference());
    }
    // Both sides the same once each has settled (a figure that changes,
    // such as a time, is made alike by `mask`). With `landmark`, only screens
    // that both show it count ("|text\n" for a whole row): before a program
    // has drawn, the two screens are alike too.
    void expectSameScreens(const std::string& step, const std::regex* mask = nullptr,
                           const std::string& landmark = {}) {
        auto masked = [&](std::vector<std::string> rows) {
            if (mask)
                for (auto& row : rows) row = std::regex_replace(row, *mask, "#");
            return rows;
        };
        auto drawn = [&](const std::vector<std::string>& rows) {
            return landmark.empty() || shown(rows).find(landmark) != std::string::npos;
        };
        const bool same = waitFor(
            [&] {
                const auto mine = ours(), theirs = reference();
                return drawn(mine) && drawn(theirs) && masked(mine) == masked(theirs);
            },
            8000);
        EXPECT_TRUE(same) << step << "\nvexterm:\n"
                          << shown(ours()) << "directly:\n"
                          << shown(reference());
    }

    TmuxRun run_;
    fs::path file_;
};

TEST_F(FullScreenPrograms, LessPagesLikeADirectTerminal) {
    launch("clear; less -d -S " + file_.string(), "less, the first page", "|line 2\n");
    keys("Space");
    expectSameScreens("less, one page on");
    keys("j j j");
    expectSameScreens("less, three lines on");
    keys("k");
    expectSameScreens("less, one line back");
    quitWith("q");
    launch("clear; less -d " + file_.string(), "less folding long lines, the first page",
           "|line 2\n");
    keys("Space");
    expectSameScreens("less folding long lines, one page on");
    keys("q");
}

TEST_F(FullScreenPrograms, NanoEditsLikeADirectTerminal) {
    launch("clear; nano -I " + file_.string(), "nano, the file", "|line 2\n");
    type("typed in the middle ");
    keys("Down Down End");
    type(" and at the end of a long line");
    expectSameScreens("nano, after typing");
    keys("C-v");
    expectSameScreens("nano, a page on");
    keys("C-x");
    keys("n");
}

// Without colours dialog draws no shadow, so neither side has one.
TEST_F(FullScreenPrograms, DialogBoxesLikeADirectTerminal) {
    launch(
        "clear; dialog --no-shadow --title Question --yesno 'Do both screens look the same?' 8 40",
        "dialog, a yes/no box", "< Yes >");
    keys("Tab");
    expectSameScreens("dialog, No chosen");
    quitWith("Enter");
    launch(
        "clear; dialog --no-shadow --menu Pick 14 40 6 1 one 2 two 3 three 4 four 5 five 6 six 7 "
        "seven",
        "dialog, a menu", "1  one");
    keys("Down Down Down Down Down Down");
    expectSameScreens("dialog, the menu scrolled");
    keys("Escape");
}

TEST_F(FullScreenPrograms, TopLikeADirectTerminal) {
    // A process whose command line is wider than the screen: top cuts its row at the edge.
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        // A group of its own, so that its sleep goes with it; nothing of the test's held open.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        const std::string wide(120, 'w');
        execl("/bin/sh", "sh", "-c", "sleep 600", wide.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(sleeper, 0);
    // Figures differ between the two (right-aligned, so with the blanks
    // before them); the rest of each row must not.
    const std::regex figures(" *[0-9][0-9.:,]*[a-zA-Z]?");
    // Both told vexterm's entry: with automatic margins and no delayed wrap,
    // top leaves every row's last column alone, which a terminal that has the
    // delayed wrap would not make it do.
    const fs::path terminfo = fs::path(VEXTERM).parent_path().parent_path() / "share" / "terminfo";
    launch("clear; TERM=vexterm-vt100 TERMINFO_DIRS=" + terminfo.string() +
               ": top -c -d 60 -p $$," + std::to_string(sleeper),
           "top", "COMMAND", &figures);
    keys("q");
    kill(-sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

}  // namespace
