// The status line below the terminal: a child window of the form that shows
// what the session gives it, and the passing messages the session says.
#pragma once

#include <vexplat/user.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vexterm {

constexpr char BAR = '\xB3';  // │ in code page 437

// The fields of the line when no menu, question or transfer takes it.
struct LineFields {
    std::string port;
    std::string settings;  // empty: the device is gone
    bool cd = false, cts = false, dsr = false;
    std::string emulation;
    bool capturing = false;
    std::string message;  // empty: the hint
    std::string hint;
};
std::string lineText(const LineFields& fields);

class StatusLine {
public:
    // What the line shows and whether it shows it as an alert.
    std::function<std::string()> text;
    std::function<bool()> alerting;
    // The window's timers other than the session's tick go here.
    std::function<void(UINT id)> onTimer;

    bool create(HWND parent, std::string& error);
    HWND window() const { return window_; }
    int height() const { return height_; }

    // A message for a while (an alert in red).
    void say(std::string message, bool alert = false);
    const std::string& message() const { return message_; }
    bool alert() const { return alert_ && !message_.empty(); }
    // Called now and then: drops a message whose time is up.
    void expire();
    void invalidate() const;

private:
    void paint(HWND window);
    static LRESULT proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = 0;
    int height_ = 16;
    std::string message_;
    bool alert_ = false;
    std::uint32_t messageUntil_ = 0;
};

}  // namespace vexterm
