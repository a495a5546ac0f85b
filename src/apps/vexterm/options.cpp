#include "options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>
#include <utility>

#include "common/option_table.h"
#include "menu.h"
#include "vexplat/comm.h"
#include "vexplat/text.h"

namespace vexterm {
namespace {

struct Named {
    std::string_view name;
    int value;
};

// clang-format off
constexpr Named EMULATIONS[] = {
    // name     Emulation
    {"tty",     1},
    {"ansi",    2},
    {"vt52",    3},
    {"vt100",   4},
};

constexpr Named CAPTURE_MODES[] = {
    // name       CaptureMode
    {"standard",  0},
    {"binary",    1},
    {"visible",   2},
};

constexpr Named DISPLAYS[] = {
    // name       DisplayChoice
    {"auto",      int(DisplayChoice::Automatic)},
    {"desktop",   int(DisplayChoice::Desktop)},
    {"terminal",  int(DisplayChoice::Terminal)},
    {"headless",  int(DisplayChoice::Headless)},
};

constexpr Named FLOWS[] = {
    // name      Handshaking
    {"none",     int(Flow::None)},
    {"xonxoff",  int(Flow::XonXoff)},
    {"rtscts",   int(Flow::RtsCts)},
};

constexpr Named PARITIES[] = {
    // name    letter
    {"n",      'n'}, {"none",  'n'},
    {"e",      'e'}, {"even",  'e'},
    {"o",      'o'}, {"odd",   'o'},
    {"m",      'm'}, {"mark",  'm'},
    {"s",      's'}, {"space", 's'},
};

constexpr Named CHARSETS[] = {
    // name     Charset
    {"utf-8",   int(Charset::Utf8)},  {"utf8",  int(Charset::Utf8)},
    {"cp437",   int(Charset::Cp437)}, {"437",   int(Charset::Cp437)},
};

constexpr Named TIMESTAMP_FORMATS[] = {
    // name            Timestamps (tio's names)
    {"24hour",         int(Timestamps::Clock)},
    {"24hour-start",   int(Timestamps::SinceStart)},
    {"24hour-delta",   int(Timestamps::SincePrevious)},
    {"iso8601",        int(Timestamps::Iso8601)},
    {"epoch",          int(Timestamps::Epoch)},
    {"epoch-usec",     int(Timestamps::EpochMicroseconds)},
};

constexpr Named AUTO_SCROLLS[] = {
    // name         AutoScroll
    {"none",        0},
    {"vertical",    1},
    {"horizontal",  2},
    {"both",        3},
    {"keypress",    4},
};

// The far end's TERM, by Emulation (TTY knows no sequences at all).
constexpr const char* TERMS[] = {"dumb", "dumb", "ansi", "vt52", "vt100"};
// The same with vexterm's own terminfo entries, which say what the control does.
constexpr const char* OWN_TERMS[] = {"dumb", "dumb", "vexterm-ansi", "vexterm-vt52",
                                     "vexterm-vt100"};
constexpr const char* EMULATION_NAMES[] = {"none", "TTY", "ANSI", "VT52", "VT100"};
// clang-format on

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

template <std::size_t N>
std::optional<int> lookUp(const Named (&table)[N], std::string_view text) {
    const std::string wanted = lower(text);
    for (const Named& row : table)
        if (row.name == wanted) return row.value;
    return std::nullopt;
}

template <std::size_t N>
std::string choices(const Named (&table)[N]) {
    std::string out;
    for (const Named& row : table) out += (out.empty() ? "" : "|") + std::string(row.name);
    return out;
}

std::optional<long> number(std::string_view text, long min, long max) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

std::string colour(std::optional<int>& field, const char* name, std::string_view text) {
    auto value = number(text, 0, 15);
    if (!value) return std::string(name) + " takes a colour 0..15, not '" + std::string(text) + "'";
    field = static_cast<int>(*value);
    return {};
}

bool looksLikeSettings(std::string_view text) {
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) &&
           text.find(',') != std::string_view::npos;
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<PortChoice> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string word = lower(text);
    if (word == "pty" || word.rfind("pty:", 0) == 0) {
        if (word.size() == 4) return std::nullopt;  // "pty:" without a link
        return PortChoice{PortKind::Pty, "pty" + std::string(text.substr(3)), 1};
    }
    if (word == "loop") return PortChoice{PortKind::Loop, "loop", 1};
    if (vexplat::comm::isNetworkTarget(std::string(text)))
        return PortChoice{PortKind::Device, std::string(text), 1};
    if (word.size() > 3 && word.rfind("com", 0) == 0) {
        if (auto n = number(text.substr(3), 1, 99))
            return PortChoice{PortKind::ComNumber, "", int(*n)};
        return std::nullopt;
    }
    if (text.front() == '/' || text.front() == '.')
        return PortChoice{PortKind::Device, std::string(text), 1};
    // "ttyUSB0" for /dev/ttyUSB0, when there is such a device.
    if (text.find('/') == std::string_view::npos && exists("/dev/" + std::string(text)))
        return PortChoice{PortKind::Device, "/dev/" + std::string(text), 1};
    return std::nullopt;
}

std::optional<char> parseCommandKey(std::string_view text) {
    const std::string word = lower(text);
    std::string_view letter;
    for (std::string_view prefix : {"^", "ctrl-", "ctrl+", "c-"}) {
        if (word.rfind(prefix, 0) == 0) {
            letter = std::string_view(word).substr(prefix.size());
            break;
        }
    }
    if (letter.size() != 1) return std::nullopt;
    const char c = letter.front();
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
    // Ctrl-] and friends, as other terminal programs offer.
    if (c == ']' || c == '\\' || c == '^' || c == '_') return static_cast<char>(c - 0x40);
    return std::nullopt;
}

std::string commandKeyName(char key) {
    return std::string("Ctrl-") + static_cast<char>(key + 0x40);
}

const char* termFor(int emulation, bool ownEntries) {
    const int index = emulation < 0 || emulation > 4 ? 0 : emulation;
    return ownEntries ? OWN_TERMS[index] : TERMS[index];
}
const char* emulationName(int emulation) { return EMULATION_NAMES[std::clamp(emulation, 0, 4)]; }

namespace {

using Option = vexopt::Option<Options>;

template <std::size_t N>
std::string chosen(const Named (&table)[N], std::string_view text, int& field, const char* what) {
    if (auto found = lookUp(table, text)) {
        field = *found;
        return {};
    }
    return "unknown " + std::string(what) + " '" + std::string(text) + "' (" + choices(table) + ")";
}

std::string step(Options& o, Step::Kind kind, std::string_view text) {
    std::string error;
    auto bytes = decodeEscapes(text, error);
    if (!bytes) return (kind == Step::Kind::Send ? "--send " : "--expect ") + error;
    if (bytes->empty())
        return kind == Step::Kind::Send ? "--send needs a text" : "--expect needs a text";
    o.steps.push_back(Step{kind, std::move(*bytes)});
    return {};
}

std::string maps(ByteMaps& field, const char* option, std::string_view text) {
    std::string unknown;
    const auto parsed = parseByteMaps(text, unknown);
    if (!parsed)
        return "unknown " + std::string(option) + " map '" + unknown + "' (" + byteMapNames() + ")";
    field = *parsed;
    return {};
}

// clang-format off
constexpr Option OPTIONS[] = {
    {'e', "emulation", "tty|ansi|vt52|vt100", "terminal emulation (default vt100)",
     [](Options& o, std::string_view v) { return chosen(EMULATIONS, v, o.emulation, "emulation"); }},
    {'b', "scrollback", "ROWS",
     "scroll-back rows (default: as many as the control\n"
     "holds, 32767 cells: 409 rows at 80 columns);\n"
     "Shift-PageUp/PageDown and the wheel scroll back",
     [](Options& o, std::string_view v) -> std::string {
         auto rows = number(v, 0, 32767);
         if (!rows) return "scroll-back rows must be 0..32767, not '" + std::string(v) + "'";
         o.scrollRows = static_cast<int>(*rows);
         return {};
     }},
    {0, "echo", nullptr, "show what is typed (local echo)",
     [](Options& o, std::string_view) { o.echo = true; return std::string(); }},
    {'c', "capture", "FILE", "capture what is received to FILE (appends)",
     [](Options& o, std::string_view v) -> std::string {
         if (v.empty()) return "--capture needs a file name";
         o.captureFile = std::string(v);
         return {};
     }},
    {0, "capture-mode", "standard|binary|visible",
     "text with control codes, every byte, or the\n"
     "screen rows as they scroll off (default standard)",
     [](Options& o, std::string_view v) {
         return chosen(CAPTURE_MODES, v, o.captureMode, "capture mode");
     }},
    {0, "autoscroll", "none|vertical|horizontal|both|keypress",
     "how the view follows the cursor (default vertical)",
     [](Options& o, std::string_view v) { return chosen(AUTO_SCROLLS, v, o.autoScroll, "AutoScroll"); }},
    {0, "fg", "N", "text colour, palette 0..15 (default 7, grey)",
     [](Options& o, std::string_view v) { return colour(o.foreColor, "--fg", v); }},
    {0, "bg", "N", "background colour, palette 0..15 (default 0, black)",
     [](Options& o, std::string_view v) { return colour(o.backColor, "--bg", v); }},
    {0, "font", "NAME", "font face",
     [](Options& o, std::string_view v) { o.fontName = std::string(v); return std::string(); }},
    {0, "font-size", "POINTS", "font size",
     [](Options& o, std::string_view v) -> std::string {
         auto size = number(v, 1, 200);
         if (!size) return "--font-size takes 1..200 points, not '" + std::string(v) + "'";
         o.fontSize = static_cast<int>(*size);
         return {};
     }},
    {'d', "display", "auto|desktop|terminal|headless",
     "where to show the terminal (default: a desktop\n"
     "window when $DISPLAY or $WAYLAND_DISPLAY is set,\n"
     "else the terminal vexterm runs in)",
     [](Options& o, std::string_view v) -> std::string {
         int kind = 0;
         if (std::string refused = chosen(DISPLAYS, v, kind, "display"); !refused.empty())
             return refused;
         o.display = static_cast<DisplayChoice>(kind);
         return {};
     }},
    {0, "headless", nullptr, "show nothing; typed input comes from stdin",
     [](Options& o, std::string_view) { o.display = DisplayChoice::Headless; return std::string(); }},
    {0, "screenshot", "FILE", "write the window as PNG when vexterm ends",
     [](Options& o, std::string_view v) { o.screenshot = std::string(v); return std::string(); }},
    {0, "dump-text", "FILE", "write the screen's text to FILE when vexterm ends",
     [](Options& o, std::string_view v) { o.dumpText = std::string(v); return std::string(); }},
    {0, "quit-after", "MS", "end after MS milliseconds",
     [](Options& o, std::string_view v) -> std::string {
         auto ms = number(v, 0, 0x7FFFFFFF);
         if (!ms) return "--quit-after takes milliseconds, not '" + std::string(v) + "'";
         o.quitAfterMs = static_cast<std::uint32_t>(*ms);
         return {};
     }},
    {'k', "command-key", "KEY", "the command key (default ^A)",
     [](Options& o, std::string_view v) -> std::string {
         auto key = parseCommandKey(v);
         if (!key)
             return "the command key is a control key such as ^A or ctrl-], not '" +
                    std::string(v) + "'";
         o.commandKey = *key;
         return {};
     }},
    {0, "protocol", "xmodem|xmodem-1k|ymodem|zmodem|kermit|bplus",
     "the file transfer protocol (default zmodem)",
     [](Options& o, std::string_view v) -> std::string {
         const std::string name = lower(v);
         if (name != "xmodem" && name != "xmodem-1k" && name != "ymodem" && name != "zmodem" &&
             name != "kermit" && name != "bplus")
             return "unknown protocol '" + std::string(v) +
                    "' (xmodem|xmodem-1k|ymodem|zmodem|kermit|bplus)";
         o.protocol = name;
         return {};
     }},
    {0, "enq-start", "on|off",
     "with B+ chosen, the host's ENQ starts a receive (default on)",
     [](Options& o, std::string_view v) -> std::string {
         const std::string value = lower(v);
         if (value != "on" && value != "off") return "--enq-start takes on or off";
         o.enqStart = value == "on";
         return {};
     }},
    {0, "download-dir", "DIR", "where received files go (default: here)",
     [](Options& o, std::string_view v) -> std::string {
         struct stat info {};
         if (v.empty() || stat(std::string(v).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
             return "--download-dir: '" + std::string(v) + "' is not a directory";
         o.downloadDir = std::string(v);
         return {};
     }},
    {0, "baud", "RATE", "the rate, any the port takes, as the first field of SETTINGS",
     [](Options& o, std::string_view v) -> std::string {
         if (!number(v, 1, 0x7FFFFFFF)) return "--baud takes a rate in bits per second, not '" +
                                               std::string(v) + "'";
         o.rate = std::string(v);
         return {};
     }},
    {0, "parity", "none|even|odd|mark|space", "parity, as the second field of SETTINGS",
     [](Options& o, std::string_view v) {
         int letter = 0;
         std::string refused = chosen(PARITIES, v, letter, "parity");
         if (refused.empty()) o.parity = static_cast<char>(letter);
         return refused.empty() ? refused : "unknown parity '" + std::string(v) +
                                                "' (none|even|odd|mark|space)";
     }},
    {0, "databits", "5|6|7|8", "data bits, as the third field of SETTINGS",
     [](Options& o, std::string_view v) -> std::string {
         if (!number(v, 5, 8)) return "--databits takes 5..8, not '" + std::string(v) + "'";
         o.dataBits = std::string(v);
         return {};
     }},
    {0, "stopbits", "1|1.5|2", "stop bits, as the fourth field of SETTINGS",
     [](Options& o, std::string_view v) -> std::string {
         if (v != "1" && v != "1.5" && v != "2")
             return "--stopbits takes 1, 1.5 or 2, not '" + std::string(v) + "'";
         o.stopBits = std::string(v);
         return {};
     }},
    {0, "flow", "none|rtscts|xonxoff", "flow control (default none; the menu's w changes it)",
     [](Options& o, std::string_view v) -> std::string {
         int flow = 0;
         if (std::string refused = chosen(FLOWS, v, flow, "flow control"); !refused.empty())
             return refused;
         o.flow = static_cast<Flow>(flow);
         return {};
     }},
    {0, "omap", "MAP,...", "what typed bytes go out as, as picocom's --omap:\n"
     "crlf crcrlf igncr lfcr lfcrlf ignlf delbs bsdel\n"
     "spchex tabhex crhex lfhex 8bithex nrmhex",
     [](Options& o, std::string_view v) { return maps(o.outputMap, "--omap", v); }},
    {0, "imap", "MAP,...", "what received bytes show as, the same maps\n"
     "(as picocom's --imap)",
     [](Options& o, std::string_view v) { return maps(o.inputMap, "--imap", v); }},
    {0, "charset", "utf-8|cp437",
     "the far end's characters: UTF-8 (shown with the\n"
     "nearest glyph, typed keys sent as UTF-8) or code\n"
     "page 437 byte for byte (default: utf-8 when the\n"
     "locale is UTF-8, else cp437)",
     [](Options& o, std::string_view v) -> std::string {
         int charset = 0;
         if (std::string refused = chosen(CHARSETS, v, charset, "charset"); !refused.empty())
             return "unknown charset '" + std::string(v) + "' (utf-8|cp437)";
         o.charset = static_cast<Charset>(charset);
         return {};
     }},
    {0, "hex", nullptr, "show received bytes as hex codes (\"0d 0a \")",
     [](Options& o, std::string_view) { o.hex = true; return std::string(); }},
    {0, "hex-width", "N", "with --hex, a new line after every N bytes\n"
     "(tio's hexN, 1..4096); it turns --hex on",
     [](Options& o, std::string_view v) -> std::string {
         auto width = number(v, 1, 4096);
         if (!width) return "--hex-width takes 1..4096 bytes, not '" + std::string(v) + "'";
         o.hex = true;
         o.hexWidth = static_cast<int>(*width);
         return {};
     }},
    {'t', "timestamp", nullptr, "a timestamp before each received line; with\n"
     "--hex, after 200 ms without bytes",
     [](Options& o, std::string_view) {
         if (o.timestamps == Timestamps::Off) o.timestamps = Timestamps::Clock;
         return std::string();
     }},
    {0, "timestamp-format", "24hour|24hour-start|24hour-delta|iso8601|epoch|epoch-usec",
     "the timestamps' format, as tio's (default 24hour,\n"
     "\"hh:mm:ss.sss\"); it turns them on",
     [](Options& o, std::string_view v) -> std::string {
         int format = 0;
         if (std::string refused = chosen(TIMESTAMP_FORMATS, v, format, "timestamp format");
             !refused.empty())
             return refused;
         o.timestamps = static_cast<Timestamps>(format);
         return {};
     }},
    {0, "raw", nullptr, "headless: received bytes to stdout as they are,\n"
     "stdin to the line as it is (EOF: sent, then end)",
     [](Options& o, std::string_view) { o.raw = true; return std::string(); }},
    {0, "send", "TEXT", "send TEXT (\\r \\n \\t \\e \\0 \\\\ \\xHH); with --expect,\n"
     "in the order given; vexterm ends after the last",
     [](Options& o, std::string_view v) { return step(o, Step::Kind::Send, v); }},
    {0, "expect", "TEXT", "wait until TEXT has been received (escapes as\n"
     "--send); status 3 when it did not come in time",
     [](Options& o, std::string_view v) { return step(o, Step::Kind::Expect, v); }},
    {0, "timeout", "MS", "how long each --expect waits (default 10000;\n"
     "0 without limit)",
     [](Options& o, std::string_view v) -> std::string {
         auto ms = number(v, 0, 0x7FFFFFFF);
         if (!ms) return "--timeout takes milliseconds, not '" + std::string(v) + "'";
         o.timeoutMs = static_cast<std::uint32_t>(*ms);
         return {};
     }},
    {'q', "quiet", nullptr, "no greeting; headless, nothing of vexterm's own on stdout",
     [](Options& o, std::string_view) { o.quiet = true; return std::string(); }},
    {'l', "list", nullptr, "list the serial ports of this machine",
     [](Options& o, std::string_view) { o.list = true; return std::string(); }},
    {'h', "help", nullptr, "this text",
     [](Options& o, std::string_view) { o.help = true; return std::string(); }},
    {0, "version", nullptr, "the version",
     [](Options& o, std::string_view) { o.version = true; return std::string(); }},
};
// clang-format on

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string_view>& arguments) {
    ParseResult result;
    Options& o = result.options;
    o.charset = vexplat::text::localeIsUtf8() ? Charset::Utf8 : Charset::Cp437;
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };
    vexopt::Parsed parsed = vexopt::parse(OPTIONS, o, arguments, "vexterm");
    if (!parsed.error.empty()) return fail(parsed.error);
    std::vector<std::string_view> positional(parsed.positional.begin(), parsed.positional.end());

    if (positional.size() > 2)
        return fail("too many arguments: '" + std::string(positional[2]) + "'");
    // A lone Settings text is for the embedded default.
    if (positional.size() == 1 && looksLikeSettings(positional[0]))
        positional.insert(positional.begin(), "");
    if (!positional.empty() && !positional[0].empty()) {
        auto port = parsePort(positional[0]);
        if (!port) {
            return fail("'" + std::string(positional[0]) +
                        "' is not a port (a device path, COM1..COM99, pty, pty:LINK or loop; "
                        "vexterm --list shows the serial ports)");
        }
        o.port = *port;
    }
    if (positional.size() == 2) o.settings = std::string(positional[1]);
    if (!o.rate.empty()) o.settings = withSetting(o.settings, 0, o.rate);
    if (o.parity) o.settings = withSetting(o.settings, 1, std::string(1, o.parity));
    if (!o.dataBits.empty()) o.settings = withSetting(o.settings, 2, o.dataBits);
    if (!o.stopBits.empty()) o.settings = withSetting(o.settings, 3, o.stopBits);
    if (o.raw) {
        if (o.display == DisplayChoice::Desktop || o.display == DisplayChoice::Terminal)
            return fail(
                "--raw writes what is received to standard output: it shows nothing "
                "else (leave out --display)");
        // What --raw would otherwise leave undone without a word.
        const std::pair<bool, const char*> ignored[] = {
            {o.hex || o.hexWidth != 0, "--hex"},
            {o.timestamps != Timestamps::Off, "--timestamp"},
            {o.inputMap != 0, "--imap"},
            {o.outputMap != 0, "--omap"},
            {o.echo, "--echo"},
            {!o.captureFile.empty(), "--capture"},
        };
        for (const auto& [given, name] : ignored) {
            if (given)
                return fail(std::string("--raw passes the bytes as they are: leave out ") + name);
        }
        o.display = DisplayChoice::Headless;
    }
    return result;
}

const char* timestampsName(Timestamps format) {
    for (const Named& row : TIMESTAMP_FORMATS)
        if (row.value == int(format)) return row.name.data();
    return "off";
}

const char* flowName(Flow flow) {
    for (const Named& row : FLOWS)
        if (row.value == int(flow)) return row.name.data();
    return "none";
}

std::string withSetting(const std::string& settings, int field, const std::string& value) {
    static const char* const DEFAULTS[] = {"115200", "n", "8", "1"};
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = settings.find(',', from);
        std::string part = from <= settings.size() ? settings.substr(from, comma - from) : "";
        fields.push_back(part.empty() ? DEFAULTS[i] : part);
        from = comma == std::string::npos ? settings.size() + 1 : comma + 1;
    }
    fields[static_cast<std::size_t>(field)] = value;
    return fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3];
}

