// The display: where top-level windows are shown and where input comes from.
//
// Every top-level window has a surface that GDI draws into exactly; a
// display presents the surfaces and turns what the user does into messages
// on the UI thread. It presents at its own frame rate, only what changed, so
// painting costs no more than drawing into memory.
//
//   headless  the default: nothing is shown, any window can be written as PNG
//   desktop   one window on the desktop per shown top-level window (SDL2)
//   terminal  the terminal the program runs in, as a grid of character cells
//
// On the terminal every surface pixel is a cell and every font is one cell
// of one pixel, so a window's own painting, text runs and fills, becomes
// positioned text with colours; code page 437 is shown as the characters it
// stands for, control codes as their pictures, never sent to the terminal.
// The terminal's modes are restored on every way out, signals included.
//
// The caret is put into the picture when it is presented (the inverted cell
// area, blinking on the desktop; the cursor on the terminal), never into the
// surface, and its blinking never makes a message wait.
//
// Choose the display before creating windows: fonts handed out before a
// switch to or from the terminal keep their old cell size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexplat/types.h"

namespace vexplat {

enum class DisplayKind { Headless, Desktop, Terminal };

struct DisplayOptions {
    // Desktop: pixels on screen per surface pixel; 0 takes $VEXLINK_ZOOM, else
    // 2 on screens of 192 dots per inch and more, else 1.
    int zoom = 0;
    // Terminal: the descriptor of the terminal; -1 opens /dev/tty.
    int terminalFd = -1;
};

// Switches the display. False, with the reason in `error`, when that display
// cannot start here (not built in, no desktop, no terminal); the display in
// use then stays.
bool useDisplay(DisplayKind kind, const DisplayOptions& options = {}, std::string* error = nullptr);
DisplayKind displayKind();
// Back to the headless display; the terminal is left as it was found.
void closeDisplay();
// Whether this build has the desktop display (it needs SDL2 at build time).
bool desktopDisplayBuilt();

// Why the display in use can show nothing any more (the desktop's server
// went away); nullopt while it can. Nothing drawn is seen from then on, so
// the program should end.
std::optional<std::string> displayLost();

// Frames presented so far by the display in use (the headless one presents
// nothing; its count stays).
std::uint64_t presentedFrames();
// Presents what changed now, without waiting for the next frame.
void presentNow();

// A window's picture as a display shows it: the client area with its scroll
// bars (a top-level window: its whole surface), with the caret when it is
// shown there. Pixels are 0x00RRGGBB, rows top first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};
Picture windowPicture(HWND window);
bool writePng(HWND window, const std::string& path);
std::optional<Picture> readPng(const std::string& path);

// The clipboard, in code page 437 as the control's text is; the desktop's
// clipboard holds UTF-8. Line ends and tabs pass unchanged. The headless
// display and the terminal keep a clipboard of their own (the terminal also
// offers a copy to the terminal's clipboard).
bool copyToClipboard(const std::string& text);
std::string pasteFromClipboard();
// The selection a middle click pastes (PRIMARY on X), the same way: the
// desktop's, elsewhere one of the program's own.
bool copyToSelection(const std::string& text);
std::string pasteFromSelection();

}  // namespace vexplat
