// The vexsh interpreter: runs script lines against one Application.
//
// Each command's output lines go to `out` as they are made and are kept
// until the next command, so that the `= ` lines after it can be matched
// against them in order. Output made inside an OnComm handler belongs to
// the command that was running when the event fired. Faults of the script
// go to `err` as FILE:LINE: message.
#pragma once

#include <vexlink/vexlink.h>
#include <vexplat/loop.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.h"

namespace vexsh {

struct Location {
    std::string file;
    int line = 0;
};

struct CommEvent {
    std::string control;
    std::int32_t code;
};

class Interpreter {
public:
    Interpreter(std::ostream& out, std::ostream& err);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // Runs every line of `in`; a new file starts with no command to match.
    void runStream(std::istream& in, const std::string& fileName);
    void runLine(const Location& where, std::string_view line);

    // 0 when every expectation held, 1 after a mismatch, 2 after a fault of
    // the script.
    int exitStatus() const;

    // --- what the commands use ---
    void print(std::string line);
    vexlink::Application& application();
    vexlink::Control& control(std::string_view name);
    vexlink::Control& addControl(std::string_view name);
    void removeControl(std::string_view name);
    // Records the OnComm events of every control of the form not yet watched.
    void watchControls();
    void useClock(vexplat::ClockKind kind);
    std::vector<CommEvent> takeEvents();
    void setOnComm(std::string_view control, std::vector<Token> command);

private:
    void execute(const Location& where, const std::vector<Token>& tokens);
    void expect(const Location& where, std::string_view expected);
    void reportError(const Location& where, const std::string& message);
    void onComm(vexlink::Control& control);

    struct Handler {
        Location where;
        std::vector<Token> command;
    };

    std::ostream& out_;
    std::ostream& err_;
    bool scriptFault_ = false;
    bool mismatch_ = false;

    std::vector<std::string> output_;  // of the last command
    std::size_t matched_ = 0;
    Location current_;
    int handlerDepth_ = 0;

    vexplat::ClockKind clock_ = vexplat::ClockKind::Virtual;
    std::unique_ptr<vexlink::Application> application_;
    std::vector<CommEvent> events_;
    std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace vexsh
