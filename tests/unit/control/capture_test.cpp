// Capture to file: the three modes byte for byte, reopening, names that
// cannot be opened, and files that cannot take what is written.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "emulation_fixture.h"
#include "vexplat/kernel.h"

namespace controltest {
namespace {

class CaptureTest : public EmulationTest {
protected:
    void SetUp() override {
        EmulationTest::SetUp();
        directory_ = std::filesystem::temp_directory_path() /
                     ("vexlink-capture-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override {
        EmulationTest::TearDown();
        std::filesystem::remove_all(directory_);
    }
    std::string Path(const char* name) const { return (directory_ / name).string(); }
    // The host stores the name in the record before it tells the control.
    LRESULT Capture(const std::string& name) {
        host().strings.push_back(name);
        record().CaptureFilename = static_cast<HSZ>(host().strings.size());
        return Set(IndexCaptureFilename, 0);
    }
    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void Put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::filesystem::path directory_;
};

TEST_F(CaptureTest, TheThreeModes) {
    struct Mode {
        std::int16_t mode;
        std::string captured;
    };
    const Mode modes[] = {
        {0, "hello\r\n"},
        {1, "\x1b[1mhello\r\n"},
        {2, "hello\r\n\r\n\r\n"},  // the screen as it is when the file closes
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.mode);
        MakeTerminal(10, 3, 640, 400, ANSI);
        record().CaptureMode = m.mode;
        ASSERT_EQ(Capture(Path("modes")), 0);
        Write("\x1b[1mhello\r\n");
        ASSERT_EQ(Capture(""), 0);
        EXPECT_EQ(record().CaptureHandle, HFILE_ERROR);
        EXPECT_EQ(Contents(Path("modes")), m.captured);
        std::filesystem::remove(Path("modes"));
        Fresh();
    }
}

TEST_F(CaptureTest, StandardTakesTextControlsAndClearsButNoSequences) {
    MakeTerminal(10, 3, 640, 400, VT100);
    ASSERT_EQ(Capture(Path("standard")), 0);
    Write("a\x1b(0q\x1b[2Jb\tc\x07\b");
    ASSERT_EQ(SetCounted(IndexText, "t"), 0);
    ASSERT_EQ(Capture(""), 0);
    EXPECT_EQ(Contents(Path("standard")), "aqb\tc\x07\b\x0ct") << "line drawing as received";
}

TEST_F(CaptureTest, VisibleWritesRowsAsTheyLeave) {
    MakeTerminal(10, 2, 640, 400, TTY);
    record().CaptureMode = 2;
    ASSERT_EQ(Capture(Path("visible")), 0);
    Write(
        "abc   \r\n\r\nline3\r\n\x0c"
        "z");
    EXPECT_EQ(Contents(Path("visible")), "abc\r\n\r\nline3\r\n\r\n") << "scrolled and cleared";
    Send(WM_DESTROY);
    EXPECT_EQ(Contents(Path("visible")), "abc\r\n\r\nline3\r\n\r\nz\r\n\r\n")
        << "the screen at destruction";
}

TEST_F(CaptureTest, TheSameNameAgainAppends) {
    Put(Path("again"), "old:");
    MakeTerminal(10, 3, 640, 400, TTY);
    record().CaptureMode = 2;
    ASSERT_EQ(Capture(Path("again")), 0);
    Write("one");
    ASSERT_EQ(Capture(Path("again")), 0);
    record().CaptureMode = 1;
    Write("two");
    ASSERT_EQ(Capture(""), 0);
    EXPECT_EQ(Contents(Path("again")), "old:one\r\n\r\n\r\ntwo");
}

TEST_F(CaptureTest, NamesThatCannotBeOpened) {
    MakeTerminal(10, 3, 640, 400, TTY);
    EXPECT_EQ(Capture(Path("missing/dir/file")), 70);
    EXPECT_EQ(record().CaptureHandle, HFILE_ERROR);
    EXPECT_EQ(Capture(directory_.string()), 70) << "a directory";

    // Another writer holds the file: it is neither opened nor truncated.
    Put(Path("held"), "keep me");
    const HFILE other = _lopen(Path("held").c_str(), OF_WRITE);
    ASSERT_NE(other, HFILE_ERROR);
    EXPECT_EQ(Capture(Path("held")), 70);
    EXPECT_EQ(Contents(Path("held")), "keep me");
    _lclose(other);

    // While captured into, others are locked out.
    ASSERT_EQ(Capture(Path("held")), 0);
    EXPECT_EQ(_lopen(Path("held").c_str(), OF_WRITE), HFILE_ERROR);

    // A FIFO would hold the UI thread in open or write.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(Capture(Path("fifo")), 70);
    EXPECT_EQ(record().CaptureHandle, HFILE_ERROR);
}

// Write errors lose data silently; what reached the file is a prefix.
TEST_F(CaptureTest, FilesThatCannotTakeEverything) {
    MakeTerminal(10, 3, 640, 400, TTY);
    record().CaptureMode = 1;
    ASSERT_EQ(Capture("/dev/full"), 0);
    Write("lost");
    ASSERT_EQ(Capture(""), 0);

    // A file-size limit: the write past it fails instead of raising SIGXFSZ.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    limited.rlim_cur = 10;
    setrlimit(RLIMIT_FSIZE, &limited);
    ASSERT_EQ(Capture(Path("limited")), 0);
    Write("0123456");
    Write("789abcdef");
    Write("ghij");
    ASSERT_EQ(Capture(""), 0);
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(Contents(Path("limited")), "0123456789");
    EXPECT_EQ(Trimmed(0) + Trimmed(1) + Trimmed(2), "lost0123456789abcdefghij")
        << "the screen has it all";
}

}  // namespace
}  // namespace controltest
