// What the display front (display.cpp) needs of a display, and the pieces
// the displays share: the frame clock and the caret's place in the picture.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vexplat/display.h"

namespace vexplat::display {

class Backend {
public:
    virtual ~Backend() = default;
    virtual DisplayKind kind() const = 0;
    // Takes what input waits and presents what changed.
    virtual void present() = 0;
    // Text in code page 437; false when this display has no clipboard of its own.
    virtual bool copyToClipboard(const std::string&) { return false; }
    virtual std::optional<std::string> pasteFromClipboard() { return std::nullopt; }
    // The same for the selection that a middle click pastes (X's PRIMARY).
    virtual bool copyToSelection(const std::string&) { return false; }
    virtual std::optional<std::string> pasteFromSelection() { return std::nullopt; }
    // System metrics that differ on this display.
    virtual std::optional<int> metric(int /*index*/) const { return std::nullopt; }
};

std::unique_ptr<Backend> startDesktop(const DisplayOptions& options, std::string& error);
std::unique_ptr<Backend> startTerminal(const DisplayOptions& options, std::string& error);

void countFrame();
// The display in use has lost its server; `reason` says which.
void markLost(std::string reason);

// Calls `tick` on the UI thread every `periodMs` through the loop's descriptor
// watch: a timer descriptor, not a timer message, so nothing seems to wait.
// OnRequest: once, `periodMs` after a request(), however many came meanwhile.
class FrameClock {
public:
    enum class Pace { Steady, OnRequest };
    FrameClock(int periodMs, std::function<void()> tick, Pace pace = Pace::Steady);
    ~FrameClock();
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;

    void request();

private:
    int fd_ = -1;
    long periodNs_ = 0;
    bool armed_ = false;
    std::function<void()> tick_;
};

// The shown caret: its top-level window and the area it covers there.
struct CaretArea {
    HWND topLevel = 0;
    RECT onSurface{};
    int clientX = 0;  // the caret's position in its top-level window's surface
    int clientY = 0;
};
std::optional<CaretArea> shownCaret();

// Code page 437 <-> Unicode for text that leaves or enters the program.
std::string oemToUtf8(const std::string& text);
std::string utf8ToOem(const std::string& text);
// The CP437 byte for a character, or nullopt when the code page lacks it.
std::optional<unsigned char> oemOf(char32_t c);

}  // namespace vexplat::display
