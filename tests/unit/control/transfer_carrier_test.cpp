// The real engine on a sim port. XferCarrierAbort: the engine learns CD
// through request 21 and ends the transfer with 15 (carrier lost) when it
// drops, as a `peer COMn line cd 0` would drop it. Closing: the port closed
// or the control destroyed under a running transfer stops the engine.
#include <gmock/gmock.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/model.h"
#include "transfer_fixture.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace controltest {
namespace {

using ::testing::ElementsAre;
using vexplat::comm::SimLine;

constexpr int PORT = 7;
constexpr WPARAM QUERY_CARRIER_DETECT = 21;

class TransferCarrier : public TransferTest {
protected:
    void OpenSimPort() {
        vexplat::comm::mapPort(PORT, "sim");
        record().CommPort = PORT;
        ASSERT_EQ(Set(IndexPortOpen, -1), 0);
        vexplat::comm::simSetLine(PORT, SimLine::Cd, true);
    }
    void TearDown() override {
        if (record().PortOpen != 0) Set(IndexPortOpen, 0);
        TransferTest::TearDown();
    }
    void PumpFor(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) vexplat::pumpOnce(10);
    }
    // Child processes of this test that are the engine, reaped or not.
    static int EngineProcesses() {
        int found = 0;
        const std::string self = std::to_string(getpid());
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const std::size_t open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state, parent;
            rest >> state >> parent;
            if (parent == self && line.substr(open + 1, close - open - 1) == "vexlinkx") ++found;
        }
        return found;
    }
    // vexlinkx is installed beside the module's directory, as WinExec looks for it.
    static std::string RealEngine() { return VEXLINK_TEST_VEXLINKX; }
};

TEST_F(TransferCarrier, EngineReadsCdLiveAndOthersGetNothing) {
    OpenSimPort();
    Script("q 21;r 7 10;q 21;r 5");
    onComm = [] {
        if (host().record.XferStatus == 3) vexplat::comm::simSetLine(PORT, SimLine::Cd, false);
    };
    ASSERT_EQ(SetText(IndexDownload, "x"), 0);
    ASSERT_TRUE(RunToEnd());
    EXPECT_THAT(EngineLog(), ElementsAre("1", "0"));
    // Not from a running engine: the code stays an ignored one.
    vexplat::comm::simSetLine(PORT, SimLine::Cd, true);
    EXPECT_EQ(Send(RegisterWindowMessage("TarnwellTransfer"), QUERY_CARRIER_DETECT, 0), 0);
}

// The real engine sends ZModem to a far end that never answers; CD drops
// while it waits. With XferCarrierAbort the transfer ends as carrier lost;
// without it the drop is ignored until the application aborts.
TEST_F(TransferCarrier, RealEngineEndsOnACarrierDropOnlyWhenAsked) {
    ASSERT_TRUE(std::filesystem::exists(RealEngine())) << RealEngine();
    struct Case {
        std::int16_t carrierAbort;
        std::vector<std::int16_t>
            statuses;  // the engine's text (8) raises one at the status it finds
    };
    for (const Case& c : {Case{-1, {1, 8, 8, 6, -1}}, Case{0, {1, 1, 6, -1}}}) {
        SCOPED_TRACE(c.carrierAbort);
        events.clear();
        OpenSimPort();
        setenv("VEXLINK_ENGINE", RealEngine().c_str(), 1);
        const std::string file = directory_ + "/up.bin";
        std::ofstream(file) << "some bytes the far end never asks for";
        record().XferProtocol = 5;
        record().XferCarrierAbort = c.carrierAbort;
        ASSERT_EQ(SetText(IndexUpload, file.c_str()), 0);
        // Writing, the engine is up (however long it took to start); a moment more and it
        // has seen CD on.
        std::string sent;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             sent.find("rz\r") == std::string::npos && std::chrono::steady_clock::now() < until;) {
            vexplat::pumpOnce(10);
            sent += vexplat::comm::simReceive(PORT);
        }
        PumpFor(400);
        vexplat::comm::simSetLine(PORT, SimLine::Cd, false);
        if (c.carrierAbort == 0) {
            PumpFor(700);
            EXPECT_NE(record().TransferDirection, 0) << "ended without being asked to";
            ASSERT_EQ(Set(IndexXferStatus, 6), 0);
        }
        ASSERT_TRUE(RunToEnd());
        EXPECT_EQ(Statuses(), c.statuses);
        EXPECT_EQ(Message(), "Transfer Unsuccessful");
        EXPECT_NE(sent.find("rz\r"), std::string::npos);  // it did start ZModem
        Set(IndexPortOpen, 0);
    }
}

// PortOpen set to 0, or the control destroyed, while the real engine waits
// on a far end that never answers: the engine stops at once (not at its
// time-outs), and a closed port ends the transfer unsuccessful.
TEST_F(TransferCarrier, ClosingThePortOrTheControlStopsTheEngine) {
    ASSERT_TRUE(std::filesystem::exists(RealEngine())) << RealEngine();
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::int16_t protocol;
        bool upload;
        bool destroy;
    };
    const Case cases[] = {{5, true, false},  {5, false, false}, {3, true, false}, {3, false, false},
                          {1, false, false}, {5, true, true},   {1, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + (c.upload ? " upload" : " download") +
                     (c.destroy ? ", control destroyed" : ", port closed"));
        events.clear();
        OpenSimPort();
        setenv("VEXLINK_ENGINE", RealEngine().c_str(), 1);
        const std::string file = directory_ + "/close.bin";
        std::ofstream(file) << "bytes the far end never asks for";
        record().XferProtocol = c.protocol;
        record().XferCarrierAbort = 0;
        ASSERT_EQ(SetText(c.upload ? IndexUpload : IndexDownload, file.c_str()), 0);
        PumpFor(300);
        ASSERT_NE(record().TransferDirection, 0);
        ASSERT_EQ(EngineProcesses(), 1);
        const auto closed = Clock::now();
        if (c.destroy) {
            Send(WM_DESTROY);
        } else {
            ASSERT_EQ(Set(IndexPortOpen, 0), 0);
        }
        while (EngineProcesses() > 0 && Clock::now() - closed < std::chrono::seconds(10))
            vexplat::pumpOnce(10);
        // Far below the protocols' own time-outs (10 s and more), with room for
        // a loaded machine and a sanitizer's exit-time leak check.
        EXPECT_LT(Clock::now() - closed, std::chrono::seconds(3)) << "the engine ran on";
        EXPECT_EQ(EngineProcesses(), 0);
        if (c.destroy) {
            record().TransferDirection = 0;
            Create();
            continue;
        }
        EXPECT_EQ(record().TransferDirection, 0);
        EXPECT_EQ(record().XferStatus, -1);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().status, -1);
        EXPECT_EQ(Message(), "Transfer Unsuccessful");
    }
}

}  // namespace
}  // namespace controltest
