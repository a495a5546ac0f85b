/*
 * Draws a one-row status window in the OEM font and keeps one passing message with a deadline.
 * Painting pulls its content: each WM_PAINT asks the text and alerting callbacks what to show, so
 * a change appears only after invalidate(). say() stores a message and requests a repaint;
 * expire() must be called repeatedly for it to be dropped again. The stored message is not drawn
 * directly, but reaches the screen only if the text callback includes it, for instance through
 * lineText().
 */
#include "status_line.h"

#include <vexplat/gdi.h>
#include <vexplat/kernel.h>

#include <algorithm>

namespace vexterm {
namespace {

constexpr const char* STATUS_CLASS = "VexTermStatus";
// Long enough to be read, short enough not to hide the next one for long.
constexpr std::uint32_t MESSAGE_MS = 6000;

constexpr char OVERFLOW_MARK = '\xAF';  // » in code page 437

constexpr COLORREF STATUS_TEXT = RGB(0, 0, 0);
constexpr COLORREF STATUS_BACK = RGB(192, 192, 192);
constexpr COLORREF ALERT_TEXT = RGB(255, 255, 255);
constexpr COLORREF ALERT_BACK = RGB(168, 0, 0);

}  // namespace

// With port COM1, empty settings and only CD set, the text begins " COM1 │ GONE │ CD+ CTS- DSR- │
// ".
std::string lineText(const LineFields& f) {
    std::string text = " " + f.port + " " + BAR + " ";
    text += f.settings.empty() ? std::string("GONE") : f.settings;
    // The std::string comes first because " " + BAR alone would be pointer arithmetic, not
    // joining.
    text += std::string(" ") + BAR + " CD" + (f.cd ? '+' : '-') + " CTS" + (f.cts ? '+' : '-') +
            " DSR" + (f.dsr ? '+' : '-') + " " + BAR + " " + f.emulation;
    if (f.capturing) text += std::string(" ") + BAR + " capture";
    text += std::string(" ") + BAR + " ";
    text += f.message.empty() ? f.hint : f.message;
    return text;
}

bool StatusLine::create(HWND parent, std::string& error) {
    WNDCLASS statusClass{};
    statusClass.lpfnWndProc = proc;
    statusClass.lpszClassName = STATUS_CLASS;
    RegisterClass(&statusClass);
    // Created with no size, so nothing shows until the window is given one; `this` goes along as
    // the creation parameter.
    window_ = CreateWindow(STATUS_CLASS, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, 0, 0, this);
    if (window_ == 0) {
        error = "cannot create the status line";
        return false;
    }
    HDC dc = GetDC(window_);
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    height_ = std::max<int>(1, HIWORD(GetTextExtent(dc, "x", 1)));
    ReleaseDC(window_, dc);
    return true;
}

void StatusLine::say(std::string message, bool alert) {
    message_ = std::move(message);
    alert_ = alert;
    messageUntil_ = GetTickCount() + MESSAGE_MS;
    // Zero means no deadline to expire(), so a sum that wraps to exactly 0 becomes 1; otherwise
    // the message would never be dropped.
    if (messageUntil_ == 0) messageUntil_ = 1;
    invalidate();
}

void StatusLine::expire() {
    if (messageUntil_ == 0 || GetTickCount() < messageUntil_) return;
    messageUntil_ = 0;
    message_.clear();
    invalidate();
}

void StatusLine::invalidate() const {
    // Before create() there is no window, and say() then only stores its message.
    if (window_) InvalidateRect(window_, nullptr, FALSE16);
}

void StatusLine::paint(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT area{};
    GetClientRect(window, &area);
    const bool red = alerting && alerting();
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    SetTextColor(dc, red ? ALERT_TEXT : STATUS_TEXT);
    SetBkColor(dc, red ? ALERT_BACK : STATUS_BACK);
    std::string shown = text ? text() : std::string();
    // What does not fit ends with a mark, so a cut message is seen to be cut.
    const int cell = std::max<int>(1, LOWORD(GetTextExtent(dc, "x", 1)));
    const auto fits = static_cast<std::size_t>(std::max(1, area.right / cell));
    // At 640 pixels and 8 per cell 80 characters fit, so 90 become the first 79 plus the mark.
    if (shown.size() > fits) shown = shown.substr(0, fits - 1) + OVERFLOW_MARK;
    ExtTextOut(dc, 0, 0, ETO_OPAQUE | ETO_CLIPPED, &area, shown.data(),
               static_cast<UINT>(shown.size()), nullptr);
    EndPaint(window, &paint);
}

LRESULT StatusLine::proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* line = reinterpret_cast<StatusLine*>(GetWindowUserData(window));
    if (line == nullptr) return DefWindowProc(window, message, wParam, lParam);
    switch (message) {
        case WM_PAINT:
            line->paint(window);
            return 0;
        case WM_ERASEBKGND:
            // Claims the erase as done: paint() fills the whole area through ETO_OPAQUE, and
            // erasing first would flicker.
            return 1;
        case WM_TIMER:
            if (line->onTimer) line->onTimer(static_cast<UINT>(wParam));
            return 0;
        default:
            return DefWindowProc(window, message, wParam, lParam);
    }
}

}  // namespace vexterm
