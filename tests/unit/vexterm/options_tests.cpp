// The command line: what each form of PORT opens, and what is refused.
#include <gtest/gtest.h>

#include "options.h"

namespace {

using vexterm::DisplayChoice;
using vexterm::parseCommandLine;
using vexterm::PortKind;

vexterm::ParseResult parse(std::vector<std::string_view> arguments) {
    return parseCommandLine(arguments);
}

TEST(VextermOptions, PortFormsAndSettings) {
    struct Case {
        std::vector<std::string_view> arguments;
        PortKind kind;
        std::string target;
        int comNumber;
        std::string settings;
    };
    const Case cases[] = {
        // Nothing given: the shell on a pty, at the default settings.
        {{}, PortKind::Embedded, "", 1, "115200,n,8,1"},
        // A lone Settings text is for the embedded default, not a port name.
        {{"9600,e,7,1"}, PortKind::Embedded, "", 1, "9600,e,7,1"},
        {{"/dev/ttyUSB0", "19200,n,8,2"}, PortKind::Device, "/dev/ttyUSB0", 1, "19200,n,8,2"},
        {{"./link"}, PortKind::Device, "./link", 1, "115200,n,8,1"},
        {{"com7"}, PortKind::ComNumber, "", 7, "115200,n,8,1"},
        {{"COM99"}, PortKind::ComNumber, "", 99, "115200,n,8,1"},
        {{"pty"}, PortKind::Pty, "pty", 1, "115200,n,8,1"},
        {{"pty:/tmp/far"}, PortKind::Pty, "pty:/tmp/far", 1, "115200,n,8,1"},
        {{"loop", "300,n,8,1"}, PortKind::Loop, "loop", 1, "300,n,8,1"},
        {{"rfc2217://board:3001"}, PortKind::Device, "rfc2217://board:3001", 1, "115200,n,8,1"},
        {{"tcp:10.0.0.2:4001"}, PortKind::Device, "tcp:10.0.0.2:4001", 1, "115200,n,8,1"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        ASSERT_EQ(result.error, "") << c.arguments.size();
        EXPECT_EQ(result.options.port.kind, c.kind);
        EXPECT_EQ(result.options.port.target, c.target);
        EXPECT_EQ(result.options.port.comNumber, c.comNumber);
        EXPECT_EQ(result.options.settings, c.settings);
    }
}

TEST(VextermOptions, RefusedCommandLinesSayWhatIsWrong) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string_view mentions;
    };
    const Case cases[] = {
        {{"COM0"}, "is not a port"},    // port numbers start at 1
        {{"COM100"}, "is not a port"},  // and end at 99
        {{"pty:"}, "is not a port"},    // a link needs a name
        {{"nosuchthing"}, "vexterm --list"},
        {{"--emulation", "vt220"}, "tty|ansi|vt52|vt100"},
        {{"--emulation"}, "needs"},
        {{"--scrollback", "-1"}, "0..32767"},
        {{"--fg", "16"}, "0..15"},
        {{"--capture-mode", "raw"}, "standard|binary|visible"},
        {{"--command-key", "a"}, "control key"},
        {{"--display", "x11"}, "auto|desktop|terminal|headless"},
        {{"--frobnicate"}, "unknown option"},
        {{"loop", "9600,n,8,1", "extra"}, "too many"},
        // --raw passes bytes unchanged: what would change or keep them is refused.
        {{"--raw", "--hex"}, "leave out --hex"},
        {{"--raw", "--hex-width", "16"}, "leave out --hex"},
        {{"--raw", "-t"}, "leave out --timestamp"},
        {{"--raw", "--imap", "crlf"}, "leave out --imap"},
        {{"--omap", "lfcrlf", "--raw"}, "leave out --omap"},
        {{"--raw", "--echo"}, "leave out --echo"},
        {{"--raw", "--capture", "log.bin"}, "leave out --capture"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        EXPECT_NE(result.error.find(c.mentions), std::string::npos)
            << c.arguments.front() << ": " << result.error;
    }
}

TEST(VextermOptions, TerminalOptionsReachTheirFields) {
    const auto result = parse({"-e",
                               "ANSI",
                               "--scrollback=50",
                               "--echo",
                               "--capture",
                               "log.txt",
                               "--capture-mode",
                               "visible",
                               "--autoscroll",
                               "keypress",
                               "--fg",
                               "14",
                               "--bg",
                               "4",
                               "--font-size",
                               "12",
                               "--headless",
                               "--screenshot",
                               "s.png",
                               "--quit-after",
                               "500",
                               "-k",
                               "^]",
                               "loop"});
    ASSERT_EQ(result.error, "");
    const vexterm::Options& o = result.options;
    EXPECT_EQ(o.emulation, 2);
    EXPECT_EQ(o.scrollRows, 50);
    EXPECT_TRUE(o.echo);
    EXPECT_EQ(o.captureFile, "log.txt");
    EXPECT_EQ(o.captureMode, 2);
    EXPECT_EQ(o.autoScroll, 4);
    EXPECT_EQ(o.foreColor, 14);
    EXPECT_EQ(o.backColor, 4);
    EXPECT_EQ(o.fontSize, 12);
    EXPECT_EQ(o.display, DisplayChoice::Headless);
    EXPECT_EQ(o.screenshot, "s.png");
    EXPECT_EQ(o.quitAfterMs, 500u);
    EXPECT_EQ(o.commandKey, 0x1D);
}

TEST(VextermOptions, GnuFormsOfOptionsAndArguments) {
    // An argument glued to its letter or after '=', letters bundled, options
    // after the port, and "--" ending the options.
    auto result = parse({"-b50", "loop", "-lh", "--command-key=^]", "--", "9600,n,8,1"});
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.options.scrollRows, 50);
    EXPECT_TRUE(result.options.list);
    EXPECT_TRUE(result.options.help);
    EXPECT_EQ(result.options.commandKey, 0x1D);
    EXPECT_EQ(result.options.port.kind, PortKind::Loop);
    EXPECT_EQ(result.options.settings, "9600,n,8,1");
    // After "--" a word that looks like an option is a port name.
    result = parse({"--", "--list"});
    EXPECT_NE(result.error.find("'--list' is not a port"), std::string::npos) << result.error;
    // The letter of an unknown option, the name of a long one.
    EXPECT_EQ(parse({"-lz"}).error, "unknown option '-z'");
    EXPECT_EQ(parse({"--nosuch=3"}).error, "unknown option '--nosuch'");
    EXPECT_EQ(parse({"-e"}).error, "-e needs tty|ansi|vt52|vt100");
    EXPECT_EQ(parse({"--emulation"}).error, "--emulation needs tty|ansi|vt52|vt100");
    // A flag takes no value.
    EXPECT_NE(parse({"--echo=1"}).error, "");
}

