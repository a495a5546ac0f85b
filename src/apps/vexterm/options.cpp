#include "options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>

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

const char* termFor(int emulation) { return TERMS[std::clamp(emulation, 0, 4)]; }
const char* emulationName(int emulation) { return EMULATION_NAMES[std::clamp(emulation, 0, 4)]; }

ParseResult parseCommandLine(const std::vector<std::string_view>& arguments) {
    ParseResult result;
    Options& o = result.options;
    std::vector<std::string_view> positional;
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        std::string_view value;
        bool hasValue = false;
        if (argument.rfind("--", 0) == 0) {
            if (auto equals = argument.find('='); equals != std::string_view::npos) {
                value = argument.substr(equals + 1);
                argument = argument.substr(0, equals);
                hasValue = true;
            }
        }
        auto takeValue = [&]() -> std::optional<std::string_view> {
            if (hasValue) return value;
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        auto need = [&](std::string_view what) -> std::optional<std::string_view> {
            auto got = takeValue();
            if (!got) result.error = std::string(argument) + " needs " + std::string(what);
            return got;
        };

        if (argument == "-h" || argument == "--help") {
            o.help = true;
        } else if (argument == "--version") {
            o.version = true;
        } else if (argument == "-l" || argument == "--list") {
            o.list = true;
        } else if (argument == "-e" || argument == "--emulation") {
            auto text = need(choices(EMULATIONS));
            if (!text) return result;
            auto found = lookUp(EMULATIONS, *text);
            if (!found)
                return fail("unknown emulation '" + std::string(*text) + "' (" +
                            choices(EMULATIONS) + ")");
            o.emulation = *found;
        } else if (argument == "-b" || argument == "--scrollback") {
            auto text = need("a number of rows");
            if (!text) return result;
            auto rows = number(*text, 0, 32767);
            if (!rows)
                return fail("scroll-back rows must be 0..32767, not '" + std::string(*text) + "'");
            o.scrollRows = static_cast<int>(*rows);
        } else if (argument == "--echo") {
            o.echo = true;
        } else if (argument == "-c" || argument == "--capture") {
            auto text = need("a file name");
            if (!text) return result;
            if (text->empty()) return fail("--capture needs a file name");
            o.captureFile = std::string(*text);
        } else if (argument == "--capture-mode") {
            auto text = need(choices(CAPTURE_MODES));
            if (!text) return result;
            auto found = lookUp(CAPTURE_MODES, *text);
            if (!found)
                return fail("unknown capture mode '" + std::string(*text) + "' (" +
                            choices(CAPTURE_MODES) + ")");
            o.captureMode = *found;
        } else if (argument == "--autoscroll") {
            auto text = need(choices(AUTO_SCROLLS));
            if (!text) return result;
            auto found = lookUp(AUTO_SCROLLS, *text);
            if (!found)
                return fail("unknown AutoScroll '" + std::string(*text) + "' (" +
                            choices(AUTO_SCROLLS) + ")");
            o.autoScroll = *found;
        } else if (argument == "--fg" || argument == "--bg") {
            auto text = need("a colour 0..15");
            if (!text) return result;
            auto colour = number(*text, 0, 15);
            if (!colour)
                return fail(std::string(argument) + " takes a colour 0..15, not '" +
                            std::string(*text) + "'");
            (argument == "--fg" ? o.foreColor : o.backColor) = static_cast<int>(*colour);
        } else if (argument == "--font") {
            auto text = need("a font name");
            if (!text) return result;
            o.fontName = std::string(*text);
        } else if (argument == "--font-size") {
            auto text = need("a size in points");
            if (!text) return result;
            auto size = number(*text, 1, 200);
            if (!size)
                return fail("--font-size takes 1..200 points, not '" + std::string(*text) + "'");
            o.fontSize = static_cast<int>(*size);
        } else if (argument == "-d" || argument == "--display") {
            auto text = need("auto|desktop|terminal|headless");
            if (!text) return result;
            const std::string kind = lower(*text);
            if (kind == "auto")
                o.display = DisplayChoice::Automatic;
            else if (kind == "desktop")
                o.display = DisplayChoice::Desktop;
            else if (kind == "terminal")
                o.display = DisplayChoice::Terminal;
            else if (kind == "headless")
                o.display = DisplayChoice::Headless;
            else
                return fail("unknown display '" + std::string(*text) +
                            "' (auto|desktop|terminal|headless)");
        } else if (argument == "--headless") {
            o.display = DisplayChoice::Headless;
        } else if (argument == "--screenshot") {
            auto text = need("a PNG file name");
            if (!text) return result;
            o.screenshot = std::string(*text);
        } else if (argument == "--dump-text") {
            auto text = need("a file name");
            if (!text) return result;
            o.dumpText = std::string(*text);
        } else if (argument == "--quit-after") {
            auto text = need("milliseconds");
            if (!text) return result;
            auto ms = number(*text, 0, 0x7FFFFFFF);
            if (!ms)
                return fail("--quit-after takes milliseconds, not '" + std::string(*text) + "'");
            o.quitAfterMs = static_cast<std::uint32_t>(*ms);
        } else if (argument == "-k" || argument == "--command-key") {
            auto text = need("a key such as ^A");
            if (!text) return result;
            auto key = parseCommandKey(*text);
            if (!key)
                return fail("the command key is a control key such as ^A or ctrl-], not '" +
                            std::string(*text) + "'");
            o.commandKey = *key;
        } else if (argument == "--protocol") {
            auto text = need("xmodem|xmodem-1k|ymodem|zmodem");
            if (!text) return result;
            const std::string name = lower(*text);
            if (name != "xmodem" && name != "xmodem-1k" && name != "ymodem" && name != "zmodem")
                return fail("unknown protocol '" + std::string(*text) +
                            "' (xmodem|xmodem-1k|ymodem|zmodem)");
            o.protocol = name;
        } else if (argument == "--download-dir") {
            auto text = need("a directory");
            if (!text) return result;
            struct stat info {};
            if (text->empty() || stat(std::string(*text).c_str(), &info) != 0 ||
                !S_ISDIR(info.st_mode))
                return fail("--download-dir: '" + std::string(*text) + "' is not a directory");
            o.downloadDir = std::string(*text);
        } else if (argument.size() > 1 && argument.front() == '-') {
            return fail("unknown option '" + std::string(argument) + "'");
        } else {
            positional.push_back(argument);
        }
        if (!result.error.empty()) return result;
    }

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
    return result;
}

