#include "user/text_box.h"

#include <algorithm>
#include <map>

#include "vexplat/gdi.h"
#include "vexplat/user.h"

namespace vexplat::textbox {
namespace {

constexpr const char* WINDOW_CLASS = "VexlinkTextBox";
// Marks the windows that are boxes, so that a window reset away (tests) and a
// new one under the same handle are never taken for one.
constexpr std::intptr_t MARK = 0x74786278;

struct Box {
    int columns = 0;
    std::vector<std::string> lines;
    std::function<bool(HWND)> mayClose;
};

std::map<HWND, Box>& boxes() {
    static std::map<HWND, Box> all;
    return all;
}

Box* find(HWND window) {
    auto found = boxes().find(window);
    if (found == boxes().end()) return nullptr;
    if (!IsWindow(window) || GetWindowUserData(window) != MARK) {
        boxes().erase(found);
        return nullptr;
    }
    return &found->second;
}

DWORD cellOf(HDC dc) {
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    return GetTextExtent(dc, "M", 1);
}

void paint(HWND window, const Box& box) {
    PAINTSTRUCT ps{};
    const HDC dc = BeginPaint(window, &ps);
    const DWORD cell = cellOf(dc);
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, RGB(0xC0, 0xC0, 0xC0));
    RECT client{};
    GetClientRect(window, &client);
    ExtTextOut(dc, 0, 0, ETO_OPAQUE, &client, nullptr, 0, nullptr);
    const int height = static_cast<int>(cell >> 16);
    int y = height / 2;
    for (const std::string& line : box.lines) {
        ExtTextOut(dc, static_cast<std::int16_t>(cell & 0xFFFF), static_cast<std::int16_t>(y), 0,
                   nullptr, line.data(),
                   static_cast<UINT>(std::min<std::size_t>(line.size(), box.columns)), nullptr);
        y += height;
    }
    EndPaint(window, &ps);
}

void fit(HWND window, const Box& box) {
    const HDC dc = GetDC(window);
    const DWORD cell = cellOf(dc);
    ReleaseDC(window, dc);
    const int cellWidth = static_cast<int>(cell & 0xFFFF),
              cellHeight = static_cast<int>(cell >> 16);
    const int width = cellWidth * (box.columns + 2);
    const int height = cellHeight * (static_cast<int>(box.lines.size()) + 1);
    RECT now{};
    GetWindowRect(window, &now);
    if (now.right - now.left == width && now.bottom - now.top == height) return;
    const int x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    const int y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 3);
    MoveWindow(window, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
               static_cast<std::int16_t>(width), static_cast<std::int16_t>(height), TRUE16);
}

LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Box* box = find(window);
    switch (message) {
        case WM_PAINT:
            if (box == nullptr) break;
            paint(window, *box);
            return 0;
        case WM_KEYDOWN:
            if (wParam != VK_RETURN && wParam != VK_ESCAPE) break;
            [[fallthrough]];
        case WM_LBUTTONUP:
        case WM_CLOSE:
            if (box != nullptr && (!box->mayClose || box->mayClose(window))) DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            boxes().erase(window);
            return 0;
        default:
            break;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

}  // namespace

HWND open(const char* title, int columns, std::function<bool(HWND)> mayClose) {
    WNDCLASS windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.lpszClassName = WINDOW_CLASS;
    RegisterClass(&windowClass);  // fails harmlessly once registered
    const HWND window = CreateWindow(WINDOW_CLASS, title, WS_POPUP, 0, 0, 1, 1, 0, 0, 0, nullptr);
    if (window == 0) return 0;
    SetWindowUserData(window, MARK);
    boxes()[window] = Box{columns, {}, std::move(mayClose)};
    return window;
}

void setLines(HWND window, std::vector<std::string> lines) {
    Box* box = find(window);
    if (box == nullptr) return;
    box->lines = std::move(lines);
    fit(window, *box);
    if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOWNA);
    InvalidateRect(window, nullptr, TRUE16);
}

const std::vector<std::string>* linesOf(HWND window) {
    const Box* box = find(window);
    return box != nullptr ? &box->lines : nullptr;
}

}  // namespace vexplat::textbox
