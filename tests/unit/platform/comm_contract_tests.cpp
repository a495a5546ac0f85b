// One suite run unchanged against every port target.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm_test_support.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"

namespace {

using namespace commtest;
using vexplat::comm::LineSettings;

constexpr int PORT = 7;
constexpr int OTHER_PORT = 8;
constexpr UINT QUEUE = 32767;

SocatPair& socat() {
    static SocatPair pair;
    return pair;
}

std::string everyByteValue() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

class PortContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        vexplat::resetForTests();
        const std::string& target = GetParam();
        if (target == "device") {
            if (!haveSocat()) GTEST_SKIP() << "socat is not installed";
            ASSERT_TRUE(socat().ready());
            vexplat::comm::mapPort(PORT, socat().nearPath());
        } else {
            peerPath_ = vexplat::comm::mapPort(PORT, target);
        }
    }
    void TearDown() override {
        if (id_ >= 0) CloseComm(id_);
        far_.reset();
        vexplat::comm::mapPortRate(PORT, 0);
        vexplat::comm::mapPort(PORT, "");
        vexplat::comm::mapPort(OTHER_PORT, "");
        vexplat::resetForTests();
    }

    bool loops() const { return GetParam() == "loop"; }
    bool hasKernelLine() const { return GetParam() == "pty" || GetParam() == "device"; }

    void openPort(UINT receive = QUEUE, UINT transmit = QUEUE) {
        id_ = OpenComm(("COM" + std::to_string(PORT)).c_str(), receive, transmit);
        ASSERT_GE(id_, 0);
        const std::string& target = GetParam();
        if (target == "pty") {
            auto far = std::make_unique<DescriptorFarEnd>(peerPath_);
            ASSERT_TRUE(far->ok());
            far_ = std::move(far);
        } else if (target == "device") {
            auto far = std::make_unique<DescriptorFarEnd>(socat().farPath(), socat().nearPath());
            ASSERT_TRUE(far->ok());
            far_ = std::move(far);
        } else if (target == "sim") {
            far_ = std::make_unique<SimFarEnd>(PORT);
        }
    }

    // Sends through the port and collects what reaches the far end (on loop:
    // what comes back into the port).
    std::string sendFromPort(const std::string& bytes) {
        std::string arrived;
        std::size_t offset = 0;
        eventually(
            [&] {
                const COMSTAT stat = status(id_);
                const std::size_t room = QUEUE - stat.cbOutQue;
                const std::size_t chunk =
                    std::min({room, bytes.size() - offset, std::size_t{8192}});
                if (chunk > 0) {
                    EXPECT_EQ(
                        WriteComm(id_, bytes.data() + offset, static_cast<std::int16_t>(chunk)),
                        static_cast<std::int16_t>(chunk));
                    offset += chunk;
                }
                arrived += loops() ? readAll(id_) : far_->take();
                return arrived.size() >= bytes.size();
            },
            30);
        return arrived;
    }

    std::string sendToPort(const std::string& bytes) {
        if (loops()) return sendFromPort(bytes);
        std::string arrived;
        std::size_t offset = 0;
        eventually(
            [&] {
                if (offset < bytes.size()) offset += far_->sendSome(bytes.substr(offset, 8192));
                arrived += readAll(id_);
                return arrived.size() >= bytes.size();
            },
            30);
        return arrived;
    }

    void waitForInQueue(UINT count) {
        EXPECT_TRUE(eventually([&] { return status(id_).cbInQue >= count; }));
    }

    std::int16_t id_ = -1;
    std::string peerPath_;
    std::unique_ptr<FarEnd> far_;
};

TEST_P(PortContract, EveryByteValueArrivesExactBothWays) {
    openPort();
    EXPECT_EQ(sendFromPort(everyByteValue()), everyByteValue());
    EXPECT_EQ(sendToPort(everyByteValue()), everyByteValue());
}

TEST_P(PortContract, OneMebibyteArrivesExactBothWays) {
    openPort();
    const std::string data = pattern(1 << 20);
    EXPECT_TRUE(sendFromPort(data) == data);
    EXPECT_TRUE(sendToPort(data) == data);
}

