/*
 * Implements the core script commands and the table that joins them with the serial, screen, input
 * and dialog groups. A command name is looked up with findCommand; the handler in its row takes
 * typed values out of Arguments, acts on the interpreter and prints the result. Two kinds of
 * failure are kept apart: a malformed command throws ScriptError, while an error number from the
 * control library is printed as "error N" output by the handlers that expect one. Arguments does
 * not check its indexes, so a handler relies on the argument counts in its row having been
 * enforced before it runs.
 */
#include "commands.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>

#include "dialog_commands.h"
#include "format.h"
#include "input_commands.h"
#include "interpreter.h"
#include "screen_commands.h"
#include "serial_commands.h"

namespace vexsh {

// Accepts bare words only: a quoted string is refused even when its text would be a valid name.
// `what` goes into the message, as in "expected a control name, got '5'".
std::string Arguments::word(std::size_t i, std::string_view what) const {
    if (tokens_[i].kind != Token::Kind::Word)
        throw ScriptError("expected " + std::string(what) + ", got '" + tokens_[i].text + "'");
    return tokens_[i].text;
}

// Both bounds are inclusive. Callers narrow the result with casts, so the range passed here is
// what keeps a value from being silently cut down.
std::int64_t Arguments::number(std::size_t i, std::string_view what, std::int64_t min,
                               std::int64_t max) const {
    const Token& token = tokens_[i];
    if (token.kind != Token::Kind::Number)
        throw ScriptError("expected a number for " + std::string(what) + ", got '" + token.text +
                          "'");
    if (token.number < min || token.number > max)
        throw ScriptError(std::string(what) + " out of range: " + token.text);
    return token.number;
}

// A file whose name reads as a number must be quoted in the script, since a number token is
// refused here.
std::string Arguments::path(std::size_t i) const {
    if (tokens_[i].kind == Token::Kind::Number)
        throw ScriptError("expected a file name, got '" + tokens_[i].text + "'");
    return tokens_[i].text;
}

vexlink::Value Arguments::value(std::size_t i) const {
    const Token& token = tokens_[i];
    switch (token.kind) {
        case Token::Kind::Number:
            // Going through uint32_t keeps the low 32 bits, so both signed and unsigned spellings
            // work: 0x80000005 is 2147483653 as a 64-bit number and becomes -2147483643.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(token.number));
        case Token::Kind::String:
            return token.text;
        case Token::Kind::Word:
            break;
    }
    throw ScriptError("a value is a number or a quoted string, not '" + token.text + "'");
}

// Returns the position in `choices`, so callers compare with 0 and the order of their list
// matters. A quoted string never matches, even with the right text.
std::size_t Arguments::choice(std::size_t i,
                              std::initializer_list<std::string_view> choices) const {
    std::string joined;
    for (std::size_t k = 0; k < choices.size(); ++k) {
        std::string_view candidate = choices.begin()[k];
        if (tokens_[i].kind == Token::Kind::Word && tokens_[i].text == candidate) return k;
        // Builds the error text while searching, so a complete list such as "virtual|real" exists
        // once nothing has matched.
        joined += (k ? "|" : "") + std::string(candidate);
    }
    throw ScriptError("expected " + joined + ", got '" + tokens_[i].text + "'");
}

Arguments::Property Arguments::property(std::size_t i) const {
    std::string text = word(i, "NAME.Prop");
    // Splits at the first dot: "A.B.C" gives control "A" and name "B.C". Whether the control or
    // the property exists is left to the caller.
    auto dot = text.find('.');
    // Refuses a word with no dot, with nothing before it (".Prop") or with nothing after it
    // ("NAME.").
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
        throw ScriptError("expected NAME.Prop, got '" + text + "'");
    return {text.substr(0, dot), text.substr(dot + 1)};
}

namespace {

constexpr std::size_t ANY = SIZE_MAX;

std::string errorLine(int number) { return "error " + std::to_string(number); }

void echo(Interpreter& vexsh, const Arguments& args) {
    std::string line;
    // Tokens are joined by one space, whatever spacing the script had between them; spaces inside
    // a string are kept. With no arguments this prints an empty line.
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i].text;
    vexsh.print(std::move(line));
}

void help(Interpreter& vexsh, const Arguments&) {
    for (auto& line : helpLines()) vexsh.print(std::move(line));
}

void host(Interpreter& vexsh, const Arguments& args) {
    if (args.choice(0, {"version", "mode"}) == 0) {
        auto version = args.number(1, "host version", 0, 0xFFFF);
        // The range check above guards the cast to 16 bits; this one narrows the range to the two
        // accepted versions.
        if (version != 0x0100 && version != 0x0300)
            throw ScriptError("host version is 0x0100 or 0x0300");
        vexsh.application().setHostVersion(static_cast<std::uint16_t>(version));
    } else {
        bool run = args.choice(1, {"run", "design"}) == 0;
        vexsh.application().setMode(run ? vexlink::Mode::Run : vexlink::Mode::Design);
    }
}

void clock(Interpreter& vexsh, const Arguments& args) {
    bool isVirtual = args.choice(0, {"virtual", "real"}) == 0;
    vexsh.useClock(isVirtual ? vexplat::ClockKind::Virtual : vexplat::ClockKind::Real);
}

void newControl(Interpreter& vexsh, const Arguments& args) {
    vexsh.addControl(args.word(0, "a control name"));
}

void destroy(Interpreter& vexsh, const Arguments& args) {
    vexsh.removeControl(args.word(0, "a control name"));
}

void set(Interpreter& vexsh, const Arguments& args) {
    auto property = args.property(0);
    auto value = args.value(1);
    // A non-zero return is a normal result here, printed so that a script can show a refused
    // assignment as output.
    int error = vexsh.control(property.control).trySet(property.name, value);
    vexsh.print(error ? errorLine(error) : "ok");
}

void get(Interpreter& vexsh, const Arguments& args) {
    auto property = args.property(0);
    vexlink::Value value;
    int error = vexsh.control(property.control).tryGet(property.name, value);
    // The value is formatted only when the error number is 0.
    vexsh.print(error ? errorLine(error) : formatValue(value));
}

void msg(Interpreter& vexsh, const Arguments& args) {
    auto name = args.word(0, "a control name");
    auto message = args.number(1, "the message", 0, 0xFFFF);
    // The range covers signed and unsigned 16-bit spellings: -1 and 0xFFFF both reach the control
    // as 65535. lParam is reduced to 32 bits in the same way.
    auto wParam = args.number(2, "wParam", INT16_MIN, 0xFFFF);
    auto lParam = args.number(3, "lParam", NUMBER_MIN, NUMBER_MAX);
    auto result = vexsh.control(name).send(
        static_cast<std::uint16_t>(message), static_cast<std::uint16_t>(wParam),
        static_cast<std::int32_t>(static_cast<std::uint32_t>(lParam)));
    vexsh.print(std::to_string(result));
}

void events(Interpreter& vexsh, const Arguments&) {
    for (const auto& event : vexsh.takeEvents())
        vexsh.print(event.control + " " + std::to_string(event.code));
}

void on(Interpreter& vexsh, const Arguments& args) {
    auto property = args.property(0);
    if (property.name != "OnComm")
        throw ScriptError("only OnComm can be handled, not '" + property.name + "'");
    // The returned control is not used; the call looks the name up before a handler is stored for
    // it.
    vexsh.control(property.control);
    auto command = args.from(1);
    // Checks just the first word, so a mistyped command is reported when the handler is set. Its
    // argument count and values are not checked here. An empty command skips the check and clears
    // the handler.
    if (!command.empty() && !findCommand(command.front().text))
        throw ScriptError("unknown command '" + command.front().text + "'");
    // Copies the tokens, because `command` is merely a view into this line's arguments while the
    // handler is run later.
    vexsh.setOnComm(property.control, {command.begin(), command.end()});
}

void tick(Interpreter& vexsh, const Arguments& args) {
    vexsh.application().advance(
        static_cast<std::uint32_t>(args.number(0, "milliseconds", 0, UINT32_MAX)));
}

void pump(Interpreter& vexsh, const Arguments&) { vexsh.application().pumpPending(); }

// Prints nothing on success, unlike set; an exception other than vexlink::Error passes through.
void save(Interpreter& vexsh, const Arguments& args) {
    auto path = args.path(0);
    try {
        vexsh.application().form().saveFile(path);
    } catch (const vexlink::Error& error) {
        vexsh.print(errorLine(error.number()));
    }
}

void load(Interpreter& vexsh, const Arguments& args) {
    auto path = args.path(0);
    try {
        vexsh.application().form().loadFile(path);
    } catch (const vexlink::Error& error) {
        vexsh.print(errorLine(error.number()));
    }
    // Runs after a failed load too, because the catch above prints the error and carries on.
    vexsh.watchControls();
}

void file(Interpreter& vexsh, const Arguments& args) {
    auto path = args.path(0);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError("cannot read '" + path + "'");
    // Reads the whole file into memory, unchanged thanks to binary mode; quote then makes the
    // bytes printable as one line of output.
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    vexsh.print(quote(bytes));
}

// clang-format off
void count(Interpreter& vexsh, const Arguments& args) {
    auto path = args.path(0);
    if (args[1].kind != Token::Kind::String) throw ScriptError("the text to count is a string");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError("cannot read '" + path + "'");
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(args[1].text) != std::string::npos) ++lines;
    vexsh.print(std::to_string(lines));
}

