// WinHelp: reference files of pages with key lists, and the window that
// shows a page.
#include "vexplat/help.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "display/keys.h"
#include "vexplat/display.h"
#include "vexplat/gdi.h"
#include "vexplat/module.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat {
namespace {

constexpr const char* WINDOW_CLASS = "VexlinkHelp";
constexpr int COLUMNS = 76;
// The most a key may be: longer ones are cut there.
constexpr std::size_t MAX_KEY = 255;

std::vector<RecordedHelp>& requests() {
    static std::vector<RecordedHelp> all;
    return all;
}

struct Viewer {
    HWND window = 0;
    std::string title;
    std::vector<std::string> lines;
    int top = 0;   // first line shown
    int rows = 0;  // text rows the window shows
};

Viewer& viewer() {
    static Viewer shown;
    return shown;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string programPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

DWORD cellOf(HDC dc) {
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    return GetTextExtent(dc, "M", 1);
}

void scrollTo(Viewer& shown, int top) {
    const int last = std::max(0, static_cast<int>(shown.lines.size()) - shown.rows);
    top = std::clamp(top, 0, last);
    if (top == shown.top) return;
    shown.top = top;
    SetScrollPos(shown.window, SB_VERT, static_cast<std::int16_t>(top), TRUE16);
    InvalidateRect(shown.window, nullptr, TRUE16);
}

void paint(HWND window, const Viewer& shown) {
    PAINTSTRUCT ps{};
    const HDC dc = BeginPaint(window, &ps);
    const DWORD cell = cellOf(dc);
    const int height = std::max(1, static_cast<int>(HIWORD(cell)));
    RECT client{};
    GetClientRect(window, &client);
    SetBkColor(dc, RGB(0xFF, 0xFF, 0xE0));
    ExtTextOut(dc, 0, 0, ETO_OPAQUE, &client, nullptr, 0, nullptr);
    // The title in a bar of its own, then the text.
    const RECT bar{0, 0, client.right, static_cast<std::int16_t>(height)};
    SetBkColor(dc, RGB(0, 0x60, 0x60));
    SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
    const std::string title = " " + shown.title + "   (Esc closes)";
    ExtTextOut(dc, 0, 0, ETO_OPAQUE | ETO_CLIPPED, &bar, title.data(),
               static_cast<UINT>(title.size()), nullptr);
    SetBkColor(dc, RGB(0xFF, 0xFF, 0xE0));
    SetTextColor(dc, RGB(0, 0, 0));
    for (int row = 0; row < shown.rows; ++row) {
        const std::size_t at = static_cast<std::size_t>(shown.top + row);
        if (at >= shown.lines.size()) break;
        const std::string& line = shown.lines[at];
        ExtTextOut(dc, static_cast<std::int16_t>(LOWORD(cell)),
                   static_cast<std::int16_t>(height * (row + 1)), ETO_CLIPPED, &client, line.data(),
                   static_cast<UINT>(std::min<std::size_t>(line.size(), COLUMNS)), nullptr);
    }
    EndPaint(window, &ps);
}

LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Viewer& shown = viewer();
    if (window != shown.window) return DefWindowProc(window, message, wParam, lParam);
    switch (message) {
        case WM_PAINT:
            paint(window, shown);
            return 0;
        case WM_KEYDOWN:
            switch (wParam) {
                case VK_ESCAPE:
                    DestroyWindow(window);
                    return 0;
                case VK_UP:
                    scrollTo(shown, shown.top - 1);
                    return 0;
                case VK_DOWN:
                    scrollTo(shown, shown.top + 1);
                    return 0;
                case VK_PRIOR:
                    scrollTo(shown, shown.top - std::max(1, shown.rows - 1));
                    return 0;
                case VK_NEXT:
                case VK_SPACE:
                    scrollTo(shown, shown.top + std::max(1, shown.rows - 1));
                    return 0;
                case VK_HOME:
                    scrollTo(shown, 0);
                    return 0;
                case VK_END:
                    scrollTo(shown, static_cast<int>(shown.lines.size()));
                    return 0;
                default:
                    return 0;
            }
        case WM_VSCROLL:
            switch (wParam) {
                case SB_LINEUP:
                    scrollTo(shown, shown.top - 1);
                    break;
                case SB_LINEDOWN:
                    scrollTo(shown, shown.top + 1);
                    break;
                case SB_PAGEUP:
                    scrollTo(shown, shown.top - std::max(1, shown.rows - 1));
                    break;
                case SB_PAGEDOWN:
                    scrollTo(shown, shown.top + std::max(1, shown.rows - 1));
                    break;
                case SB_THUMBPOSITION:
                case SB_THUMBTRACK:
                    scrollTo(shown, static_cast<std::int16_t>(LOWORD(static_cast<DWORD>(lParam))));
                    break;
                default:
                    break;
            }
            return 0;
        case WM_DESTROY:
            shown = Viewer{};
            return 0;
        default:
            break;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

// Shows a page in the help window, opening it the first time; one window
// serves every request, as one help program does.
void show(const std::string& title, std::vector<std::string> lines) {
    if (displayKind() == DisplayKind::Headless) return;
    Viewer& shown = viewer();
    if (shown.window == 0 || !IsWindow(shown.window)) {
        WNDCLASS windowClass{};
        windowClass.lpfnWndProc = procedure;
        windowClass.lpszClassName = WINDOW_CLASS;
        RegisterClass(&windowClass);  // fails harmlessly once registered
        shown = Viewer{};
        shown.window = CreateWindow(WINDOW_CLASS, ("Help: " + title).c_str(), WS_POPUP, 0, 0, 1, 1,
                                    0, 0, 0, nullptr);
        if (shown.window == 0) return;
    }
    shown.title = title;
    shown.lines = std::move(lines);
    shown.top = 0;
    SetWindowText(shown.window, ("Help: " + title).c_str());
    const HDC dc = GetDC(shown.window);
    const DWORD cell = cellOf(dc);
    ReleaseDC(shown.window, dc);
    const int cellWidth = std::max(1, static_cast<int>(LOWORD(cell)));
    const int cellHeight = std::max(1, static_cast<int>(HIWORD(cell)));
    const int screenRows = GetSystemMetrics(SM_CYSCREEN) / cellHeight;
    const int lineCount = static_cast<int>(shown.lines.size());
    shown.rows = std::clamp(lineCount, 1, std::max(1, screenRows * 2 / 3 - 1));
    const bool scrolls = lineCount > shown.rows;
    const int barWidth = scrolls ? GetSystemMetrics(SM_CXVSCROLL) : 0;
    const int width = cellWidth * (COLUMNS + 2) + barWidth;
    const int height = cellHeight * (shown.rows + 1);
    SetScrollRange(shown.window, SB_VERT, 0,
                   static_cast<std::int16_t>(scrolls ? lineCount - shown.rows : 0), FALSE16);
    SetScrollPos(shown.window, SB_VERT, 0, FALSE16);
    const int x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    const int y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 4);
    MoveWindow(shown.window, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
               static_cast<std::int16_t>(width), static_cast<std::int16_t>(height), TRUE16);
    ShowWindow(shown.window, SW_SHOW);
    InvalidateRect(shown.window, nullptr, TRUE16);
    SetFocus(shown.window);
}

std::string readKey(UINT command, std::uintptr_t data, char& letter) {
    std::string key;
    if (data == 0) return key;
    if (command == HELP_MULTIKEY) {
        const auto* record = reinterpret_cast<const unsigned char*>(data);
        WORD size;
        std::memcpy(&size, record, sizeof size);
        letter = static_cast<char>(record[2]);
        // The key ends at its zero or at the record's end, whichever is first.
        const std::size_t room = size > 3 ? std::min<std::size_t>(size - 3, MAX_KEY) : 0;
        const char* text = reinterpret_cast<const char*>(record + 3);
        key.assign(text, strnlen(text, room));
    } else if (command == HELP_KEY) {
        letter = 'K';
        const char* text = reinterpret_cast<const char*>(data);
        key.assign(text, strnlen(text, MAX_KEY));
    }
    return key;
}

}  // namespace

std::vector<RecordedHelp> takeHelpRequests() { return std::exchange(requests(), {}); }

namespace help {

std::vector<Page> parse(const std::string& text) {
    std::vector<Page> pages;
    std::istringstream in(text);
    std::string line;
    bool inKeys = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(".#", 0) == 0) continue;
        if (line.rfind(".page ", 0) == 0) {
            pages.push_back(Page{line.substr(6), {}, {}});
            inKeys = true;
            continue;
        }
        if (pages.empty()) continue;
        if (inKeys && line.rfind(".key ", 0) == 0 && line.size() >= 8 && line[6] == ' ') {
            pages.back().keys.emplace_back(line[5], line.substr(7));
            continue;
        }
        inKeys = false;
        pages.back().lines.push_back(line);
    }
    // Blank lines at a page's end are the file's layout, not the page's.
    for (Page& page : pages)
        while (!page.lines.empty() && page.lines.back().empty()) page.lines.pop_back();
    return pages;
}

