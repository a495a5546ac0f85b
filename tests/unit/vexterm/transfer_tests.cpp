// File transfers from vexterm's menu, in a tmux pane: each protocol against
// lrzsz on the far end of vexterm's own pty, files compared byte for byte;
// and a transfer that no one answers, aborted from the menu.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../engine/bplus_host.h"
#include "vexterm_support.h"

extern char** environ;

namespace {

using namespace vexterm_test;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// `command` run in `directory` on a pty of its own, relayed by socat to
// `device`: lrzsz purges its input right after some answers, which a line
// with no hop in between loses bytes to.
class Peer {
public:
    Peer(const std::string& command, const fs::path& directory, const std::string& device) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string line = "FILE:" + device + ",raw,echo=0";
        const std::string peer = "EXEC:" + command + ",pty,raw,echo=0";
        const char* argv[] = {"socat", line.c_str(), peer.c_str(), nullptr};
        if (posix_spawnp(&pid_, "socat", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Peer() {
        if (running()) kill(pid_, SIGKILL);
        if (running()) waitpid(pid_, nullptr, 0);
    }
    // Reaps the peer once it has exited.
    bool ended() {
        if (running() && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        return !running();
    }
    bool waitEnded(int ms = 90000) {
        return waitFor([&] { return ended(); }, ms);
    }
    // The relay, to stop and go on (signals).
    pid_t pid() const { return pid_; }

private:
    bool running() const { return pid_ > 0 && !reaped_; }
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class VextermTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TmuxRun::available()) GTEST_SKIP() << "tmux is not installed";
        link_ = run_.path("line");
        near_ = run_.state() / "near";
        far_ = run_.state() / "far";
        fs::create_directories(near_);
        fs::create_directories(far_);
    }

    void startOnOwnPty() {
        run_.start("pty:" + link_, "", 160, 25);
        ASSERT_TRUE(run_.waitShows("far end")) << run_.errors();
        ASSERT_TRUE(fs::exists(link_));
    }

    // The command key, a menu letter, and an answer typed over the prompt's default.
    void answer(const std::string& menuKey, const std::string& text) {
        run_.keys("C-a " + menuKey);
        ASSERT_TRUE(run_.waitShows("(Enter to apply")) << run_.lastLine();
        run_.keys("C-u");
        run_.type(text);
        run_.keys("Enter");
    }

    void chooseProtocol(const std::string& key, const std::string& name) {
        run_.keys("C-a p");
        ASSERT_TRUE(run_.waitShows("Protocol:")) << run_.lastLine();
        run_.keys(key);
        ASSERT_TRUE(run_.waitShows("protocol " + name)) << run_.lastLine();
    }

    TmuxRun run_;
    std::string link_;
    fs::path near_;
    fs::path far_;
};

// Named with the other interop tests against lrzsz, which the sanitizer run leaves out.
using VextermLrzszPeer = VextermTransfers;

TEST_F(VextermLrzszPeer, EachProtocolSendsAndReceivesFilesUnchanged) {
    if (runCommand("command -v sz rz socat").empty())
        GTEST_SKIP() << "lrzsz or socat is not installed";
    struct Case {
        const char* key;
        const char* name;
        const char* farReceives;
        const char* farSends;
        bool batch;
        std::size_t size;
    };
    // clang-format off
    const Case cases[] = {
        {"z", "ZModem",    "rz -q",                  "sz -q down.bin",             true,  300'001},
        {"y", "YModem",    "rz --ymodem -q",         "sz --ymodem -q down.bin",    true,  70'001},
        {"x", "XModem",    "rz --xmodem -q up.bin",  "sz --xmodem -q down.bin",    false, 65'001},
        {"1", "XModem-1K", "rz --xmodem -q up.bin",  "sz --xmodem -k -q down.bin", false, 97'001},
    };
    // clang-format on
    startOnOwnPty();
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string up = randomBytes(c.size, seed++),
                          down = randomBytes(c.size / 2 + 1024, seed++);
        fs::remove(far_ / "up.bin");
        fs::remove(near_ / "down.bin");
        writeFile(near_ / "up.bin", up);
        writeFile(far_ / "down.bin",
                  down.substr(0, c.batch ? down.size() : down.size() / 1024 * 1024));
        chooseProtocol(c.key, c.name);

        Peer receiver(c.farReceives, far_, link_);
        answer("f", (near_ / "up.bin").string());
        // The sender learns that the file arrived from the receiver's last answer,
        // which rx can flush away as it exits right after writing it: then the
        // file is the judge, and the menu ends the send that waits for the answer.
        const std::string sent = std::string(c.name) + " send done: 1 file (up.bin)";
        bool done = false;
        std::chrono::steady_clock::time_point receiverEnded;
        const bool settled = waitFor(
            [&] {
                if (run_.shows(sent)) return done = true;
                if (receiverEnded == std::chrono::steady_clock::time_point{} && receiver.ended())
                    receiverEnded = std::chrono::steady_clock::now();
                return !c.batch && receiverEnded != std::chrono::steady_clock::time_point{} &&
                       std::chrono::steady_clock::now() - receiverEnded > std::chrono::seconds(5);
            },
            120000);
        EXPECT_TRUE(settled) << run_.lastLine();
        EXPECT_TRUE(receiver.waitEnded());
        std::string arrived = readFile(far_ / "up.bin");
        if (!c.batch) {
            // XModem cannot carry the length: the receiver keeps the padding of the last block.
            EXPECT_EQ(arrived.find_first_not_of('\x1A', std::min(up.size(), arrived.size())),
                      std::string::npos);
            arrived.resize(std::min(arrived.size(), up.size()));
        }
        EXPECT_TRUE(arrived == up) << "the far end's copy differs";
        if (!done && !c.batch && arrived == up) {
            // Aborted, unless the answer came after all ("no transfer is running").
            run_.keys("C-a a");
            EXPECT_TRUE(waitFor([&] {
                return run_.shows(std::string(c.name) + " send aborted") || run_.shows(sent) ||
                       run_.shows("no transfer is running");
            })) << run_.lastLine();
        } else {
            EXPECT_TRUE(done) << run_.lastLine();
        }

        Peer sender(c.farSends, far_, link_);
        answer("g", c.batch ? near_.string() : (near_ / "down.bin").string());
        EXPECT_TRUE(
            run_.waitShows(std::string(c.name) + " receive done: 1 file (down.bin)", 120000))
            << run_.lastLine();
        EXPECT_TRUE(sender.waitEnded());
        EXPECT_TRUE(readFile(near_ / "down.bin") == readFile(far_ / "down.bin"))
            << "the received copy differs";
    }
    run_.keys("C-a q");
    EXPECT_TRUE(waitFor([&] { return run_.ended(); }));
}

// A B+ host on the far end starts each transfer and names the file: vexterm's send and receive
// from the menu wait for its ENQ.
TEST_F(VextermTransfers, ABPlusHostStartsEachTransferAndNamesTheFile) {
    namespace bphost = vexengine::testing::bphost;
    startOnOwnPty();
    const int line = open(link_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    termios modes{};
    tcgetattr(line, &modes);
    cfmakeraw(&modes);
    tcsetattr(line, TCSANOW, &modes);
    const std::string up = randomBytes(50'001, 21), down = randomBytes(40'001, 22);
    writeFile(near_ / "up.bin", up);
    chooseProtocol("b", "B+");
    bphost::Config config;
    config.answer_ms = 1000;  // the host's ENQ again each second until the engine answers
    config.enquiries = 30;

    // The upload waits before the host asks: an ENQ alone would start a receive.
    answer("f", (near_ / "up.bin").string());
    ASSERT_TRUE(run_.waitShows("B+: sending up.bin")) << run_.lastLine();
    std::optional<bphost::Bytes> uploaded;
    std::thread host([&] {
        bphost::Host peer(line, config);
        if (peer.start()) uploaded = peer.upload("UP.BIN");
    });
    EXPECT_TRUE(run_.waitShows("B+ send done: 1 file (up.bin)", 30000)) << run_.lastLine();
    host.join();
    ASSERT_TRUE(uploaded);
    EXPECT_TRUE(std::string(uploaded->begin(), uploaded->end()) == up) << "the host's copy differs";

    answer("g", near_.string());
    ASSERT_TRUE(run_.waitShows("B+: waiting for the sender")) << run_.lastLine();
    bool sent = false;
    host = std::thread([&] {
        bphost::Host peer(line, config);
        if (peer.start()) sent = peer.download("DOWN.BIN", bphost::Bytes(down.begin(), down.end()));
    });
    EXPECT_TRUE(run_.waitShows("B+ receive done: 1 file (DOWN.BIN)", 30000)) << run_.lastLine();
    host.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(readFile(near_ / "DOWN.BIN") == down) << "the received copy differs";
    close(line);
    run_.keys("C-a q");
    EXPECT_TRUE(waitFor([&] { return run_.ended(); }));
}

// With B+ chosen the host's ENQ alone starts the receive, into the download directory.
TEST_F(VextermTransfers, TheBPlusHostsEnquiryStartsAReceive) {
    namespace bphost = vexengine::testing::bphost;
    run_.start("--protocol bplus --download-dir " + near_.string() + " pty:" + link_, "", 160, 25);
    ASSERT_TRUE(run_.waitShows("far end")) << run_.errors();
    const int line = open(link_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    termios modes{};
    tcgetattr(line, &modes);
    cfmakeraw(&modes);
    tcsetattr(line, TCSANOW, &modes);
    const std::string down = randomBytes(30'001, 23);
    bphost::Config config;
    config.answer_ms = 1000;
    config.enquiries = 30;
    bphost::Host host(line, config);
    ASSERT_TRUE(host.start());
    EXPECT_TRUE(host.download("AUTO.BIN", bphost::Bytes(down.begin(), down.end())));
    EXPECT_TRUE(run_.waitShows("B+ receive done: 1 file (AUTO.BIN)", 30000)) << run_.lastLine();
    EXPECT_TRUE(readFile(near_ / "AUTO.BIN") == down) << "the received copy differs";
    close(line);
    run_.keys("C-a q");
    EXPECT_TRUE(waitFor([&] { return run_.ended(); }));
}

// A ZModem receive aborted half-way says where the part it kept is and how
// to go on; done that way, the file comes whole.
TEST_F(VextermLrzszPeer, AnAbortedReceiveSaysWhatItKeptAndResumes) {
    if (runCommand("command -v sz socat").empty())
        GTEST_SKIP() << "lrzsz or socat is not installed";
    const std::string file = randomBytes(24 << 20, 5);
    writeFile(far_ / "big.bin", file);
    // Wide enough for the whole message.
    run_.start("pty:" + link_, "", 400, 25);
    ASSERT_TRUE(run_.waitShows("far end")) << run_.errors();
    answer("g", near_.string());
    ASSERT_TRUE(run_.waitShows("waiting for the sender")) << run_.lastLine();
    const fs::path partial = near_ / ".vexpart.big.bin";
    auto sender = std::make_unique<Peer>("sz -q big.bin", far_, link_);
    // The sender stops half-way (its relay stopped), and the menu aborts:
    // it goes on in short runs until some of the file has come.
    ASSERT_TRUE(run_.waitShows("ZModem receive big.bin [", 20000)) << run_.lastLine();
    kill(sender->pid(), SIGSTOP);
    for (int run = 0; run < 200 && !run_.waitShows(" KiB of ", 100); ++run) {
        kill(sender->pid(), SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(sender->pid(), SIGSTOP);
    }
    run_.keys("C-a a");
    EXPECT_TRUE(run_.waitShows("ZModem receive aborted; ", 30000)) << run_.lastLine();
    EXPECT_TRUE(run_.waitShows(" kept in " + partial.string() +
                               ": receive again (Ctrl-A g, same directory) and have the sender "
                               "send big.bin again to resume it"))
        << run_.lastLine();
    sender.reset();
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, file.size());
    EXPECT_FALSE(fs::exists(near_ / "big.bin"));

    // As it says: the same directory, the sender asking to resume.
    // What the aborted receiver sent to the stopped relay still waits on the
    // line: it must not reach the next sender. (The far end that went shows
    // as a lost carrier on the status line.)
    const int stale = open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(stale, 0);
    for (int i = 0; i < 10; ++i) {
        char buffer[4096];
        while (read(stale, buffer, sizeof buffer) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(stale);
    answer("g", near_.string());
    ASSERT_TRUE(run_.waitShows("Waiting For Next File")) << run_.lastLine();
    sender = std::make_unique<Peer>("sz -q -r big.bin", far_, link_);
    EXPECT_TRUE(run_.waitShows("ZModem receive done: 1 file (big.bin)", 60000)) << run_.lastLine();
    EXPECT_TRUE(sender->waitEnded());
    EXPECT_TRUE(readFile(near_ / "big.bin") == file) << "the resumed file differs";
    EXPECT_FALSE(fs::exists(partial));
    run_.keys("C-a q");
    EXPECT_TRUE(waitFor([&] { return run_.ended(); }));
}

// No one answers the sender: what is typed meanwhile stays back, the menu
// aborts the transfer, and afterwards typing reaches the line again.
TEST_F(VextermTransfers, AnUnansweredSendIsAbortedAndTypingWaitsForTheEnd) {
    startOnOwnPty();
    const int line = open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    termios modes{};
    tcgetattr(line, &modes);
    cfmakeraw(&modes);
    tcsetattr(line, TCSANOW, &modes);
    auto received = [&, bytes = std::string()]() mutable {
        char buffer[4096];
        for (ssize_t n; (n = read(line, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        return bytes;
    };

    writeFile(near_ / "big.bin", randomBytes(1 << 20, 9));
    chooseProtocol("x", "XModem");
    answer("f", (near_ / "big.bin").string());
    ASSERT_TRUE(run_.waitShows("XModem send big.bin [")) << run_.lastLine();
    run_.type("typed");
    EXPECT_TRUE(run_.waitShows("a transfer is running")) << run_.lastLine();
    run_.keys("C-a a");
    EXPECT_TRUE(run_.waitShows("XModem send aborted", 30000)) << run_.lastLine();
    run_.type("after");
    EXPECT_TRUE(waitFor([&] { return received().find("after") != std::string::npos; }, 8000));
    EXPECT_EQ(received().find("typed"), std::string::npos)
        << "typed during the transfer, it went out";
    close(line);
    run_.keys("C-a q");
    EXPECT_TRUE(waitFor([&] { return run_.ended(); }));
}

TEST_F(VextermTransfers, EveryProtocolCanBeChosenAndBadNamesAreSaidSo) {
    startOnOwnPty();
    run_.keys("C-a p");
    ASSERT_TRUE(run_.waitShows("Protocol:"));
    run_.keys("k");
    EXPECT_TRUE(run_.waitShows("protocol Kermit")) << run_.lastLine();
    run_.keys("C-a p");
    ASSERT_TRUE(run_.waitShows("Protocol:"));
    run_.keys("b");
    EXPECT_TRUE(run_.waitShows("protocol B+")) << run_.lastLine();
    answer("f", (near_ / "missing.bin").string());
    EXPECT_TRUE(run_.waitShows("cannot send")) << run_.lastLine();
    answer("g", (near_ / "no-such-dir").string());
    EXPECT_TRUE(run_.waitShows("cannot receive into")) << run_.lastLine();
    run_.keys("C-a q");
    EXPECT_TRUE(waitFor([&] { return run_.ended(); }));
}

}  // namespace