// minArguments must cover the highest index a handler reads without checking size(): msg reads 0
// to 3, hence 4, and host reads index 1 in both of its branches, hence 2.
constexpr CommandRow COMMANDS[] = {
    // name      usage                        help                                             arguments handler
    {"echo",     "TEXT...",                   "print the words and strings given",             0,  ANY, echo},
    {"help",     "",                          "list the commands",                             0,  0,   help},
    {"host",     "version V | mode M",        "V 0x0300|0x0100, M run|design (new controls)",  2,  2,   host},
    {"clock",    "virtual|real",              "time source (default virtual)",                 1,  1,   clock},
    {"new",      "NAME",                      "create a Vexlink control called NAME",          1,  1,   newControl},
    {"destroy",  "NAME",                      "destroy the control NAME",                      1,  1,   destroy},
    {"set",      "NAME.Prop VALUE",           "set a property: ok or error N",                 2,  2,   set},
    {"get",      "NAME.Prop",                 "get a property: the value or error N",          1,  1,   get},
    {"msg",      "NAME MSG WPARAM LPARAM",    "send a message to the control: the result",     4,  4,   msg},
    {"events",   "",                          "OnComm events since the last events",           0,  0,   events},
    {"on",       "NAME.OnComm [COMMAND...]",  "run COMMAND in NAME's OnComm (none: clear)",    1,  ANY, on},
    {"tick",     "MS",                        "advance the clock, running what falls due",     1,  1,   tick},
    {"pump",     "",                          "dispatch every waiting message",                0,  0,   pump},
    {"save",     "FILE",                      "save the form as text (error N on failure)",    1,  1,   save},
    {"load",     "FILE",                      "load a form (error N on failure)",              1,  1,   load},
    {"file",     "FILE",                      "the bytes of a file, quoted",                   1,  1,   file},
    {"count",    "FILE TEXT",                 "how many lines of FILE contain TEXT",           2,  2,   count},
};
// clang-format on

}  // namespace

