/*
 * Runs the 16-bit style file calls against a real file in a temporary directory made anew for each
 * test. Expected contents are written and read back through ordinary streams, separate from the
 * handle under test, so the checks see what has reached the file and not what a handle remembers.
 * Much of the code is about sharing: a handle opened to deny writing, or one from a create, keeps
 * other writers out, even in another process, until it is closed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vexplat/kernel.h"

namespace {

constexpr std::int16_t WRITE_DENY_WRITE = OF_WRITE | OF_SHARE_DENY_WRITE;  // 0x21

class KernelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexplat-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "capture.txt").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string readFile() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(KernelFiles, DenyWriteOpenFailsForMissingFile) {
    EXPECT_EQ(_lopen(path_.c_str(), WRITE_DENY_WRITE), HFILE_ERROR);
    // The failed open must not have created the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(KernelFiles, DenyWriteOpenExcludesOtherWritersUntilClosed) {
    writeFile("kept");
    const HFILE first = _lopen(path_.c_str(), WRITE_DENY_WRITE);
    ASSERT_NE(first, HFILE_ERROR);
    EXPECT_EQ(_lopen(path_.c_str(), WRITE_DENY_WRITE), HFILE_ERROR);
    EXPECT_EQ(_lopen(path_.c_str(), OF_READWRITE), HFILE_ERROR);
    // Creating over it would truncate what the holder writes: refused, contents kept.
    EXPECT_EQ(_lcreat(path_.c_str(), 0), HFILE_ERROR);
    EXPECT_EQ(readFile(), "kept");
    // Denying writes still lets readers in.
    const HFILE reader = _lopen(path_.c_str(), OF_READ);
    EXPECT_NE(reader, HFILE_ERROR);
    EXPECT_EQ(_lclose(reader), 0);

    // Another program is kept out the same way.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, 0 when it was kept out, and uses _exit so that the
    // test framework's exit handlers do not run twice.
    if (child == 0) _exit(_lopen(path_.c_str(), WRITE_DENY_WRITE) == HFILE_ERROR ? 0 : 1);
    int status = 0;
    // The wait must finish before first is closed below; otherwise the child's open might succeed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(_lclose(first), 0);
    const HFILE again = _lopen(path_.c_str(), WRITE_DENY_WRITE);
    EXPECT_NE(again, HFILE_ERROR);
    EXPECT_EQ(_lclose(again), 0);
}

TEST_F(KernelFiles, CreateTruncatesAndWritesAreOnDiskAtOnce) {
    writeFile("old contents");
    const HFILE file = _lcreat(path_.c_str(), 0);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(readFile(), "");
    EXPECT_EQ(_lwrite(file, "abc", 3), 3);
    EXPECT_EQ(readFile(), "abc");
    // _lcreat holds the file like a deny-write open.
    EXPECT_EQ(_lopen(path_.c_str(), WRITE_DENY_WRITE), HFILE_ERROR);
    EXPECT_EQ(_lclose(file), 0);
    EXPECT_EQ(_lclose(file), HFILE_ERROR);
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::owner_write);
}

TEST_F(KernelFiles, CaptureAppendsAfterSeekToEnd) {
    writeFile("12345");
    const HFILE file = _lopen(path_.c_str(), WRITE_DENY_WRITE);
    ASSERT_NE(file, HFILE_ERROR);
    // Origin 2 counts from the end, and the result is the new position, here the 5 bytes already
    // present.
    EXPECT_EQ(_llseek(file, 0, 2), 5);
    EXPECT_EQ(_lwrite(file, "67", 2), 2);
    EXPECT_EQ(_lwrite(file, "", 0), 0);
    EXPECT_EQ(readFile(), "1234567");
    EXPECT_EQ(_lclose(file), 0);

    const HFILE reader = _lopen(path_.c_str(), OF_READ);
    char buffer[16] = {};
    EXPECT_EQ(_llseek(reader, 2, 0), 2);
    // 16 bytes are asked for, but 7 - 2 = 5 are left; the zeroed buffer supplies the string's end.
    EXPECT_EQ(_lread(reader, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "34567");
    EXPECT_EQ(_lwrite(reader, "x", 1), 0xFFFF);  // opened for reading only
    EXPECT_EQ(_lclose(reader), 0);
}

TEST_F(KernelFiles, UnknownHandlesFail) {
    char byte = 0;
    EXPECT_EQ(_lwrite(1234, "x", 1), 0xFFFF);
    EXPECT_EQ(_lread(1234, &byte, 1), 0xFFFF);
    EXPECT_EQ(_llseek(1234, 0, 2), HFILE_ERROR);
    EXPECT_EQ(_lclose(HFILE_ERROR), HFILE_ERROR);
    EXPECT_EQ(_lopen(nullptr, OF_READ), HFILE_ERROR);
    EXPECT_EQ(_lcreat((dir_ / "no" / "such" / "dir").c_str(), 0), HFILE_ERROR);
}

}  // namespace
