// Running vexterm for the tests: in a tmux pane (the text-terminal display),
// and the far ends the tests play: pseudo-terminals of their own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "run_command.h"

namespace vexterm_test {

namespace fs = std::filesystem;

using testsupport::runCommand;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

// `command` run by sh; with `input`, its stdin is a pipe whose writing end goes to *input.
inline pid_t spawnShell(const std::string& command, int* input = nullptr) {
    int ends[2] = {-1, -1};
    if (input != nullptr && pipe2(ends, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        if (input != nullptr) dup2(ends[0], STDIN_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (input != nullptr) {
        close(ends[0]);
        *input = ends[1];
    }
    return child;
}

constexpr int DID_NOT_EXIT = -1000;

// The child's exit status: minus the signal's number when a signal ended it,
// DID_NOT_EXIT when it was still running after `limit` and had to be killed.
inline int waitExit(pid_t child, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (done < 0) return DID_NOT_EXIT;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return DID_NOT_EXIT;
}

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One vexterm in one tmux pane. The shell around it records the terminal's
// modes before and after, vexterm's stderr and its exit status.
class TmuxRun {
public:
    TmuxRun() {
        // A server of its own per run: a killed server may still hold its
        // socket while the next run of the same test starts.
        static int runs = 0;
        const std::string run = std::to_string(getpid()) + "-" + std::to_string(++runs);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        state_ = fs::temp_directory_path() /
                 ("vexterm-" + run + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(state_);
        fs::create_directories(state_);
        socket_ = (fs::temp_directory_path() / ("vexterm-test-" + run)).string();
    }
    ~TmuxRun() {
        tmux("kill-server");
        // The server leaves its socket behind; the pane's shell may still be
        // writing its last file.
        std::error_code ignored;
        fs::remove(socket_, ignored);
        fs::remove_all(state_, ignored);
    }

    static bool available() { return !runCommand("command -v tmux").empty(); }

    // `arguments` are vexterm's, already quoted for sh; `environment` goes before it.
    void start(const std::string& arguments, const std::string& environment = "", int columns = 80,
               int rows = 25) {
        const std::string script = "stty -g > " + path("before") + "; " + environment +
                                   " COLORTERM=truecolor " VEXTERM " " + arguments + " 2>" +
                                   path("errors") + "; echo $? > " + path("status") +
                                   "; stty -g > " + path("after") + "; sleep 60";
        tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
             " -s run " + quoted("sh -c " + quoted(script)));
    }

    std::string path(const char* name) const { return (state_ / name).string(); }
    const fs::path& state() const { return state_; }
    std::string tmux(const std::string& arguments) const {
        return runCommand("tmux -S " + socket_ + " -f /dev/null " + arguments + " 2>&1");
    }
    void keys(const std::string& keys) const { tmux("send-keys -t run " + keys); }
    void type(const std::string& text) const { tmux("send-keys -t run -l " + quoted(text)); }
    // Bytes as the pane's terminal would send them (mouse reports, say).
    void raw(const std::string& bytes) const {
        std::string hex;
        for (unsigned char c : bytes) {
            char two[4];
            std::snprintf(two, sizeof two, " %02x", c);
            hex += two;
        }
        tmux("send-keys -t run -H" + hex);
    }
    std::string pane(bool colours = false) const {
        return tmux(std::string("capture-pane -p -t run") + (colours ? " -e" : ""));
    }
    std::string line(int row) const {
        std::istringstream lines(pane());
        std::string text;
        for (int i = 0; i <= row; ++i) std::getline(lines, text);
        return text;
    }
    std::string lastLine() const {
        std::istringstream lines(pane());
        std::string text, last;
        while (std::getline(lines, text))
            if (!text.empty()) last = text;
        return last;
    }
    bool shows(const std::string& text) const { return pane().find(text) != std::string::npos; }
    bool waitShows(const std::string& text, int ms = 30000) const {
        return waitFor([&] { return shows(text); }, ms);
    }
    // The shell writes "after" only once vexterm has ended.
    bool ended() const {
        const std::string after = readFile(state_ / "after");
        return !after.empty() && after.back() == '\n';
    }
    std::string status() const { return readFile(state_ / "status"); }
    // vexterm's pid: the only child of the pane's shell (0 when there is none).
    pid_t program() const {
        const std::string shell = tmux("display-message -p -t run '#{pane_pid}'");
        const std::string pid = std::to_string(std::atoi(shell.c_str()));
        return std::atoi(readFile("/proc/" + pid + "/task/" + pid + "/children").c_str());
    }
    std::string errors() const { return readFile(state_ / "errors"); }
    bool terminalGivenBack() const {
        return readFile(state_ / "before") == readFile(state_ / "after") &&
               tmux("display-message -p -t run '#{alternate_on} #{cursor_flag}'") == "0 1\n";
    }

private:
    fs::path state_;
    std::string socket_;
};

// A pseudo-terminal the test holds the master of; vexterm opens the slave as
// its device, so the test is the far end of the line.
class FarEnd {
public:
    FarEnd();
    ~FarEnd();
    const std::string& device() const { return device_; }
    void send(const std::string& bytes) const;
    // What vexterm sent, waiting until `expected` is among it (or time is up).
    std::string receiveUntil(const std::string& expected, int ms = 30000);
    std::string received() const { return received_; }
    // The line's modes as vexterm set them (a pty's master reads its slave's).
    termios modes() const;
    // The line's rate read with termios2 on the tty side (any rate, not just a Bnnn).
    unsigned rate() const;
    // Until vexterm has the line open (the master stops reporting a hang-up)
    // and has set it raw.
    bool waitOpened(int ms = 30000) const;
    void hangUp();

private:
    int master_ = -1;
    std::string device_;
    std::string received_;
};

}  // namespace vexterm_test
