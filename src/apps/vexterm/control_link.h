// vexterm's hold on its terminal control: properties set and read without
// exceptions, the host's error number as the answer.
#pragma once

#include <vexlink/vexlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "embedded_shell.h"

namespace vexterm {

class ControlLink {
public:
    explicit ControlLink(const EmbeddedShell& shell) : shell_(shell) {}
    void attach(vexlink::Control* control) { control_ = control; }

    int set(const char* property, const vexlink::Value& value) {
        // Line settings on a pty reach the shell's terminal modes; those are the shell's. Bytes
        // sent or shown change no setting, and a program they start may set its own modes
        // meanwhile, which putting the old ones back would undo (an Enter starting less).
        const std::string_view name = property;
        const bool showsOrSends = name == "Output" || name == "Disp" || name == "Text";
        KeepLineModes keep(shell_.running() && !showsOrSends ? &shell_ : nullptr);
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
