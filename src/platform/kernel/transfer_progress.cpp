/*
 * Draws the status window of a file transfer, one popup per engine, with its text held in a map
 * keyed by window handle. show() opens the window at the first text, changes the stored lines,
 * then sizes and invalidates it; the lines are drawn when WM_PAINT reaches procedure().
 * engineEnded() cuts the tie to the engine: a style 1 window goes at once, any other waits for the
 * user. WM_DESTROY erases the map entry, so a Dialog reference is dead once its window is
 * destroyed.
 */
#include "kernel/transfer_progress.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vexplat/engine_channel.h"
#include "vexplat/gdi.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat::progress {
namespace {

using engine::ProgressKind;

constexpr const char* WINDOW_CLASS = "VexlinkTransferProgress";
constexpr int COLUMNS = 64;
// Older kept lines stay stored but are not drawn: with 10 kept, shownLines() starts at index 2.
constexpr std::size_t KEPT_LINES_SHOWN = 8;

struct Dialog {
    UINT engine = 0;  // 0 once its engine has ended
    // 1 goes away by itself on Clear or when the engine ends; 2 stays until the user closes it.
    int style = 1;
    std::vector<std::string> kept;  // modal: each file's end and the outcome
    // The running line, replaced by each update and emptied when a line is kept.
    std::string current;
};

std::map<HWND, Dialog> dialogs;

// Marks the windows that are ours, so that a window reset away (tests) and a new
// one under the same handle are never taken for a dialog.
constexpr std::intptr_t MARK = 0x70726f67;

bool live(HWND window) { return IsWindow(window) && GetWindowUserData(window) == MARK; }

std::vector<std::string> shownLines(const Dialog& dialog) {
    const std::size_t from = dialog.kept.size() > KEPT_LINES_SHOWN ? dialog.kept.size() - KEPT_LINES_SHOWN : 0;
    std::vector<std::string> lines(dialog.kept.begin() + static_cast<std::ptrdiff_t>(from), dialog.kept.end());
    // An empty line stands in when there is nothing to show, so resize() has at least one row to
    // measure.
    if (!dialog.current.empty() || lines.empty()) lines.push_back(dialog.current);
    return lines;
}

void paint(HWND window, const Dialog& dialog) {
    PAINTSTRUCT ps{};
    const HDC dc = BeginPaint(window, &ps);
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, RGB(0xC0, 0xC0, 0xC0));
    RECT client{};
    GetClientRect(window, &client);
    // Opaque output without text fills the whole client area, which wipes the lines of the last
    // paint.
    ExtTextOut(dc, 0, 0, ETO_OPAQUE, &client, nullptr, 0, nullptr);
    const DWORD cell = GetTextExtent(dc, "M", 1);
    const int height = static_cast<int>(cell >> 16);
    // Half a cell above the lines; resize() adds one whole cell, which leaves the other half
    // below.
    int y = height / 2;
    for (const std::string& line : shownLines(dialog)) {
        ExtTextOut(dc, static_cast<std::int16_t>(cell & 0xFFFF), static_cast<std::int16_t>(y), 0, nullptr, line.data(),
                   static_cast<UINT>(std::min<std::size_t>(line.size(), COLUMNS)), nullptr);
        y += height;
    }
    EndPaint(window, &ps);
}

LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Until open() has set the mark, messages sent during creation find no dialog here.
    auto found = live(window) ? dialogs.find(window) : dialogs.end();
    switch (message) {
        case WM_PAINT:
            if (found != dialogs.end()) {
                paint(window, found->second);
                return 0;
            }
            break;
        case WM_KEYDOWN:
            if (wParam != VK_RETURN && wParam != VK_ESCAPE) break;
            [[fallthrough]];
        case WM_LBUTTONUP:
        case WM_CLOSE:
            // A modal box is the user's to close once the transfer is over.
            if (found != dialogs.end() && found->second.engine == 0) DestroyWindow(window);
            // Swallowed while the engine runs: DefWindowProc would answer WM_CLOSE by destroying
            // the window.
            return 0;
        case WM_DESTROY:
            dialogs.erase(window);
            return 0;
        default:
            break;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

// The id must not be 0, which would match a dialog whose engine has ended.
HWND windowOf(UINT engine) {
    for (auto& [window, dialog] : dialogs)
        if (dialog.engine == engine) return window;
    return 0;
}

// A character cell's margin around the lines, centred across the screen in its upper third;
// the sizes come from the display's font, so a text terminal gets cells.
void resize(HWND window, const Dialog& dialog) {
    const HDC dc = GetDC(window);
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    const DWORD cell = GetTextExtent(dc, "M", 1);
    ReleaseDC(window, dc);
    const int cellWidth = static_cast<int>(cell & 0xFFFF), cellHeight = static_cast<int>(cell >> 16);
    const int width = cellWidth * (COLUMNS + 2);
    const int height = cellHeight * (static_cast<int>(shownLines(dialog).size()) + 1);
    RECT now{};
    GetWindowRect(window, &now);
    // An unchanged size leaves the window where it stands, so updates of the running line do not
    // move it.
    if (now.right - now.left == width && now.bottom - now.top == height) return;
    // With cells 8 wide, width is 8 * 66 = 528, and a 1024 screen gives x = 248. A window larger
    // than the screen starts at 0.
    const int x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    const int y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 3);
    MoveWindow(window, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::int16_t>(width),
               static_cast<std::int16_t>(height), TRUE16);
}

HWND open(UINT engine, int style) {
    static bool registered = false;
    // A failed registration leaves the flag false, so the next call tries again.
    if (!registered) {
        WNDCLASS windowClass{};
        windowClass.lpfnWndProc = procedure;
        windowClass.lpszClassName = WINDOW_CLASS;
        registered = RegisterClass(&windowClass) != 0;
    }
    // Created hidden at 1 x 1; show() gives it its real size before it appears.
    const HWND window = CreateWindow(WINDOW_CLASS, "File Transfer", WS_POPUP, 0, 0, 1, 1, 0, 0, 0, nullptr);
    if (window == 0) return 0;
    SetWindowUserData(window, MARK);
    dialogs[window] = Dialog{engine, style, {}, {}};
    return window;
}

}  // namespace

void show(UINT engine, int style, int kind, std::string_view text) {
    HWND window = windowOf(engine);
    if (window != 0 && !live(window)) {
        // The window went without its WM_DESTROY reaching us; drop the entry so that a new text
        // opens a new window.
        dialogs.erase(window);
        window = 0;
    }
    if (kind == static_cast<int>(ProgressKind::Clear)) {
        if (window == 0) return;
        if (dialogs[window].style == 1) {
            // This erases the map entry, so return: going on would create a blank one through
            // dialogs[window].
            DestroyWindow(window);
            return;
        }
        dialogs[window].current.clear();
    } else {
        // The style is fixed when the window opens; a later call with another style does not
        // change it.
        if (window == 0) window = open(engine, style == 2 ? 2 : 1);
        if (window == 0) return;
        Dialog& dialog = dialogs[window];
        if (kind == static_cast<int>(ProgressKind::Keep)) {
            dialog.kept.emplace_back(text);
            // The kept line takes the place of the running one, which would otherwise show below
            // it.
            dialog.current.clear();
        } else {
            dialog.current.assign(text);
        }
    }
    resize(window, dialogs[window]);
    // SW_SHOWNA shows the window without activating it, so typing stays with the window that had
    // it.
    if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOWNA);
    InvalidateRect(window, nullptr, TRUE16);
}

void engineEnded(UINT engine) {
    const HWND window = windowOf(engine);
    if (window == 0) return;
    if (!live(window)) {
        dialogs.erase(window);
        return;
    }
    Dialog& dialog = dialogs[window];
    // For a modal dialog this is what lets procedure() accept the closing key or click.
    dialog.engine = 0;
    if (dialog.style == 1) DestroyWindow(window);
}

}  // namespace vexplat::progress

namespace vexplat {

std::vector<ProgressWindow> transferProgressWindows() {
    std::vector<ProgressWindow> shown;
    for (const auto& [window, dialog] : progress::dialogs)
        if (progress::live(window)) shown.push_back({window, dialog.style, progress::shownLines(dialog)});
    return shown;
}

}  // namespace vexplat