std::string usage() {
    return R"(usage: vexterm [OPTION...] [PORT] [SETTINGS]
A serial terminal. PORT is a device path (/dev/ttyUSB0, a /dev/serial/by-id name),
COM1..COM99 through the port map, "pty" (a new pseudo-terminal whose far end's
path is shown), "pty:LINK" (the same, also as the symlink LINK) or "loop" (what
is sent comes back). Without PORT, vexterm runs your shell on a pseudo-terminal,
like a serial console to this machine. SETTINGS is "rate,parity,data,stop",
default 115200,n,8,1.

  -e, --emulation tty|ansi|vt52|vt100   terminal emulation (default vt100)
  -b, --scrollback ROWS       scroll-back rows (default 400)
      --echo                  show what is typed (local echo)
  -c, --capture FILE          capture what is received to FILE (appends)
      --capture-mode standard|binary|visible
                              text with control codes, every byte, or the
                              screen rows as they scroll off (default standard)
      --autoscroll none|vertical|horizontal|both|keypress
                              how the view follows the cursor (default vertical)
      --fg N, --bg N          text and background colour, palette 0..15
                              (default 7 on 0, grey on black)
      --font NAME             font face; --font-size POINTS its size
  -d, --display auto|desktop|terminal|headless
                              where to show the terminal (default: a desktop
                              window when $DISPLAY or $WAYLAND_DISPLAY is set,
                              else the terminal vexterm runs in)
      --headless              show nothing; typed input comes from stdin
      --screenshot FILE       write the window as PNG when vexterm ends
      --dump-text FILE        write the screen's text to FILE when vexterm ends
      --quit-after MS         end after MS milliseconds
  -k, --command-key KEY       the command key (default ^A)
      --protocol xmodem|xmodem-1k|ymodem|zmodem
                              the file transfer protocol (default zmodem)
      --download-dir DIR      where received files go (default: here)
  -l, --list                  list the serial ports of this machine
  -h, --help                  this text;  --version  the version

The command key, then a letter: q quit, b send break, d toggle DTR, r toggle
RTS, i show line states and settings, s change settings, c start or stop
capture, x clear the screen, p choose the transfer protocol, f send a file,
g receive files, a abort the transfer, k send the command key itself, Esc
nothing. A transfer's progress shows on the status line.
Ending: vexterm also ends when the embedded shell exits. In headless mode it
ends when the far end hangs up.
Exit status: 0 normally, 1 when the port cannot be opened or vexterm cannot
go on, 2 for a bad command line.
)";
}

}  // namespace vexterm
