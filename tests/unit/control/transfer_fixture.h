// File-transfer tests: the recording host with a window whose procedure is
// the control's, and a scripted engine. The engine is this test program
// itself: started by WinExec with VEXLINK_FAKE_ENGINE set, it runs the
// script in that variable over its channel before main and exits, logging
// each answer it got to VEXLINK_FAKE_ENGINE_LOG.
//
// Script steps, separated by ';':
//   q N        transfer message N (a query or a report without value)
//   r N V      transfer message N with value V
//   n SRC|DST  request 9 offering these names; logs "SRC|DST" as chosen
//   t TEXT     request 8
//   i N        COMINPUT of up to N bytes; logs the bytes
//   I MS N     the same, waiting up to MS ms for bytes; logs them, or whether
//              the empty answer came after the wait
//   o TEXT     COMOUTPUT; logs "result/accepted"
//   O MS N     COMOUTPUT of N bytes, PatternByte(0) to PatternByte(N-1), waiting up to MS;
//              logs "result/accepted"
//   a          poll query 11 until it answers 1
//   w MS       sleep;  k  SIGKILL itself;  x  exit now;  h  hang
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control_fixture.h"

namespace controltest {

// The bytes the fake engine's "O" step sends: no run of them repeats within 251.
inline std::uint8_t PatternByte(std::size_t i) { return static_cast<std::uint8_t>(i % 251); }

struct TransferEvent {
    std::int16_t code;
    std::int16_t status;
    std::string message;
};

class TransferTest : public ControlTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Points WinExec at the fake engine with this script.
    void Script(const std::string& steps);
    // Pumps until no transfer runs (or `limitMs` passes); false on time-out.
    bool RunToEnd(int limitMs = 30'000);
    // The engine's log, one line per logged step.
    std::vector<std::string> EngineLog() const;
    std::vector<std::int16_t> Statuses() const;
    std::string Message() const;
    // Zombie children of this process.
    static int Zombies();

public:
    static std::vector<TransferEvent> events;
    static std::function<void()> onComm;  // runs inside each OnComm

protected:
    std::string logPath_;
    std::string directory_;
};

}  // namespace controltest
