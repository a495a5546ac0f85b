// Fuzz target for the vexsh lexer (libFuzzer). The input is one script line.
// A line either lexes or is a ScriptError; the tokens of a line that lexes,
// written back (strings quoted the way vexsh prints them), lex to the same
// tokens.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::vector<vexsh::Token> tokens;
    try {
        tokens = vexsh::lex(line);
    } catch (const vexsh::ScriptError&) {
        return 0;
    }
    std::string written;
    for (const vexsh::Token& token : tokens) {
        switch (token.kind) {
            case vexsh::Token::Kind::Word:
                if (token.text.empty() || token.text.find_first_of(" \t\"") != std::string::npos)
                    std::abort();
                written += token.text;
                break;
            case vexsh::Token::Kind::Number:
                if (token.number < vexsh::NUMBER_MIN || token.number > vexsh::NUMBER_MAX)
                    std::abort();
                written += token.text;
                break;
            case vexsh::Token::Kind::String:
                written += vexsh::quote(token.text);
                break;
        }
        written += ' ';
    }
    std::vector<vexsh::Token> again;
    try {
        again = vexsh::lex(written);
    } catch (const vexsh::ScriptError&) {
        std::abort();
    }
    if (again != tokens) std::abort();
    return 0;
}
