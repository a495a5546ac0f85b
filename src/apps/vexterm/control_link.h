// vexterm's hold on its terminal control: properties set and read without
// exceptions, the host's error number as the answer.
#pragma once

#include <vexlink/vexlink.h>

#include <cstdint>
#include <optional>
#include <string>

#include "embedded_shell.h"

namespace vexterm {

class ControlLink {
public:
    explicit ControlLink(const EmbeddedShell& shell) : shell_(shell) {}
    void attach(vexlink::Control* control) { control_ = control; }

    int set(const char* property, const vexlink::Value& value) {
        // Line settings on a pty reach the shell's terminal modes; those are the shell's.
        KeepLineModes keep(shell_.running() ? &shell_ : nullptr);
        return control_->trySet(property, value);
    }
    std::optional<std::int32_t> getInt(const char* property) const {
        vexlink::Value value;
        if (control_->tryGet(property, value) != 0) return std::nullopt;
        if (const auto* number = std::get_if<std::int32_t>(&value)) return *number;
        return std::nullopt;
    }
    std::string getText(const char* property) const {
        vexlink::Value value;
        if (control_->tryGet(property, value) != 0) return {};
        if (const auto* text = std::get_if<std::string>(&value)) return *text;
        return {};
    }

private:
    const EmbeddedShell& shell_;
    vexlink::Control* control_ = nullptr;
};

}  // namespace vexterm
