// XferStatusDialog with the real engine: its progress lines are drawn by the
// host in a window, here while it sends a file to lrzsz's rz over a pty.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/model.h"
#include "transfer_fixture.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

extern char** environ;

namespace controltest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int PORT = 8;

// rz on the far end of `line`, receiving into `directory`.
pid_t StartReceiver(const std::string& line, const std::string& directory) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, line.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("rz"), const_cast<char*>("-q"), const_cast<char*>("-y"),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "rz", &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST_F(TransferTest, RealEngineDrawsTheModalStatusDialogUntilTheUserClosesIt) {
    const std::filesystem::path engine = VEXLINK_TEST_VEXLINKX;
    ASSERT_TRUE(std::filesystem::exists(engine)) << engine;
    const std::string far = vexplat::comm::mapPort(PORT, "pty");
    record().CommPort = PORT;
    ASSERT_EQ(Set(IndexPortOpen, -1), 0);
    std::filesystem::create_directory(directory_ + "/in");
    const pid_t receiver = StartReceiver(far, directory_ + "/in");
    if (receiver < 0) GTEST_SKIP() << "rz (lrzsz) is not installed";

    setenv("VEXLINK_ENGINE", engine.c_str(), 1);
    const std::string file = directory_ + "/report.txt";
    std::ofstream(file) << std::string(3000, 'r');
    record().XferProtocol = 5;
    record().XferCarrierAbort = 0;
    record().XferStatusDialog = 2;
    ASSERT_EQ(SetText(IndexUpload, file.c_str()), 0);
    ASSERT_TRUE(RunToEnd(20'000));
    EXPECT_EQ(record().XferStatus, 0);
    int status = 0;
    waitpid(receiver, &status, 0);
    EXPECT_EQ(std::filesystem::file_size(directory_ + "/in/report.txt"), 3000u);

    const auto open = vexplat::transferProgressWindows();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].style, 2);
    EXPECT_THAT(open[0].lines, ElementsAre(AllOf(StartsWith("report.txt: 3000/3000 bytes (100%)"),
                                                 HasSubstr("done")),
                                           "transfer successful"));
    EXPECT_TRUE(IsWindowVisible(open[0].window));
    for (int i = 0; i < 300 && IsWindow(open[0].window); ++i) {
        SendMessage(open[0].window, WM_LBUTTONUP, 0, 0);
        vexplat::pumpOnce(10);
    }
    EXPECT_FALSE(IsWindow(open[0].window));
    Set(IndexPortOpen, 0);
}

}  // namespace
}  // namespace controltest
