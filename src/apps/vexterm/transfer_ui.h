// File transfers from the menu: the protocol table, the questions a send or
// a receive asks, the engine's progress on the status line and its end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "control_link.h"
#include "menu.h"

namespace vexterm {

// The control's XferProtocol values for the menu's protocols; 0 where this
// build has no engine for it. Batch protocols carry the files' names.
struct Protocol {
    char key;
    const char* name;
    int value;
    bool batch;
};

class TransferUi {
public:
    using Say = std::function<void(std::string message, bool alert)>;
    TransferUi(ControlLink& control, Say say);
    // How the menu's command key is named, for the advice after a failure.
    void setKeyName(std::string name) { keyName_ = std::move(name); }

    // The protocol by its lower-case name; false when there is none with an engine.
    bool choose(const std::string& name);
    const Protocol& protocol() const { return *protocol_; }
    // The protocol menu's line, and a key pressed in it.
    std::string protocolMenu() const;
    void chooseProtocol(char key);

    struct Question {
        Prompt prompt;
        std::string answer;  // what the question starts with
    };
    // The question that starts a send or a receive, with its usual answer.
    Question ask(bool sending, const std::string& downloadDir) const;
    void startSending(const std::string& file);
    void startReceiving(const std::string& target, bool intoDirectory);
    void abort();
    // OnComm 100: the engine's state changed. Returns the end's one line, if it ended.
    std::optional<std::string> onStatus();

    bool running() const { return transfer_.running; }
    // The status line while a transfer runs: protocol, file, bar, state, then `tail`.
    std::string progressText(const std::string& tail) const;

private:
    void say(std::string message, bool alert = false) { say_(std::move(message), alert); }
    // What a failed or aborted transfer left and how to go on with it.
    std::string leftOver() const;

    ControlLink& control_;
    Say say_;
    const Protocol* protocol_;
    struct Transfer {
        bool running = false;
        bool sending = false;
        std::string directory;  // where received files go, for a batch protocol
        std::string landing;    // where a received file is written while it comes
        std::string file;       // the current file's name
        bool aborting = false;
        std::int32_t status = 0;
        int files = 0;
    } transfer_;
    std::string keyName_ = "Ctrl-A";
    std::string lastSent_;
    std::string lastReceivedAs_;

public:
    TransferUi(const TransferUi&) = delete;
    TransferUi& operator=(const TransferUi&) = delete;
};

}  // namespace vexterm
