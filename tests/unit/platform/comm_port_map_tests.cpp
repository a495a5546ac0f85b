/*
 * Checks how a COM number is resolved to a device and how the comm calls refuse bad names, sizes,
 * devices and identifiers. The fixture points XDG_CONFIG_HOME at a fresh temporary directory, so
 * resolvePort reads the ports file a test writes there. Environment variables and program mappings
 * outlive a test, so the teardown takes them back before the next one resolves the same numbers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vexplat/comm.h"
#include "vexplat/loop.h"

namespace {

class PortMap : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/vexportsXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        config_ = dir;
        mkdir((config_ + "/vexlink").c_str(), 0700);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    // rmdir removes only an empty directory, so the ports file goes first, then vexlink, then its
    // parent. Mapping a port to "" removes the program's entry.
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("VEXLINK_COM12");
        for (int port : {12, 13, 14}) vexplat::comm::mapPort(port, "");
        unlink((config_ + "/vexlink/ports").c_str());
        rmdir((config_ + "/vexlink").c_str());
        rmdir(config_.c_str());
        vexplat::resetForTests();
    }
    void writePorts(const std::string& text) { std::ofstream(config_ + "/vexlink/ports") << text; }

    std::string config_;
};

// The defaults checked first are ttyS for COM1 and COM4, one below the number, and ttyUSB for COM5
// and COM12, five below. COM12 then gains one source at a time, each overriding the last.
TEST_F(PortMap, ProgramEntriesWinOverEnvironmentOverFileOverDefault) {
    EXPECT_EQ(vexplat::comm::resolvePort(1), "/dev/ttyS0");
    EXPECT_EQ(vexplat::comm::resolvePort(4), "/dev/ttyS3");
    EXPECT_EQ(vexplat::comm::resolvePort(5), "/dev/ttyUSB0");
    EXPECT_EQ(vexplat::comm::resolvePort(12), "/dev/ttyUSB7");
    // COM12 has already been resolved once, so this also shows that a file written later is
    // noticed. Lower-case names and trailing comments are accepted.
    writePorts(
        "# ports\nCOM12 /dev/from-file  # a comment\ncom13 loop\nCOM14 rfc2217://board:3001\n");
    EXPECT_EQ(vexplat::comm::resolvePort(12), "/dev/from-file");
    EXPECT_EQ(vexplat::comm::resolvePort(13), "loop");
    EXPECT_EQ(vexplat::comm::resolvePort(14), "rfc2217://board:3001");
    setenv("VEXLINK_COM12", "sim", 1);
    EXPECT_EQ(vexplat::comm::resolvePort(12), "sim");
    vexplat::comm::mapPort(12, "loop");
    EXPECT_EQ(vexplat::comm::resolvePort(12), "loop");
    vexplat::comm::mapPort(12, "");
    EXPECT_EQ(vexplat::comm::resolvePort(12), "sim");
}

TEST_F(PortMap, BadNamesAndSizesAreRefused) {
    // COM12 must be able to open, so that the size checks below can fail only because of the
    // sizes.
    vexplat::comm::mapPort(12, "loop");
    for (const char* name : {"COM0", "COM100", "COM012", "LPT1", "COM", "COM1x", "COM-1", ""}) {
        EXPECT_EQ(OpenComm(name, 64, 64), IE_BADID) << name;
    }
    EXPECT_EQ(OpenComm(nullptr, 64, 64), IE_BADID);
    EXPECT_EQ(OpenComm("COM12", 32768, 64), IE_MEMORY);
    EXPECT_EQ(OpenComm("COM12", 64, 40000), IE_MEMORY);
    // 32767 is the largest size accepted here, one below the refused 32768, and a transmit size of
    // 0 still opens.
    const std::int16_t id = OpenComm("com12", 32767, 0);
    EXPECT_GE(id, 0);
    CloseComm(id);
}

TEST_F(PortMap, AMissingDeviceGivesTheOpenError) {
    vexplat::comm::mapPort(12, "/dev/vexlink-no-such-device");
    EXPECT_EQ(OpenComm("COM12", 64, 64), IE_HARDWARE);
    vexplat::comm::mapPort(13, "/etc/hostname");
    EXPECT_EQ(OpenComm("COM13", 64, 64), IE_HARDWARE) << "not a tty";
}

TEST_F(PortMap, APtyPeerPathCanBePublishedAsALink) {
    const std::string link = config_ + "/peer";
    const std::string peer = vexplat::comm::mapPort(14, "pty:" + link);
    ASSERT_FALSE(peer.empty());
    // readlink adds no terminator; the zeroed buffer and the spare last byte supply it.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), peer);
    vexplat::comm::mapPort(14, "");
    EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link goes with the pty";
}

TEST(PortCalls, UnknownIdentifiersAreRefused) {
    DCB dcb{};
    dcb.Id = 77;
    dcb.ByteSize = 8;
    dcb.BaudRate = 9600;
    EXPECT_LT(SetCommState(&dcb), 0);
    EXPECT_LT(CloseComm(77), 0);
    EXPECT_EQ(SetCommEventMask(77, 0x34F8), nullptr);
    EXPECT_EQ(EnableCommNotification(77, 1, 1, 1), FALSE16);
    char byte;
    EXPECT_EQ(ReadComm(77, &byte, 1), 0);
    EXPECT_LT(WriteComm(77, "x", 1), 0);
    EXPECT_LT(FlushComm(77, 0), 0);
    // The nonzero start values show that the structure is written even for an unknown identifier.
    COMSTAT stat{1, 2, 3};
    EXPECT_EQ(GetCommError(77, &stat), 0);
    EXPECT_EQ(stat.cbInQue, 0u);
}

}  // namespace
