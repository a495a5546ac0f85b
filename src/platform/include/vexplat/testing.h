// Inspection and fault hooks for tests and for vexsh. Not used by the control.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexplat/types.h"

namespace vexplat {

// --- user/ ---
struct CaretState {
    HWND owner = 0;  // 0: no caret
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    int hideCount = 0;  // shown while 0
};
CaretState caretState();

struct ScrollBarState {
    bool shown = false;
    int minPos = 0;
    int maxPos = 0;
    int pos = 0;
};
ScrollBarState scrollBarState(HWND window, int bar);

// Posts WM_KEYDOWN for `virtualKey`; TranslateMessage of that message then
// makes WM_CHAR `character` (0: none).
void postKey(HWND window, WPARAM virtualKey, char character);

// The screen the platform reports from now on: SM_CXSCREEN / SM_CYSCREEN and
// GetDeviceCaps NUMCOLORS. Until then (and after clearScreenOverride) the
// display's own, or 1024 x 768 with 16 colours.
void overrideScreen(int width, int height, int colours);
void clearScreenOverride();
int screenColours();

// Modal dialogs run so far, as each stood when first shown (after
// WM_INITDIALOG and its first painting). Positions and sizes are the
// template's, in dialog units.
struct RecordedDialogItem {
    int id = 0;
    std::string kind;  // "button", "default-button", "ownerdraw" or "static"
    int x = 0, y = 0, width = 0, height = 0;
    std::string text;
    bool hidden = false;
    bool disabled = false;
    int picture = -1;  // owner-drawn: the bitmap resource last loaded to draw it; -1 none
};
struct RecordedDialog {
    std::string caption;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<RecordedDialogItem> items;
    int result = 0;  // what EndDialog gave
    // The dialog's picture when recorded: width x height pixels, 0x00RRGGBB,
    // and where each item lies on it, in pixels.
    int pictureWidth = 0, pictureHeight = 0;
    std::vector<std::uint32_t> pixels;
    std::vector<RECT> itemPlaces;
};
std::vector<RecordedDialog> takeDialogs();

// How the user ends the next modal dialog or message box, in order. In the
// headless display a dialog with nothing left to do takes the next answer,
// else Enter, and ends with -1 if that does not end it.
enum class AnswerKind { Enter, Escape, Button };
struct DialogAnswer {
    AnswerKind kind = AnswerKind::Enter;
    int button = 0;
};
void queueDialogAnswer(DialogAnswer answer);

// Help requests so far (WinHelp), with the page each showed.
struct RecordedHelp {
    std::string file;
    UINT command = 0;
    char letter = 0;        // HELP_MULTIKEY: the key list
    std::string key;        // HELP_MULTIKEY: the key
    std::string page;       // the title of the page shown; empty when none
    bool fallback = false;  // the key had no page: the contents page was shown
};
std::vector<RecordedHelp> takeHelpRequests();

// --- gdi/ ---
// Colour of a client pixel of a window (0x00RRGGBB), or -1 outside.
std::int64_t clientPixel(HWND window, int x, int y);

// --- kernel/ ---
// The next `count` far-heap and global allocations succeed, the ones after
// fail; -1 turns failures off.
void failAllocationsAfter(int count);
int messageBeepCount();
// The transfer progress windows now open, with the lines each shows.
struct ProgressWindow {
    HWND window;
    int style;  // 1 modeless, 2 modal
    std::vector<std::string> lines;
};
std::vector<ProgressWindow> transferProgressWindows();

}  // namespace vexplat
