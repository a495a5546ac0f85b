#include "serial_commands.h"

#include <vexplat/comm.h>

#include <string>

#include "format.h"
#include "interpreter.h"

namespace vexsh {
namespace {

namespace comm = vexplat::comm;

constexpr int MAX_PORT = 99;

// "COMn" (any case), n 1..99.
int portNumber(const Arguments& args, std::size_t i) {
    const std::string word = args.word(i, "COMn");
    bool valid = word.size() > 3 && word.size() <= 5;
    for (std::size_t k = 0; valid && k < 3; ++k) valid = (word[k] | 0x20) == "com"[k];
    for (std::size_t k = 3; valid && k < word.size(); ++k) valid = word[k] >= '0' && word[k] <= '9';
    const int number = valid ? std::stoi(word.substr(3)) : 0;
    if (number < 1 || number > MAX_PORT)
        throw ScriptError("expected COM1..COM99, got '" + word + "'");
    return number;
}

bool onOff(const Arguments& args, std::size_t i) { return args.number(i, "0 or 1", 0, 1) != 0; }

void port(Interpreter& vexsh, const Arguments& args) {
    const int number = portNumber(args, 0);
    const std::string peer = comm::mapPort(number, args.path(1));
    if (!peer.empty()) vexsh.print(peer);
}

void rate(Interpreter& vexsh, const Arguments& args) {
    const int number = portNumber(args, 0);
    if (args.size() == 1) {
        vexsh.print(std::to_string(comm::portRate(number)));
        return;
    }
    const auto bitsPerSecond = static_cast<unsigned>(args.number(1, "a rate", 0, 0x7FFFFFFF));
    if (!comm::mapPortRate(number, bitsPerSecond)) vexsh.print("error 380");
}

void expectArguments(const Arguments& args, std::size_t count, const char* usage) {
    if (args.size() != count) throw ScriptError(std::string("usage: peer COMn ") + usage);
}

void peer(Interpreter& vexsh, const Arguments& args) {
    const int number = portNumber(args, 0);
    switch (args.choice(1, {"send", "recv", "line", "lines", "error", "hold"})) {
        case 0:
            expectArguments(args, 3, "send STRING");
            if (args[2].kind != Token::Kind::String) throw ScriptError("peer send takes a string");
            comm::simSend(number, args[2].text);
            break;
        case 1:
            expectArguments(args, 2, "recv");
            vexsh.print(quote(comm::simReceive(number)));
            break;
        case 2: {
            expectArguments(args, 4, "line cts|dsr|cd|ring 0|1");
            constexpr comm::SimLine LINES[] = {comm::SimLine::Cts, comm::SimLine::Dsr,
                                               comm::SimLine::Cd, comm::SimLine::Ring};
            comm::simSetLine(number, LINES[args.choice(2, {"cts", "dsr", "cd", "ring"})],
                             onOff(args, 3));
            break;
        }
        case 3: {
            expectArguments(args, 2, "lines");
            const comm::SimLines lines = comm::simLines(number);
            vexsh.print("dtr=" + std::to_string(lines.dtr ? 1 : 0) +
                        " rts=" + std::to_string(lines.rts ? 1 : 0) +
                        " break=" + std::to_string(lines.brk ? 1 : 0));
            break;
        }
        case 4: {
            expectArguments(args, 3, "error frame|parity|overrun|break|rxover");
            constexpr comm::SimError ERRORS[] = {comm::SimError::Frame, comm::SimError::Parity,
                                                 comm::SimError::Overrun, comm::SimError::Break,
                                                 comm::SimError::ReceiveOverflow};
            comm::simInjectError(
                number, ERRORS[args.choice(2, {"frame", "parity", "overrun", "break", "rxover"})]);
            break;
        }
        case 5:
            expectArguments(args, 3, "hold 0|1");
            comm::simHold(number, onOff(args, 2));
            break;
    }
}

constexpr std::size_t ANY = SIZE_MAX;

// clang-format off
constexpr CommandRow SERIAL_COMMANDS[] = {
    // name    usage                 help                                                  arguments handler
    {"port",   "COMn TARGET",        "map COMn to sim|loop|pty|a device (pty: the peer)",  2,  2,   port},
    {"rate",   "COMn [N]",           "run COMn at N bits/s whatever Settings says (0: Settings'); alone: the line's rate", 1, 2, rate},
    {"peer",   "COMn ACTION...",     "far end of a sim port: send S|recv|line L 0|1|lines|error E|hold 0|1", 2, ANY, peer},
};
// clang-format on

}  // namespace

std::span<const CommandRow> serialCommandTable() { return SERIAL_COMMANDS; }

}  // namespace vexsh