std::optional<std::string> locate(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), R_OK) == 0 ? std::optional(name) : std::nullopt;
    std::vector<std::string> directories;
    for (const std::string& path : loadedModulePaths()) directories.push_back(directoryOf(path));
    directories.push_back(directoryOf(programPath()));
    for (const std::string& directory : directories) {
        const std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return std::nullopt;
}

const Page* find(const std::vector<Page>& pages, char letter, const std::string& key) {
    for (const Page& page : pages)
        for (const auto& [list, name] : page.keys)
            if (list == letter && strcasecmp(name.c_str(), key.c_str()) == 0) return &page;
    return nullptr;
}

HWND shownWindow() {
    const HWND window = viewer().window;
    return window != 0 && IsWindow(window) ? window : 0;
}

}  // namespace help
}  // namespace vexplat

using namespace vexplat;

extern "C" {

BOOL WinHelp(HWND /*window: the help window has no owner*/, const char* helpFile, UINT command,
             std::uintptr_t data) {
    RecordedHelp request;
    request.file = helpFile ? helpFile : "";
    request.command = command;
    request.key = readKey(command, data, request.letter);
    auto finish = [&](BOOL answer) {
        requests().push_back(request);
        return answer;
    };
    if (command == HELP_QUIT) {
        if (const HWND window = help::shownWindow()) DestroyWindow(window);
        return finish(TRUE16);
    }
    if (command != HELP_MULTIKEY && command != HELP_KEY && command != HELP_CONTENTS)
        return finish(FALSE16);
    const auto path = help::locate(request.file);
    std::ifstream in(path ? *path : std::string(), std::ios::binary);
    if (!path || !in) {
        show("Help", {"The help file " + request.file + " cannot be found."});
        return finish(FALSE16);
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::vector<help::Page> pages = help::parse(text.str());
    if (pages.empty()) return finish(FALSE16);
    const help::Page* page =
        command == HELP_CONTENTS ? &pages.front() : help::find(pages, request.letter, request.key);
    std::vector<std::string> lines;
    if (page == nullptr) {
        // No page for the key: the contents page, saying so.
        page = &pages.front();
        request.fallback = true;
        lines.push_back("(There is no page for \"" + request.key + "\"; this is the contents.)");
        lines.emplace_back();
    }
    request.page = page->title;
    lines.insert(lines.end(), page->lines.begin(), page->lines.end());
    show(page->title, std::move(lines));
    return finish(TRUE16);
}
}
