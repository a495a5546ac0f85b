// Scripting: the --send/--expect steps (their escapes, the search of the
// received stream) and --raw, with vexterm on real pseudo-terminals whose far
// end the test plays.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "options.h"
#include "script.h"
#include "vexterm_support.h"

namespace {

using namespace vexterm_test;
using vexterm::Script;
using vexterm::Step;

TEST(VextermScript, EscapesAsTerminalUsersWriteThem) {
    const struct {
        const char* text;
        std::string bytes;  // empty: refused
    } cases[] = {
        {"AT\\r", "AT\r"},
        {"a\\nb\\tc", "a\nb\tc"},
        {"\\e[0m\\a\\b\\f\\v", "\x1b[0m\a\b\f\v"},
        {"\\x41\\x0d\\x0A\\x7", "A\r\n\x07"},
        {"\\x414", "A4"},  // two hex digits at most
        {"nul\\0here", std::string("nul\0here", 8)},
        {"back\\\\slash", "back\\slash"},
        {"\\xff\\x80", "\xff\x80"},
        {"trailing\\", ""},
        {"\\q", ""},
        {"\\xg", ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto bytes = vexterm::decodeEscapes(c.text, error);
        if (c.bytes.empty()) {
            EXPECT_FALSE(bytes) << c.text;
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        } else {
            ASSERT_TRUE(bytes) << c.text << ": " << error;
            EXPECT_EQ(*bytes, c.bytes) << c.text;
        }
    }
    // On the command line: in order, and a bad escape is a usage error.
    const auto parsed = vexterm::parseCommandLine(
        {"--send", "AT\\r", "--expect", "OK", "--send", "x", "--timeout", "250", "loop"});
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.options.steps.size(), 3u);
    EXPECT_EQ(parsed.options.steps[0].text, "AT\r");
    EXPECT_EQ(parsed.options.steps[1].kind, Step::Kind::Expect);
    EXPECT_EQ(parsed.options.timeoutMs, 250u);
    EXPECT_NE(vexterm::parseCommandLine({"--expect", "\\z"}).error, "");
    EXPECT_NE(vexterm::parseCommandLine({"--expect", ""}).error, "");
    EXPECT_NE(vexterm::parseCommandLine({"--raw", "--display", "terminal"}).error, "");
    EXPECT_EQ(vexterm::parseCommandLine({"--raw"}).options.display,
              vexterm::DisplayChoice::Headless);
}

// The received stream in the reads it came in; which expects are met after each.
TEST(VextermScript, ExpectedTextIsFoundAcrossReadsInOrder) {
    const struct {
        std::vector<std::string> expects;
        std::vector<std::string> reads;
        std::vector<int> metAfter;  // expects met once each read is in
    } cases[] = {
        {{"OK"}, {"O", "K"}, {0, 1}},
        {{"aab"}, {"a", "a", "a", "b"}, {0, 0, 0, 1}},
        {{"OK", "READY"}, {"xxOKyyREA", "DYzz"}, {1, 2}},
        // What came before the first text's end does not count for the next.
        {{"READY", "OK"}, {"OK READY"}, {1}},
        {{"OK", "OK"}, {"OKOK"}, {2}},
        {{"\r\n$ "}, {"login\r", "\n$", " "}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<Step> steps;
        for (const std::string& text : c.expects) steps.push_back({Step::Kind::Expect, text});
        Script script(steps);
        int met = 0;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            script.received(c.reads[i]);
            while (script.met()) ++met;
            EXPECT_EQ(met, c.metAfter[i]) << c.expects[0] << " after read " << i;
        }
    }
}

// vexterm as a child with its stdin, stdout and stderr where the test wants them.
struct Child {
    pid_t pid = -1;
    fs::path out, err;

