#include "help_box.h"

#include <vexplat/gdi.h>

#include <algorithm>

namespace vexterm {
namespace {

constexpr const char* HELP_CLASS = "VexTermHelp";
constexpr COLORREF INK = RGB(0, 0, 0);
constexpr COLORREF FACE = RGB(192, 192, 192);

// A frame edge of code page 437 lines with `text` in its middle.
std::string edge(std::size_t width, char left, char right, const std::string& text) {
    std::string line(width, '\xC4');
    line.front() = left;
    line.back() = right;
    const std::string label = " " + text + " ";
    if (!text.empty() && label.size() + 2 <= width)
        line.replace((width - label.size()) / 2, label.size(), label);
    return line;
}

}  // namespace

bool HelpBox::show(HWND over, std::string title, std::vector<std::string> lines,
                   std::string footer) {
    close();
    title_ = std::move(title);
    lines_ = std::move(lines);
    footer_ = std::move(footer);
    WNDCLASS helpClass{};
    helpClass.lpfnWndProc = proc;
    helpClass.lpszClassName = HELP_CLASS;
    RegisterClass(&helpClass);

    HDC dc = GetDC(over);
    const HGDIOBJ old = SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    const DWORD extent = GetTextExtent(dc, "x", 1);
    SelectObject(dc, old);
    ReleaseDC(over, dc);
    cellWidth_ = std::max<int>(1, LOWORD(extent));
    cellHeight_ = std::max<int>(1, HIWORD(extent));

    std::size_t columns = std::max(title_.size(), footer_.size()) + 4;
    for (const std::string& line : lines_) columns = std::max(columns, line.size());
    columns += 4;  // the frame and a space each side
    const int width = static_cast<int>(columns) * cellWidth_;
    const int height = static_cast<int>(lines_.size() + 2) * cellHeight_;
    RECT area{};
    GetWindowRect(over, &area);
    const int x = area.left + std::max(0, (area.right - area.left - width) / 2);
    const int y = area.top + std::max(0, (area.bottom - area.top - height) / 2);
    window_ = CreateWindow(HELP_CLASS, title_.c_str(), WS_POPUP | WS_VISIBLE,
                           static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                           static_cast<std::int16_t>(width), static_cast<std::int16_t>(height),
                           over, 0, 0, this);
    return window_ != 0;
}

void HelpBox::close() {
    if (window_ == 0) return;
    const HWND window = window_;
    window_ = 0;
    DestroyWindow(window);
}

void HelpBox::paint(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT area{};
    GetClientRect(window, &area);
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    SetTextColor(dc, INK);
    SetBkColor(dc, FACE);
    const auto columns = static_cast<std::size_t>(std::max(2, area.right / cellWidth_));
    auto row = [&](int y, const std::string& text) {
        ExtTextOut(dc, 0, static_cast<std::int16_t>(y * cellHeight_), ETO_OPAQUE, nullptr,
                   text.data(), static_cast<UINT>(text.size()), nullptr);
    };
    row(0, edge(columns, '\xDA', '\xBF', title_));
    int y = 1;
    for (const std::string& line : lines_) {
        std::string text = "\xB3 " + line;
        text.resize(columns - 1, ' ');
        row(y++, text + '\xB3');
    }
    row(y, edge(columns, '\xC0', '\xD9', footer_));
    EndPaint(window, &paint);
}

LRESULT HelpBox::proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* box = reinterpret_cast<HelpBox*>(GetWindowUserData(window));
    if (box == nullptr) return DefWindowProc(window, message, wParam, lParam);
    switch (message) {
        case WM_PAINT:
            box->paint(window);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        default:
            return DefWindowProc(window, message, wParam, lParam);
    }
}

}  // namespace vexterm
