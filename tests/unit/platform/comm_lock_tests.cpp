// UUCP lock files on device opens: taken, honoured when another live process
// holds them, taken over when stale, removed at close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "comm/uucp_lock.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"

namespace {

constexpr int PORT = 9;

class UucpLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        vexplat::resetForTests();
        char dir[] = "/tmp/vexlink-locks-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        lockDir_ = dir;
        if (const char* before = std::getenv("VEXLINK_LOCK_DIR")) before_ = before;
        setenv("VEXLINK_LOCK_DIR", lockDir_.c_str(), 1);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        device_ = ptsname(master_);
        vexplat::comm::mapPort(PORT, device_);
        lockFile_ = lockDir_ + "/LCK.." + device_.substr(device_.find_last_of('/') + 1);
        ASSERT_EQ(vexplat::comm::uucpLockPath(device_), lockFile_);
    }
    void TearDown() override {
        vexplat::comm::mapPort(PORT, "");
        if (before_)
            setenv("VEXLINK_LOCK_DIR", before_->c_str(), 1);
        else
            unsetenv("VEXLINK_LOCK_DIR");
        close(master_);
        std::filesystem::remove_all(lockDir_);
        vexplat::resetForTests();
    }
    void writeLock(const std::string& text) { std::ofstream(lockFile_) << text; }
    std::string readLock() {
        std::ifstream in(lockFile_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::int16_t open() { return OpenComm(("COM" + std::to_string(PORT)).c_str(), 1024, 1024); }

    std::string lockDir_, device_, lockFile_;
    std::optional<std::string> before_;
    int master_ = -1;
};

TEST_F(UucpLockTest, AnOpenTakesTheLockAndACloseGivesItBack) {
    const std::int16_t id = open();
    ASSERT_GE(id, 0);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(getpid()));
    EXPECT_EQ(readLock(), expected);
    EXPECT_EQ(open(), IE_OPEN) << "a second open of the same device";
    CloseComm(id);
    EXPECT_FALSE(std::filesystem::exists(lockFile_));
}

TEST_F(UucpLockTest, ALiveOwnerKeepsUsOffAndAStaleLockIsTakenOver) {
    // A live process: a child that waits until we are done.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t child = fork();
    if (child == 0) {
        char byte;
        close(gate[1]);
        _exit(read(gate[0], &byte, 1) < 0 ? 1 : 0);
    }
    close(gate[0]);
    char line[16];
    std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(child));
    writeLock(line);
    EXPECT_EQ(open(), IE_OPEN);
    EXPECT_EQ(readLock(), line) << "someone else's lock is left alone";
    close(gate[1]);
    waitpid(child, nullptr, 0);

    // The same file, its process gone: stale.
    const std::int16_t id = open();
    EXPECT_GE(id, 0);
    CloseComm(id);
    EXPECT_FALSE(std::filesystem::exists(lockFile_));

    writeLock("garbage");
    const std::int16_t again = open();
    EXPECT_GE(again, 0) << "an unreadable lock names no live owner";
    CloseComm(again);
}

TEST_F(UucpLockTest, NoWritableLockDirectoryMeansNoLock) {
    setenv("VEXLINK_LOCK_DIR", (lockDir_ + "/missing").c_str(), 1);
    const std::int16_t id = open();
    EXPECT_GE(id, 0);
    CloseComm(id);
}

}  // namespace