    Child(const std::vector<std::string>& arguments, int input = -1) {
        static int runs = 0;
        const std::string base =
            (fs::temp_directory_path() /
             ("vexterm-script-" + std::to_string(getpid()) + "-" + std::to_string(++runs)))
                .string();
        out = base + ".out";
        err = base + ".err";
        pid = fork();
        if (pid == 0) {
            const int in = input >= 0 ? input : open("/dev/null", O_RDONLY);
            dup2(in, STDIN_FILENO);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(VEXTERM)};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VEXTERM, argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove(out, ignored);
        fs::remove(err, ignored);
    }
    // The exit status, or -1 when it has not ended within `ms`.
    int exitStatus(int ms = 30000) {
        int status = 0;
        if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms)) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST(VextermScript, SendsAndExpectsInTurnOnAPty) {
    FarEnd far;
    const fs::path screen =
        fs::temp_directory_path() / ("vexterm-steps-" + std::to_string(getpid()));
    Child vexterm({"--headless", "--dump-text", screen.string(), "--send", "AT\\r", "--expect",
                   "OK\\r\\n", "--send", "ATI\\r", "--expect", "v1.2", far.device()});
    ASSERT_TRUE(far.waitOpened());
    EXPECT_EQ(far.receiveUntil("AT\r"), "AT\r");
    // The answer in two reads; the next send waits for all of it.
    far.send("O");
    EXPECT_EQ(far.receiveUntil("ATI", 300), "AT\r");
    far.send("K\r\n");
    EXPECT_EQ(far.receiveUntil("ATI\r"), "AT\rATI\r");
    far.send("vexdev v1");
    far.send(".2\r\n");
    EXPECT_EQ(vexterm.exitStatus(), 0) << readFile(vexterm.err);
    EXPECT_EQ(far.received(), "AT\rATI\r");
    // Not raw: what came is on the screen as ever.
    EXPECT_NE(readFile(screen).find("vexdev v1.2"), std::string::npos) << readFile(screen);
    fs::remove(screen);
}

// A far end that never gives the text: the run ends in --timeout with 3, one
// that hangs up first with 4; stderr names the text.
TEST(VextermScript, TextThatNeverComesEndsTheRunWithItsStatus) {
    for (const bool hangUp : {false, true}) {
        FarEnd far;
        const auto start = std::chrono::steady_clock::now();
        Child vexterm({"--headless", "--send", "AT\\r", "--expect", "OK", "--timeout",
                       hangUp ? "60000" : "500", far.device()});
        ASSERT_TRUE(far.waitOpened());
        far.receiveUntil("AT\r");
        far.send("ERROR\r\n");
        if (hangUp) far.hangUp();
        EXPECT_EQ(vexterm.exitStatus(), hangUp ? 4 : 3) << readFile(vexterm.err);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!hangUp) {
            EXPECT_GE(took, std::chrono::milliseconds(500));
        }
        EXPECT_NE(readFile(vexterm.err).find("'OK'"), std::string::npos) << readFile(vexterm.err);
    }
}

