// The fixed desktop of headless runs (screen metrics), beeps and message boxes.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "display/display_state.h"
#include "user/dialogs.h"
#include "user/text_box.h"
#include "vexplat/display.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat {
namespace {

std::atomic<int> beeps{0};

// The screen a test or vexsh asked for; 0 x 0: none.
struct ScreenOverride {
    int width = 0;
    int height = 0;
    // Also what screenColours() reports while nothing is overridden.
    int colours = 16;
};
ScreenOverride screen;

struct MessageBoxLog {
    std::mutex mutex;
    std::vector<RecordedMessageBox> boxes;
};

// Built at first use, so a caller running during static initialisation finds it ready.
MessageBoxLog& messageBoxLog() {
    static MessageBoxLog log;
    return log;
}

// A message box in the display that runs: the text's lines and its OK, until
// the user answers it. Keys go to the box meanwhile.
void runMessageBox(const char* text, const char* caption) {
    std::vector<std::string> lines;
    std::size_t columns = 20;
    // Splits at each newline and keeps empty parts: "a\n" gives "a" and "", and an empty text
    // gives one empty line.
    for (std::string_view rest = text;;) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        columns = std::max(columns, lines.back().size());
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    lines.emplace_back();
    // Its 13 characters fit the minimum of 20 columns, so it need not be counted in the width.
    lines.emplace_back("[ OK ]  Enter");
    const HWND box =
        textbox::open(caption, static_cast<int>(std::min<std::size_t>(columns, 76)), nullptr);
    if (box == 0) return;
    textbox::setLines(box, std::move(lines));
    const HWND previous = GetFocus();
    SetFocus(box);
    MSG message{};
    while (IsWindow(box) && !displayLost()) {
        // WM_QUIT was meant for an outer loop; it is posted again so that that loop ends too.
        if (!GetMessage(&message, 0, 0, 0)) {
            PostQuitMessage(static_cast<std::int16_t>(message.wParam));
            break;
        }
        TranslateMessage(&message);
        DispatchMessage(&message);
    }
    // The box is still there when a quit or a lost display ended the loop instead of an answer.
    if (IsWindow(box)) DestroyWindow(box);
    // Handlers run by the loop may have destroyed the window that had the focus.
    if (previous != 0 && IsWindow(previous)) SetFocus(previous);
}

}  // namespace

int messageBeepCount() { return beeps.load(); }

void overrideScreen(int width, int height, int colours) {
    screen = ScreenOverride{width, height, colours};
}

void clearScreenOverride() { screen = ScreenOverride{}; }

int screenColours() { return screen.colours; }

std::vector<RecordedMessageBox> takeMessageBoxes() {
    auto& log = messageBoxLog();
    std::lock_guard lock(log.mutex);
    // Empties the log as it reads it, so each box is handed out once.
    return std::exchange(log.boxes, {});
}

}  // namespace vexplat

extern "C" {

std::int16_t GetSystemMetrics(std::int16_t index) {
    // An override comes first, then the running display's own metric, then the fixed values below.
    // The override covers these two indexes only; SM_CXFULLSCREEN does not follow it.
    if (vexplat::screen.width > 0 && index == SM_CXSCREEN)
        return static_cast<std::int16_t>(vexplat::screen.width);
    if (vexplat::screen.height > 0 && index == SM_CYSCREEN)
        return static_cast<std::int16_t>(vexplat::screen.height);
    if (const auto metric = vexplat::display::displayMetric(index))
        return static_cast<std::int16_t>(*metric);
    switch (index) {
        case SM_CXSCREEN:
            return 1024;
        case SM_CYSCREEN:
            return 768;
        case SM_CXVSCROLL:
            return 17;
        case SM_CYHSCROLL:
            return 17;
        case SM_CXICON:
            return 32;
        case SM_CYICON:
            return 32;
        case SM_CXFULLSCREEN:
            return 1024;
        case SM_CYFULLSCREEN:
            return 748;  // the screen less a caption bar
        default:
            return 0;
    }
}

BOOL MessageBeep(UINT /*type*/) {
    vexplat::beeps.fetch_add(1);
    return TRUE16;
}

std::int16_t MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
    {
        // The block ends the lock before the box runs: its message loop may reach a handler that
        // calls MessageBox again, which would then block on this mutex for good.
        auto& log = vexplat::messageBoxLog();
        std::lock_guard lock(log.mutex);
        log.boxes.push_back({owner, text ? text : "", caption ? caption : "", type});
    }
    // A queued answer ends the box as the user would; OK is its only button.
    if (vexplat::takeDialogAnswer()) return IDOK;
    // Headless runs have nobody to answer, so they get IDOK at once; the box has been logged by
    // then.
    if (vexplat::displayKind() != vexplat::DisplayKind::Headless)
        vexplat::runMessageBox(text ? text : "", caption ? caption : "");
    return IDOK;
}
}
