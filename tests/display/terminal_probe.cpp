// A window on the text-terminal display for the terminal tests: it paints
// coloured runs with code-page-437 pictures and control bytes, shows the
// caret and a scroll bar, and logs the keys and sizes it receives.
//   terminal_probe STATE_DIR
// writes STATE_DIR/pid, STATE_DIR/ready once a frame is out, and appends to
// STATE_DIR/log; 'q' quits.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vexplat/display.h"
#include "vexplat/gdi.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace {

std::string stateDir;

void log(const std::string& line) {
    std::ofstream(stateDir + "/log", std::ios::app) << line << '\n';
}

void run(HDC dc, int x, int y, COLORREF text, COLORREF back, const std::string& bytes) {
    SetTextColor(dc, text);
    SetBkColor(dc, back);
    ExtTextOut(dc, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), ETO_OPAQUE, nullptr,
               bytes.data(), static_cast<UINT>(bytes.size()), nullptr);
}

LRESULT probeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    char line[64];
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps{};
            const HDC dc = BeginPaint(window, &ps);
            RECT client{};
            GetClientRect(window, &client);
            SetBkColor(dc, RGB(0, 0, 0));
            ExtTextOut(dc, 0, 0, ETO_OPAQUE, &client, nullptr, 0, nullptr);
            run(dc, 0, 0, RGB(255, 0, 0), RGB(0, 0, 128), "Hello");
            run(dc, 5, 0, RGB(255, 255, 0), RGB(0, 0, 0), " world");
            run(dc, 0, 1, RGB(255, 255, 255), RGB(0, 0, 0),
                std::string("\xC9\xCD\xBB\x1B\x07\x7F\x1B[31mX", 12));
            run(dc, 0, 2, RGB(0, 255, 0), RGB(0, 0, 0), std::string("\xB3 ok \xB3", 6));
            EndPaint(window, &ps);
            return 0;
        }
        case WM_SIZE:
            std::snprintf(line, sizeof line, "size %d %d", LOWORD(static_cast<DWORD>(lParam)),
                          HIWORD(static_cast<DWORD>(lParam)));
            log(line);
            return 0;
        case WM_KEYDOWN:
            std::snprintf(line, sizeof line, "key %02x", wParam);
            log(line);
            return 0;
        case WM_CHAR:
            std::snprintf(line, sizeof line, "char %02x", wParam);
            log(line);
            if (wParam == 'q') PostQuitMessage(0);
            return 0;
        case WM_SETFOCUS:
            CreateCaret(window, 0, 1, 1);
            SetCaretPos(3, 2);
            ShowCaret(window);
            return 0;
        case WM_TIMER:
            if (vexplat::presentedFrames() > 0) {
                KillTimer(window, 1);
                std::ofstream(stateDir + "/ready") << "ready\n";
            }
            return 0;
        default:
            return DefWindowProc(window, message, wParam, lParam);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    stateDir = argv[1];
    std::ofstream(stateDir + "/pid") << getpid() << '\n';
    std::string error;
    if (!vexplat::useDisplay(vexplat::DisplayKind::Terminal, {}, &error)) {
        std::fprintf(stderr, "terminal_probe: %s\n", error.c_str());
        return 1;
    }
    WNDCLASS wc{};
    wc.lpfnWndProc = probeProc;
    wc.lpszClassName = "TerminalProbe";
    RegisterClass(&wc);
    const HWND window =
        CreateWindow("TerminalProbe", "probe", WS_VISIBLE, 0, 0, 40, 10, 0, 0, 0, nullptr);
    SetScrollRange(window, SB_VERT, 0, 10, TRUE16);
    SetFocus(window);
    SetTimer(window, 1, 20, nullptr);
    const int code = vexplat::runLoop();
    vexplat::closeDisplay();
    return code;
}
