/*
 * Runs script lines one at a time, checks their output and routes control events back into the
 * script. A line is either an expectation, matched against the kept output of the last command, or
 * a command, which is lexed, looked up and handed to its handler. Handlers call back into the
 * interpreter to print, reach controls and store event commands. The host application is created
 * on first use and lives until the interpreter is destroyed. Errors are reported and remembered
 * for the exit status, and the script goes on with its next line.
 */
#include "interpreter.h"

#include <vexplat/kernel.h>

#include <istream>
#include <ostream>
#include <utility>

#include "commands.h"

namespace vexsh {
namespace {

// A handler whose command fires OnComm again nests; past this depth the
// script is looping.
constexpr int MAX_HANDLER_DEPTH = 8;

}  // namespace

Interpreter::Interpreter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

Interpreter::~Interpreter() {
    // Destroying the form may still fire events, which reach this object.
    application_.reset();
}

void Interpreter::runStream(std::istream& in, const std::string& fileName) {
    output_.clear();
    matched_ = 0;
    Location where{fileName, 0};
    std::string line;
    while (std::getline(in, line)) {
        ++where.line;
        // Scripts with CRLF line ends leave a carriage return behind getline; left in place, it
        // would become part of the expected text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        runLine(where, line);
    }
}

void Interpreter::runLine(const Location& where, std::string_view line) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return;
    line.remove_prefix(start);
    if (line.front() == '#') return;
    // Expectations return before the output is cleared below, so several in a row walk through the
    // lines of one command. A bare "=" expects an empty line. After "= " the rest is compared
    // exactly, further spaces included.
    if (line == "=") return expect(where, "");
    if (line.starts_with("= ")) return expect(where, line.substr(2));

    output_.clear();
    matched_ = 0;
    // Remembered so that a handler stored by this command reports its later errors at the line
    // that defined it.
    current_ = where;
    std::vector<Token> tokens;
    try {
        tokens = lex(line);
    } catch (const ScriptError& error) {
        return reportError(where, error.what());
    }
    execute(where, tokens);
}

int Interpreter::exitStatus() const {
    // A script fault outranks a mismatch, so a run with both returns 2.
    if (scriptFault_) return 2;
    return mismatch_ ? 1 : 0;
}

void Interpreter::execute(const Location& where, const std::vector<Token>& tokens) {
    // There is at least one token here: blank lines never reach this point, and an empty handler
    // command is not stored.
    const Token& name = tokens.front();
    // A number or a string in first place is never looked up, even if its text matches a command
    // name.
    const CommandRow* row = name.kind == Token::Kind::Word ? findCommand(name.text) : nullptr;
    if (!row) return reportError(where, "unknown command '" + name.text + "'");

    Arguments arguments(std::span<const Token>(tokens).subspan(1));
    if (arguments.size() < row->minArguments || arguments.size() > row->maxArguments) {
        std::string usage = "usage: " + std::string(row->name);
        if (!row->usage.empty()) usage += " " + std::string(row->usage);
        return reportError(where, usage);
    }
    try {
        row->handler(*this, arguments);
    } catch (const std::exception& error) {  // a vexlink::Error names its number itself
        reportError(where, error.what());
    }
}

// Each expectation uses up one output line even when it differs. With output a, b and expectations
// x, b, the first fails and the second still matches. Once the output is used up, the line got is
// reported as "nothing".
void Interpreter::expect(const Location& where, std::string_view expected) {
    std::string got = "nothing";
    if (matched_ < output_.size()) {
        got = output_[matched_++];
        if (got == expected) return;
    }
    // Flushing the output first keeps the error after the lines that led to it when both streams
    // go to the same place.
    out_.flush();
    err_ << where.file << ':' << where.line << ": expected " << expected << " got " << got << '\n';
    mismatch_ = true;
}

void Interpreter::reportError(const Location& where, const std::string& message) {
    out_.flush();
    err_ << where.file << ':' << where.line << ": " << message << '\n';
    scriptFault_ = true;
}

