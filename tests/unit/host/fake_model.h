// A small control model for host tests: one property of each type and flag
// combination the host routes on, and a procedure that records what reaches
// it and answers sets and gets the way a control does.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vexplat/host.h"

namespace vexlink::host {
const HostEntry* functionTable();
}

namespace fake {

// Property indices of the fake model.
enum Index : int {
    NAME = 0,
    SHORT = 1,    // record read, 0x1005 set; saved, default 5 (creation 8)
    LONG = 2,     // host writes and reads only; saved, default 0
    FLAG = 3,     // boolean, record then 0x1005; saved, default 1 (creation -1)
    CAPTION = 4,  // host string, record then 0x1005; saved, default "abc"
    LABEL = 5,    // host string, 0x1005 / 0x1003; saved, default "dflt" (creation "created")
    DATA = 6,     // counted string, 0x1005 / 0x1003
    OUTPUT = 7,   // counted string, write-only at run time (the control answers 70 to gets)
    DISP = 8,     // counted string, write-only, gets passed on
    COUNT = 9,    // record read, read-only at run time, never settable
    MODE = 10,    // host writes and reads only; saved, no default
    TAG = 11,
    LEFT = 12,
    COLUMNS = 13,  // refused with 380 when Columns x Rows reaches 2500
    ROWS = 14,
    WIDTH = 15,  // horizontal twips
    FONTNAME = 16,
    FONTSIZE = 17,
    FONTBOLD = 18,
    COLOR = 19,  // 0x1003 / 0x1005 only; saved, no default; 0..15
    KEYS = 20,   // record then 0x1005, which the control passes on
    TABSTOP = 21,
    INDEX = 22,
    HWND_ = 23,
    TOP = 24,
    PROPERTY_COUNT = 25,
};

// Record offsets.
constexpr int OFF_SHORT = 0, OFF_LONG = 2, OFF_FLAG = 6, OFF_CAPTION = 8, OFF_COUNT = 12,
              OFF_MODE = 14, OFF_COLUMNS = 16, OFF_ROWS = 18, OFF_WIDTH = 20, OFF_COLOR = 24,
              OFF_KEYS = 26;
constexpr WORD INSTANCE_SIZE = 64;

struct Logged {
    HCTL control;
    UINT message;
    WPARAM wParam;
    std::string detail;
};

struct State {
    std::string label = "created";
    std::string data;
};

extern std::vector<Logged> log;
extern std::map<HCTL, State> states;
extern WORD versionAtCreate;
extern WORD modeAtCreate;

const ControlModel* model();
void reset();

// Typed calls through the host's table, as a control makes them.
template <typename Fn>
Fn host(WORD slot) {
    return reinterpret_cast<Fn>(vexlink::host::functionTable()[slot / 4]);
}

}  // namespace fake
