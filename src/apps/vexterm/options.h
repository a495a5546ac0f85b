// The command line of vexterm: what to open and how to show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_maps.h"
#include "receive_view.h"
#include "script.h"

namespace vexterm {

enum class DisplayChoice { Automatic, Desktop, Terminal, Headless };

// What PORT names. Embedded: no PORT, the user's shell on a pseudo-terminal.
enum class PortKind { Embedded, Device, ComNumber, Pty, Loop };

struct PortChoice {
    PortKind kind = PortKind::Embedded;
    std::string target;  // device path, or "pty" / "pty:LINK" / "loop"
    int comNumber = 1;   // COMn; the other kinds are mapped onto COM1
};

// The control's Handshaking values.
enum class Flow { None = 0, XonXoff = 1, RtsCts = 2 };

struct Options {
    PortChoice port;
    std::string settings = "115200,n,8,1";
    // Parts of SETTINGS given by their own options; they win over SETTINGS.
    std::string rate;
    char parity = 0;
    std::string dataBits;
    std::string stopBits;
    Flow flow = Flow::None;
    ByteMaps outputMap = 0;  // what a typed byte becomes on its way out (--omap)
    ByteMaps inputMap = 0;   // what a received byte shows as (--imap)
    // The far end's characters; the default follows the locale.
    Charset charset = Charset::Cp437;
    bool hex = false;  // received bytes shown as their hex codes
    int hexWidth = 0;  // and a new line after this many (0: none)
    Timestamps timestamps = Timestamps::Off;
    int emulation = 4;  // the control's Emulation value: 1 TTY, 2 Ansi, 3 VT52, 4 VT100
    // Scroll-back rows; the control holds at most 32767 cells of it, so
    // wider screens get fewer (409 rows at 80 columns).
    int scrollRows = 32767;
    bool echo = false;
    std::string captureFile;
    int captureMode = 0;  // 0 Standard, 1 Binary, 2 Visible
    int autoScroll = 1;
    std::optional<int> foreColor;
    std::optional<int> backColor;
    std::string fontName;
    std::optional<int> fontSize;
    DisplayChoice display = DisplayChoice::Automatic;
    std::string screenshot;
    std::string dumpText;
    std::optional<std::uint32_t> quitAfterMs;
    char commandKey = 0x01;   // Ctrl-A
    std::string protocol;     // the file transfer protocol, lower case; empty: ZModem
    std::string downloadDir;  // where received files go; empty: the working directory
    bool enqStart = true;     // B+ chosen: the host's ENQ starts a receive
    bool quiet = false;       // nothing of vexterm's own on stdout or the status line's start
    // Headless, the line's bytes as they are: received to stdout, stdin to the line.
    bool raw = false;
    std::vector<Step> steps;          // --send and --expect, in their order
    std::uint32_t timeoutMs = 10000;  // each --expect's wait; 0: without limit
    bool list = false;
    bool help = false;
    bool version = false;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line was understood
};

ParseResult parseCommandLine(const std::vector<std::string_view>& arguments);

// "COM3", "/dev/ttyUSB0", "ttyUSB0", "pty", "pty:/tmp/link", "loop".
std::optional<PortChoice> parsePort(std::string_view text);

// "^A", "ctrl-a", "C-a" -> 0x01.
std::optional<char> parseCommandKey(std::string_view text);
// 0x01 -> "Ctrl-A".
std::string commandKeyName(char key);

// The TERM the far end of the embedded default gets for an emulation: one of
// vexterm's own terminfo entries, or the nearest common one without them.
const char* termFor(int emulation, bool ownEntries);
const char* emulationName(int emulation);

std::string usage();

const char* flowName(Flow flow);
// "24hour" and tio's other names; "off".
const char* timestampsName(Timestamps format);
// "rate,parity,data,stop" with one of its fields replaced (0 rate, 1 parity,
// 2 data bits, 3 stop bits); fields missing from `settings` are the defaults'.
std::string withSetting(const std::string& settings, int field, const std::string& value);

}  // namespace vexterm