TEST_P(PortContract, ReadsAreExactAndUngetComesFirst) {
    openPort();
    if (loops()) {
        ASSERT_EQ(WriteComm(id_, "hello", 5), 5);
    } else {
        far_->sendSome("hello");
    }
    waitForInQueue(5);
    char buffer[16] = {};
    ASSERT_EQ(ReadComm(id_, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "hel");
    ASSERT_EQ(UngetCommChar(id_, 'X'), 0);
    EXPECT_EQ(status(id_).cbInQue, 3u);
    ASSERT_EQ(ReadComm(id_, buffer, 16), 3);
    EXPECT_EQ(std::string(buffer, 3), "Xlo");
    EXPECT_EQ(ReadComm(id_, buffer, 16), 0);
}

TEST_P(PortContract, FlushEmptiesTheReceiveQueueWithoutFlagsOrEvents) {
    openPort();
    WORD* events = SetCommEventMask(id_, 0x34F8);
    ASSERT_NE(events, nullptr);
    if (loops()) {
        WriteComm(id_, "abc", 3);
    } else {
        far_->sendSome("abc");
    }
    waitForInQueue(3);
    UngetCommChar(id_, 'u');
    GetCommEventMask(id_, 0xFFFF);
    EXPECT_EQ(FlushComm(id_, 1), 0);
    WORD flags = 0;
    EXPECT_EQ(status(id_, &flags).cbInQue, 0u);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(GetCommEventMask(id_, 0xFFFF), 0);
    EXPECT_EQ(FlushComm(id_, 0), 0);
    EXPECT_EQ(status(id_).cbOutQue, 0u);
}

TEST_P(PortContract, ASecondOpenOfAHeldPortFails) {
    openPort();
    EXPECT_EQ(OpenComm(("COM" + std::to_string(PORT)).c_str(), 64, 64), IE_OPEN);
    if (GetParam() != "device") return;
    // The same device under another name, here and from another process.
    vexplat::comm::mapPort(OTHER_PORT, socat().nearPath());
    EXPECT_EQ(OpenComm(("COM" + std::to_string(OTHER_PORT)).c_str(), 64, 64), IE_OPEN);
    const pid_t child = fork();
    if (child == 0) {
        const std::int16_t result = OpenComm(("COM" + std::to_string(OTHER_PORT)).c_str(), 64, 64);
        _exit(result == IE_OPEN ? 0 : 1);
    }
    int exitStatus = -1;
    waitpid(child, &exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
}

TEST_P(PortContract, IdentifiersAreReusedAfterClose) {
    openPort();
    const std::int16_t first = id_;
    ASSERT_EQ(CloseComm(id_), 0);
    id_ = -1;
    far_.reset();
    openPort();
    EXPECT_EQ(id_, first);
}

struct SettingsCase {
    UINT rateCode;
    unsigned rate;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
    int kernelStopBits;
    bool oddBit;
    bool stickBit;
};

TEST_P(PortContract, SettingsReadBackFromTheKernel) {
    openPort();
    if (!hasKernelLine()) GTEST_SKIP() << "no kernel line";
    const SettingsCase cases[] = {
        {110, 110, 8, NOPARITY, ONESTOPBIT, 1, false, false},
        {9600, 9600, 7, EVENPARITY, ONESTOPBIT, 1, false, false},
        {19200, 19200, 8, ODDPARITY, TWOSTOPBITS, 2, true, false},
        {CBR_38400, 38400, 7, MARKPARITY, ONESTOPBIT, 1, true, true},
        {CBR_57600, 57600, 7, SPACEPARITY, ONESTOPBIT, 1, false, true},
        {CBR_115200, 115200, 6, NOPARITY, ONESTOPBIT, 1, false, false},
        {CBR_230400, 230400, 8, NOPARITY, ONESTOPBIT, 1, false, false},
        {1200, 1200, 5, NOPARITY, ONE5STOPBITS, 2, false, false},
    };
    // Both kernel lines here are ptys, which keep the rate, stop bits and the
    // odd and stick parity bits but clear PARENB and force 8 data bits.
    for (const SettingsCase& c : cases) {
        DCB dcb{};
        ASSERT_EQ(GetCommState(id_, &dcb), 0);
        dcb.BaudRate = c.rateCode;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        ASSERT_EQ(SetCommState(&dcb), 0) << c.rate;
        const auto kernel = far_->kernelSettings();
        ASSERT_TRUE(kernel.has_value());
        EXPECT_EQ(kernel->rate, c.rate);
        EXPECT_EQ(kernel->stopBits, c.kernelStopBits) << c.rate;
        EXPECT_EQ(kernel->oddBit, c.oddBit) << c.rate;
        EXPECT_EQ(kernel->stickBit, c.stickBit) << c.rate;
    }
}

TEST_P(PortContract, RefusedBlocksKeepThePreviousState) {
    openPort();
    DCB good{};
    ASSERT_EQ(GetCommState(id_, &good), 0);
    good.BaudRate = 2400;
    good.ByteSize = 7;
    ASSERT_EQ(SetCommState(&good), 0);
    struct Refused {
        const char* what;
        void (*spoil)(DCB&);
    };
    const Refused refused[] = {
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"rate 0", [](DCB& d) { d.BaudRate = 0; }},
        {"rate 12345", [](DCB& d) { d.BaudRate = 12345; }},
        {"unknown code", [](DCB& d) { d.BaudRate = 0xFF10; }},
        {"parity 5", [](DCB& d) { d.Parity = 5; }},
        {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
        {"1.5 stop bits with 7 data bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
    };
    for (const Refused& r : refused) {
        DCB bad = good;
        r.spoil(bad);
        EXPECT_LT(SetCommState(&bad), 0) << r.what;
        DCB now{};
        GetCommState(id_, &now);
        EXPECT_EQ(now.BaudRate, 2400u) << r.what;
        EXPECT_EQ(now.ByteSize, 7) << r.what;
        if (hasKernelLine()) {
            const auto kernel = far_->kernelSettings();
            ASSERT_TRUE(kernel.has_value());
            EXPECT_EQ(kernel->rate, 2400u) << r.what;
        }
    }
}

TEST_P(PortContract, AMappedRateRunsTheLineWhateverTheDcbNames) {
    using vexplat::comm::mapPortRate;
    using vexplat::comm::portRate;
    // The sim port's UART refuses 250000 (no divisor of 921600 comes near it).
    const bool refuses250000 = GetParam() == "sim";
    auto kernelRate = [&] {
        const auto kernel = far_->kernelSettings();
        return kernel ? kernel->rate : 0u;
    };
    auto setDcbRate = [&](UINT code) {
        DCB dcb{};
        EXPECT_EQ(GetCommState(id_, &dcb), 0);
        dcb.BaudRate = code;
        return SetCommState(&dcb);
    };
    ASSERT_TRUE(mapPortRate(PORT, 460800));  // closed: kept for the open
    openPort();
    EXPECT_EQ(setDcbRate(CBR_115200), 0);
    EXPECT_EQ(portRate(PORT), 460800u);
    if (hasKernelLine()) {
        EXPECT_EQ(kernelRate(), 460800u);
    }
    // A DCB with a bad code is still refused.
    EXPECT_LT(setDcbRate(12345), 0);

    EXPECT_EQ(mapPortRate(PORT, 250000), !refuses250000);
    const unsigned now = refuses250000 ? 460800 : 250000;
    EXPECT_EQ(portRate(PORT), now);
    EXPECT_EQ(vexplat::comm::mappedPortRate(PORT), now);
    if (hasKernelLine()) {
        EXPECT_EQ(kernelRate(), now);
    }
    EXPECT_EQ(sendToPort("still a line"), "still a line");

    ASSERT_TRUE(mapPortRate(PORT, 0));  // back to the DCB's rate
    EXPECT_EQ(portRate(PORT), 115200u);
    if (hasKernelLine()) {
        EXPECT_EQ(kernelRate(), 115200u);
    }

    // Mapped while closed, a refused rate fails the next block.
    CloseComm(id_);
    id_ = -1;
    ASSERT_TRUE(mapPortRate(PORT, refuses250000 ? 250000 : 3000000));
    openPort();
    EXPECT_EQ(setDcbRate(9600) < 0, refuses250000);
    if (hasKernelLine()) {
        EXPECT_EQ(kernelRate(), 3000000u);
    }
}

TEST_P(PortContract, AZeroSizeReceiveQueueOverflows) {
    openPort(0, QUEUE);
    if (loops()) {
        WriteComm(id_, "abc", 3);
    } else {
        far_->sendSome("abc");
    }
    WORD flags = 0;
    EXPECT_TRUE(eventually([&] {
        WORD now = 0;
        status(id_, &now);
        flags |= now;
        return (flags & CE_RXOVER) != 0;
    }));
    EXPECT_EQ(status(id_).cbInQue, 0u);
}

TEST_P(PortContract, AZeroSizeTransmitQueueTakesNothing) {
    openPort(QUEUE, 0);
    EXPECT_LT(WriteComm(id_, "abc", 3), 0);
    WORD flags = 0;
    status(id_, &flags);
    EXPECT_EQ(flags & CE_TXFULL, CE_TXFULL);
    EXPECT_EQ(WriteComm(id_, "", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, PortContract, ::testing::Values("loop", "pty", "device", "sim"),
                         [](const auto& info) { return info.param; });

}  // namespace