// The core rows, then the rows of the command groups kept in files of their own.
std::span<const CommandRow> commandTable() {
    // Built once, on the first call, and never changed afterwards, so the returned span and the
    // row pointers from findCommand stay valid between calls.
    static const std::vector<CommandRow> rows = [] {
        std::vector<CommandRow> all(std::begin(COMMANDS), std::end(COMMANDS));
        for (const auto& row : serialCommandTable()) all.push_back(row);
        for (const auto& row : screenCommandTable()) all.push_back(row);
        for (const auto& row : inputCommandTable()) all.push_back(row);
        for (const auto& row : dialogCommandTable()) all.push_back(row);
        return all;
    }();
    return rows;
}

// The first match wins, so a core row hides a row of the same name in a later group. Returns
// nullptr for an unknown name; matching is case-sensitive.
const CommandRow* findCommand(std::string_view name) {
    for (const auto& row : commandTable())
        if (row.name == name) return &row;
    return nullptr;
}

std::vector<std::string> helpLines() {
    auto synopsis = [](const CommandRow& row) {
        return row.usage.empty() ? std::string(row.name)
                                 : std::string(row.name) + " " + std::string(row.usage);
    };
    // Two passes: the width must be known before a line can be padded. If the longest synopsis
    // were "on NAME.OnComm [COMMAND...]", 27 characters, every help text would start after 29.
    std::size_t width = 0;
    for (const auto& row : commandTable()) width = std::max(width, synopsis(row).size());
    std::vector<std::string> lines;
    for (const auto& row : commandTable()) {
        std::string line = synopsis(row);
        line.resize(width + 2, ' ');
        lines.push_back(line + std::string(row.help));
    }
    return lines;
}

}  // namespace vexsh
