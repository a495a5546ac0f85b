// The far end of a "sim" port. It exists per port number from the first
// mapPort or sim call on, and lives on while the port is closed; its data
// (what it sent, what it received) starts afresh at each OpenComm, its input
// lines and hold state carry over.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "vexplat/comm.h"

namespace vexplat::comm {

struct SimFarEnd {
    std::string received;           // what the port transmitted, not yet taken
    std::deque<std::uint8_t> held;  // sent bytes waiting while flow control stops them
    bool cts = false, dsr = false, cd = false, ring = false;
    bool hold = false;
    // Paced: what the port writes goes through a UART FIFO at the line's rate.
    bool paced = false;
    std::deque<std::uint8_t> sending;  // in the FIFO, not yet on the line
    SimLines seen;                     // the port's output lines, kept after it closes
};

SimFarEnd& simFarEnd(int port);
void resetSimFarEnd(int port);

}  // namespace vexplat::comm