// --raw: every byte value both ways unchanged, more than the transmit queue
// holds; at the end of stdin what was sent reaches the far end, then status 0.
TEST(VextermScript, RawPassesEveryByteBothWaysAndEndsWithItsInput) {
    std::string input, output;
    for (int i = 0; i < 1024; ++i)
        for (int b = 0; b < 256; ++b) input += static_cast<char>((b + i) & 0xFF);
    for (int b = 0; b < 256 * 16; ++b) output += static_cast<char>(255 - (b & 0xFF));
    input += "END-OF-INPUT";
    output += "END-OF-OUTPUT";

    FarEnd far;
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Child vexterm({"--raw", far.device()}, pipeFds[0]);
    close(pipeFds[0]);
    ASSERT_TRUE(far.waitOpened());
    far.send(output);
    ASSERT_TRUE(waitFor([&] { return readFile(vexterm.out).size() >= output.size(); }))
        << readFile(vexterm.out).size();
    EXPECT_TRUE(readFile(vexterm.out) == output);
    std::thread writer([&] {
        for (std::size_t done = 0; done < input.size();) {
            const ssize_t n = write(pipeFds[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(pipeFds[1]);
    });
    const std::string received = far.receiveUntil("END-OF-INPUT", 60000);
    writer.join();
    EXPECT_EQ(received.size(), input.size());
    EXPECT_TRUE(received == input);
    EXPECT_EQ(vexterm.exitStatus(), 0) << readFile(vexterm.err);
    EXPECT_EQ(readFile(vexterm.err), "");
}

// The far end reads only once vexterm has ended: what the line holds for it
// then is still delivered, not taken back as vexterm closes the line.
TEST(VextermScript, RawInputTheFarEndReadsAfterTheEndStillArrives) {
    std::string input;
    for (int b = 0; b < 8000; ++b) input += static_cast<char>(b * 7);
    input += "END-OF-INPUT";
    FarEnd far;
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Child vexterm({"--raw", far.device()}, pipeFds[0]);
    close(pipeFds[0]);
    ASSERT_TRUE(far.waitOpened());
    ASSERT_EQ(write(pipeFds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(pipeFds[1]);
    EXPECT_EQ(vexterm.exitStatus(), 0) << readFile(vexterm.err);
    EXPECT_TRUE(far.receiveUntil("END-OF-INPUT") == input) << far.received().size();
}

// The far end holds the line with XOFF for good: at the end of its input
// vexterm waits a bounded time for the line to take the rest, then says
// what was not sent and fails (the close would drop it).
TEST(VextermScript, RawInputTheLineNeverTakesFailsTheRun) {
    FarEnd far;
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Child vexterm({"--raw", "--flow", "xonxoff", "--baud", "3000000", far.device()}, pipeFds[0]);
    close(pipeFds[0]);
    ASSERT_TRUE(far.waitOpened());
    ASSERT_TRUE(waitFor([&] { return (far.modes().c_iflag & IXON) != 0; }));
    far.send("\x13");
    const std::string input(1000, 'x');
    ASSERT_EQ(write(pipeFds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(pipeFds[1]);
    EXPECT_EQ(vexterm.exitStatus(), 1) << readFile(vexterm.err);
    EXPECT_NE(readFile(vexterm.err).find("1000 bytes were not sent"), std::string::npos)
        << readFile(vexterm.err);
}

// A device path's settings are back as vexterm found them once it has ended.
TEST(VextermScript, TheLineIsLeftWithTheSettingsItHadBefore) {
    FarEnd far;
    const auto readModes = [&] {
        termios modes{};
        const int tty = open(far.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_EQ(tcgetattr(tty, &modes), 0);
        close(tty);
        return modes;
    };
    termios found = readModes();
    cfsetspeed(&found, B4800);
    found.c_cflag |= CSTOPB | CRTSCTS;
    found.c_iflag |= IXON | ICRNL;
    found.c_oflag |= OPOST | ONLCR;
    found.c_lflag |= ICANON | ECHO | ISIG;
    found.c_cc[VMIN] = 3;
    {
        const int tty = open(far.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_EQ(tcsetattr(tty, TCSANOW, &found), 0);
        close(tty);
    }
    found = readModes();
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Child vexterm({"--raw", "--baud", "250000", far.device()}, pipeFds[0]);
    close(pipeFds[0]);
    ASSERT_TRUE(far.waitOpened());
    // Meanwhile only the port holds the device (a USB adapter unplugged gets
    // its name back only once every descriptor of it has closed).
    std::size_t held = 0;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(vexterm.pid) + "/fd")) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) == far.device()) ++held;
    }
    EXPECT_EQ(held, 1u);
    ASSERT_EQ(write(pipeFds[1], "hi", 2), 2);
    close(pipeFds[1]);
    EXPECT_EQ(far.receiveUntil("hi"), "hi");
    EXPECT_EQ(vexterm.exitStatus(), 0) << readFile(vexterm.err);
    const termios left = readModes();
    EXPECT_EQ(far.rate(), 4800u);
    EXPECT_EQ(left.c_cflag, found.c_cflag);
    EXPECT_EQ(left.c_iflag, found.c_iflag);
    EXPECT_EQ(left.c_oflag, found.c_oflag);
    EXPECT_EQ(left.c_lflag, found.c_lflag);
    EXPECT_EQ(left.c_cc[VMIN], 3);
}

}  // namespace
