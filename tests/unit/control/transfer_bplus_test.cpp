// The control's Download and Upload with XferProtocol 7 (CompuServe B+): the real engine on a
// pty port, the host of the engine tests on the pty's far end, starting each transfer.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "../engine/bplus_host.h"
#include "host/model.h"
#include "transfer_fixture.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace controltest {
namespace {

namespace bphost = vexengine::testing::bphost;
using ::testing::ElementsAre;

constexpr int PORT = 8;

class TransferBPlus : public TransferTest {
protected:
    int OpenPtyPort() {
        const std::string far = vexplat::comm::mapPort(PORT, "pty");
        record().CommPort = PORT;
        if (Set(IndexPortOpen, -1) != 0) return -1;
        const int fd = ::open(far.c_str(), O_RDWR | O_NOCTTY);
        termios raw{};
        if (fd >= 0 && ::tcgetattr(fd, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(fd, TCSANOW, &raw);
        }
        return fd;
    }
    void TearDown() override {
        if (record().PortOpen != 0) Set(IndexPortOpen, 0);
        TransferTest::TearDown();
    }
    static bphost::Bytes Data() {
        std::mt19937 rng(4);
        bphost::Bytes data(20'000);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        return data;
    }
};

TEST_F(TransferBPlus, DownloadAndUploadThroughTheEngine) {
    setenv("VEXLINK_ENGINE", VEXLINK_TEST_VEXLINKX, 1);
    const bphost::Bytes data = Data();
    for (bool download : {true, false}) {
        SCOPED_TRACE(download ? "download" : "upload");
        events.clear();
        const int fd = OpenPtyPort();
        ASSERT_GE(fd, 0);
        const std::string local = directory_ + (download ? "/got.bin" : "/send.bin");
        if (!download)
            std::ofstream(local, std::ios::binary)
                .write(reinterpret_cast<const char*>(data.data()),
                       static_cast<std::streamsize>(data.size()));
        record().XferProtocol = 7;
        std::optional<bphost::Bytes> uploaded;
        bool sent = false;
        std::thread host([&] {
            bphost::Host peer(fd, {});
            if (!peer.start()) return;
            if (download)
                sent = peer.download("HOST.DAT", data);
            else
                uploaded = peer.upload("HOST.DAT");
        });
        ASSERT_EQ(SetText(download ? IndexDownload : IndexUpload, local.c_str()), 0);
        EXPECT_TRUE(RunToEnd(20'000));
        host.join();
        ::close(fd);
        EXPECT_EQ(Statuses().back(), 0) << Message();
        EXPECT_EQ(Message(), "Transfer Successful");
        EXPECT_EQ(record().XferTransferred, static_cast<std::int32_t>(data.size()));
        if (download) {
            EXPECT_TRUE(sent);
            std::ifstream in(local, std::ios::binary);
            EXPECT_EQ(bphost::Bytes(std::istreambuf_iterator<char>(in), {}), data);
        } else {
            ASSERT_TRUE(uploaded);
            EXPECT_EQ(*uploaded, data);
        }
        Set(IndexPortOpen, 0);
    }
}

// A download the host turns into an upload: refused, and the transfer ends unsuccessful; the
// status dialog's last line says why.
TEST_F(TransferBPlus, TheHostAskingTheOtherWayEndsItUnsuccessful) {
    setenv("VEXLINK_ENGINE", VEXLINK_TEST_VEXLINKX, 1);
    const int fd = OpenPtyPort();
    ASSERT_GE(fd, 0);
    record().XferProtocol = 7;
    record().XferStatusDialog = 2;
    std::string failure;
    std::thread host([&] {
        bphost::Host peer(fd, {});
        if (!peer.start()) return;
        peer.send_body({'T', 'U', 'B', 'X'});
        if (peer.expect_failure(10'000)) failure = peer.failure;
    });
    ASSERT_EQ(SetText(IndexDownload, (directory_ + "/x").c_str()), 0);
    EXPECT_TRUE(RunToEnd(20'000));
    host.join();
    ::close(fd);
    EXPECT_EQ(failure.substr(0, 1), "E");
    EXPECT_EQ(Statuses().back(), -1);
    for (int i = 0; i < 50 && vexplat::transferProgressWindows().empty(); ++i)
        vexplat::pumpOnce(10);
    const auto open = vexplat::transferProgressWindows();
    ASSERT_EQ(open.size(), 1u);
    ASSERT_FALSE(open[0].lines.empty());
    EXPECT_NE(open[0].lines.back().find("but this transfer is a download"), std::string::npos)
        << open[0].lines.back();
    SendMessage(open[0].window, WM_CLOSE, 0, 0);
}

}  // namespace
}  // namespace controltest
