// The send and expect steps of the command line (--send, --expect), run in
// order against the line: what is received is searched for the text an
// --expect waits for, whatever reads it arrives in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexterm {

struct Step {
    enum class Kind { Send, Expect };
    Kind kind;
    std::string text;  // escapes already decoded
};

// "\r \n \t \e \a \b \f \v \0 \\ \xHH" as terminal programs' users write
// them; nullopt (and `error` says why) for an unknown or unfinished escape.
std::optional<std::string> decodeEscapes(std::string_view text, std::string& error);
// The bytes as a C string literal would show them, for messages.
std::string visible(std::string_view bytes);

class Script {
public:
    explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

    bool empty() const { return steps_.empty(); }
    bool done() const { return next_ >= steps_.size(); }
    // The step under way; only while not done.
    const Step& current() const { return steps_[next_]; }
    // The current send has gone out.
    void sent() { ++next_; }
    // Bytes from the line; they count for the current expect and those after it.
    void received(std::string_view bytes);
    // True (and the step is over) when the current expect's text has come;
    // what came after it stays for the next one.
    bool met();

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::string pending_;  // received since the last expect was met
};

}  // namespace vexterm