TEST(VextermOptions, LineShapeOptionsOverrideTheirSettingsField) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string settings;
    };
    const Case cases[] = {
        {{"--parity", "even", "loop"}, "115200,e,8,1"},
        {{"--baud=921600", "--stopbits", "1.5", "loop", "9600,o,7,2"}, "921600,o,7,1.5"},
        {{"--databits", "5", "--parity", "s", "loop", "300"}, "300,s,5,1"},
        {{"--flow", "xonxoff", "loop"}, "115200,n,8,1"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(result.options.settings, c.settings);
    }
    EXPECT_EQ(parse({"--flow", "rtscts"}).options.flow, vexterm::Flow::RtsCts);
    auto mapped = [](vexterm::ByteMaps maps, char byte) {
        std::string out;
        vexterm::applyByteMaps(maps, byte, out);
        return out;
    };
    const auto maps = parse({"--omap=crlf,bsdel,ignlf"}).options.outputMap;
    EXPECT_EQ(mapped(maps, '\r'), "\n");
    EXPECT_EQ(mapped(maps, '\b'), "\x7F");
    EXPECT_EQ(mapped(maps, '\n'), "");
    EXPECT_EQ(mapped(maps, 'x'), "x");
    EXPECT_EQ(parse({"--imap", "CRCRLF"}).options.inputMap,
              parse({"--omap=crcrlf"}).options.outputMap);
    EXPECT_NE(parse({"--omap", "crlf,nosuch"}).error.find("'nosuch'"), std::string::npos);
    EXPECT_NE(parse({"--imap", "lfcrlf,x"}).error.find("--imap map 'x'"), std::string::npos);
    EXPECT_NE(parse({"--flow", "dsr"}).error.find("none|xonxoff|rtscts"), std::string::npos);
    EXPECT_NE(parse({"--parity", "x"}).error.find("none|even|odd|mark|space"), std::string::npos);
    EXPECT_NE(parse({"--databits", "9"}).error.find("5..8"), std::string::npos);
    EXPECT_NE(parse({"--stopbits", "3"}).error.find("1, 1.5 or 2"), std::string::npos);
    EXPECT_NE(parse({"--baud", "fast"}).error.find("rate"), std::string::npos);
}

TEST(VextermOptions, CommandKeysAndTermNames) {
    EXPECT_EQ(vexterm::parseCommandKey("^A"), '\x01');
    EXPECT_EQ(vexterm::parseCommandKey("ctrl-x"), '\x18');
    EXPECT_EQ(vexterm::parseCommandKey("C-t"), '\x14');
    EXPECT_EQ(vexterm::parseCommandKey("^AB"), std::nullopt);
    EXPECT_EQ(vexterm::commandKeyName('\x01'), "Ctrl-A");
    EXPECT_EQ(vexterm::commandKeyName('\x1D'), "Ctrl-]");
    // The far end of the embedded default is told what it talks to.
    EXPECT_STREQ(vexterm::termFor(1, true), "dumb");
    EXPECT_STREQ(vexterm::termFor(2, true), "vexterm-ansi");
    EXPECT_STREQ(vexterm::termFor(3, true), "vexterm-vt52");
    EXPECT_STREQ(vexterm::termFor(4, true), "vexterm-vt100");
    EXPECT_STREQ(vexterm::termFor(4, false), "vt100");
}

}  // namespace
