// Emulation tests: the screen fixture with a sim far end, so that the
// bytes the terminal answers and the keys it sends can be read back.
#pragma once

#include <initializer_list>
#include <string>

#include "screen_fixture.h"
#include "vexplat/comm.h"

namespace controltest {

class EmulationTest : public ScreenTest {
protected:
    static constexpr int PORT = 7;

    void OpenSim() {
        vexplat::comm::mapPort(PORT, "sim");
        record().CommPort = PORT;
        ASSERT_EQ(Set(IndexPortOpen, -1), 0);
        vexplat::comm::simReceive(PORT);
    }
    std::string Sent() { return vexplat::comm::simReceive(PORT); }

    // Each string is one block through TerminalWrite.
    void Feed(std::initializer_list<std::string> blocks) {
        for (const std::string& block : blocks) Write(block);
    }
    std::string Trimmed(int row) const {
        std::string text = Row(row);
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    }
    // From attribute 7: ForeColor 7 and BackColor 0 also make it the default.
    void StartFromGrey() {
        ASSERT_EQ(Set(IndexForeColor, 7), 0);
        ASSERT_EQ(Set(IndexBackColor, 0), 0);
    }
    void Fresh() {
        TearDown();
        SetUp();
    }
};

constexpr std::int16_t TTY = 1;
constexpr std::int16_t ANSI = 2;
constexpr std::int16_t VT52 = 3;
constexpr std::int16_t VT100 = 4;

}  // namespace controltest