void Interpreter::print(std::string line) {
    out_ << line << '\n';
    output_.push_back(std::move(line));
}

vexlink::Application& Interpreter::application() {
    // Creation waits for the first command that needs the host, so a clock chosen before then goes
    // in through the options.
    if (!application_) {
        vexlink::ApplicationOptions options;
        options.virtualClock = clock_ == vexplat::ClockKind::Virtual;
        try {
            application_ = std::make_unique<vexlink::Application>(options);
        } catch (const std::exception& error) {
            throw ScriptError(std::string("cannot start the host: ") + error.what());
        }
    }
    return *application_;
}

vexlink::Control& Interpreter::control(std::string_view name) {
    vexlink::Control* found = application().form().find(name);
    if (!found) throw ScriptError("unknown control '" + std::string(name) + "'");
    return *found;
}

vexlink::Control& Interpreter::addControl(std::string_view name) {
    vexlink::Control* added = nullptr;
    try {
        added = &application().form().add(name);
    } catch (const vexlink::Error& error) {
        throw ScriptError("cannot create '" + std::string(name) + "': " + error.what());
    }
    // The callback holds a plain pointer to this interpreter, which is why the destructor destroys
    // the application while the other members still exist.
    added->onComm([this](vexlink::Control& control) { onComm(control); });
    return *added;
}

void Interpreter::removeControl(std::string_view name) {
    // Called for its exception: an unknown name stops here, before a handler is erased.
    control(name);
    // The handler goes first, so an event fired during removal is recorded but runs no command,
    // and a later control of the same name does not inherit it.
    if (auto handler = handlers_.find(name); handler != handlers_.end()) handlers_.erase(handler);
    application().form().remove(name);
}

void Interpreter::watchControls() {
    for (vexlink::Control* control : application().form().controls())
        control->onComm([this](vexlink::Control& fired) { onComm(fired); });
}

void Interpreter::useClock(vexplat::ClockKind kind) {
    clock_ = kind;
    // Without an Application yet, the choice is passed to its constructor.
    if (application_) vexplat::useClock(kind, GetTickCount());
}

std::vector<CommEvent> Interpreter::takeEvents() { return std::exchange(events_, {}); }

void Interpreter::setOnComm(std::string_view control, std::vector<Token> command) {
    if (command.empty()) {
        if (auto handler = handlers_.find(control); handler != handlers_.end())
            handlers_.erase(handler);
        return;
    }
    // Replaces an earlier handler for the same control. The name is not checked, so a handler can
    // be set before its control exists.
    handlers_[std::string(control)] = {current_, std::move(command)};
}

void Interpreter::onComm(vexlink::Control& control) {
    vexlink::Value code;
    std::int32_t number = 0;
    // The code stays 0 when the property cannot be read or is not an integer; the event is
    // recorded all the same.
    if (control.tryGet("CommEvent", code) == 0)
        if (const auto* value = std::get_if<std::int32_t>(&code)) number = *value;
    // The command may destroy the control; nothing below touches it.
    std::string name = control.name();
    // Recorded before the handler runs, so events that the handler causes come after this one.
    events_.push_back({name, number});

    auto found = handlers_.find(name);
    if (found == handlers_.end()) return;
    Handler handler = found->second;  // the command may replace or clear it
    // Eight handlers may be active at once; the ninth is reported instead of run, which ends a
    // script loop before it exhausts the stack.
    if (handlerDepth_ >= MAX_HANDLER_DEPTH)
        return reportError(handler.where, "OnComm handlers nested too deeply");
    ++handlerDepth_;
    try {
        execute(handler.where, handler.command);
    } catch (...) {
        // Execute already reports standard exceptions; this catches the rest, so that nothing
        // escapes into the control's callback and the depth is still lowered.
        reportError(handler.where, "unexpected failure in the OnComm handler");
    }
    --handlerDepth_;
}

}  // namespace vexsh