std::string usage() {
    return R"(usage: vexterm [OPTION...] [PORT] [SETTINGS]
A serial terminal. PORT is a device path (/dev/ttyUSB0, a /dev/serial/by-id name),
COM1..COM99 through the port map, "pty" (a new pseudo-terminal whose far end's
path is shown), "pty:LINK" (the same, also as the symlink LINK) or "loop" (what
is sent comes back). Without PORT, vexterm runs your shell on a pseudo-terminal,
like a serial console to this machine. SETTINGS is "rate,parity,data,stop",
default 115200,n,8,1; the rate is any the port takes (460800, 3000000 ...).

)" + vexopt::helpText(OPTIONS) +
           "\nThe command key, then a letter:\n" + menuHelp() +
           R"(A transfer's progress shows on the status line.
Shift-PageUp/PageDown and the mouse wheel scroll back; in the desktop window
Shift-Insert, Ctrl-Shift-V and a middle click paste (a middle click pastes what
was selected on the text terminal).
Ending: vexterm also ends when the embedded shell exits. In headless mode it
ends when the far end hangs up.
With --send/--expect, vexterm does each in turn, then ends once what it sent
has left.
Exit status: 0 normally, 1 when the port cannot be opened or vexterm cannot
go on, 2 for a bad command line (SETTINGS the port does not take among them),
3 when an --expect's text did not come within --timeout, 4 when the line
ended (the far end hung up, the device went) before it came.
)";
}

}  // namespace vexterm
