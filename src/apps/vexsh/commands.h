// The vexsh command table: one row per command, with the handler and the
// line `help` shows for it.
#pragma once

#include <vexlink/vexlink.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.h"

namespace vexsh {

class Interpreter;

// The tokens after the command word, read with the checks each command needs.
class Arguments {
public:
    explicit Arguments(std::span<const Token> tokens) : tokens_(tokens) {}

    std::size_t size() const { return tokens_.size(); }
    const Token& operator[](std::size_t i) const { return tokens_[i]; }
    std::span<const Token> from(std::size_t i) const { return tokens_.subspan(i); }

    std::string word(std::size_t i, std::string_view what) const;
    std::int64_t number(std::size_t i, std::string_view what, std::int64_t min,
                        std::int64_t max) const;
    // A word or a string, for file names.
    std::string path(std::size_t i) const;
    // A number or a string; numbers above INT32_MAX wrap, as 0x80000005 does.
    vexlink::Value value(std::size_t i) const;
    // Which of `choices` the word at i is.
    std::size_t choice(std::size_t i, std::initializer_list<std::string_view> choices) const;

    struct Property {
        std::string control;
        std::string name;
    };
    // NAME.Prop
    Property property(std::size_t i) const;

private:
    std::span<const Token> tokens_;
};

using CommandHandler = void (*)(Interpreter&, const Arguments&);

struct CommandRow {
    std::string_view name;
    std::string_view usage;  // the arguments
    std::string_view help;
    std::size_t minArguments;
    std::size_t maxArguments;  // SIZE_MAX: any number
    CommandHandler handler;
};

std::span<const CommandRow> commandTable();
const CommandRow* findCommand(std::string_view name);

// One line per command, usage column aligned.
std::vector<std::string> helpLines();

}  // namespace vexsh
