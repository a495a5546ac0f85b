/*
 * Keeps the lines of each transfer's status dialog and redraws its text box as progress comes in.
 * The first text for an engine opens the window; later calls find it by engine number, change the
 * stored lines and send the whole visible list again. When the engine ends, a modeless dialog
 * closes, while a modal one is detached and its entry lasts until a later lookup finds the window
 * gone.
 */
#include "transfer/transfer_progress.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "user/text_box.h"
#include "vexplat/engine_channel.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat::progress {
namespace {

using engine::ProgressKind;

constexpr int COLUMNS = 64;
constexpr std::size_t KEPT_LINES_SHOWN = 8;

struct Dialog {
    UINT engine = 0;  // 0 once its engine has ended
    int style = 1;
    std::vector<std::string> kept;  // modal: each file's end and the outcome
    std::string current;
};

std::map<HWND, Dialog> dialogs;

// The dialog of `engine`, dropping those whose windows have gone.
HWND windowOf(UINT engine) {
    HWND found = 0;
    std::erase_if(dialogs, [&](const auto& entry) {
        if (textbox::linesOf(entry.first) == nullptr) return true;
        // Finished modal dialogs all carry engine 0, so a lookup for 0 must match none of them.
        if (entry.second.engine == engine && engine != 0) found = entry.first;
        return false;
    });
    return found;
}

std::vector<std::string> shownLines(const Dialog& dialog) {
    // With 10 kept lines, from is 2 and the last 8 are shown; the full list stays in kept.
    const std::size_t from =
        dialog.kept.size() > KEPT_LINES_SHOWN ? dialog.kept.size() - KEPT_LINES_SHOWN : 0;
    std::vector<std::string> lines(dialog.kept.begin() + static_cast<std::ptrdiff_t>(from),
                                   dialog.kept.end());
    // An empty current line is added only when nothing is kept, so the box always gets at least
    // one row.
    if (!dialog.current.empty() || lines.empty()) lines.push_back(dialog.current);
    return lines;
}

// A modeless dialog ends with its transfer.
void close(HWND window) {
    // This ends the life of any Dialog reference a caller holds, so callers return at once.
    dialogs.erase(window);
    DestroyWindow(window);
}

}  // namespace

void show(UINT engine, int style, int kind, std::string_view text) {
    HWND window = windowOf(engine);
    if (kind == static_cast<int>(ProgressKind::Clear)) {
        if (window == 0) return;
        Dialog& dialog = dialogs[window];
        if (dialog.style == 1) return close(window);
        dialog.current.clear();
    } else {
        if (window == 0) {
            // A modal box is the user's to close once its transfer is over.
            window = textbox::open("File Transfer", COLUMNS, [](HWND box) {
                const auto found = dialogs.find(box);
                return found == dialogs.end() || found->second.engine == 0;
            });
            if (window == 0) return;
            // Any style other than 2 is stored as modeless.
            dialogs[window] = Dialog{engine, style == 2 ? 2 : 1, {}, {}};
        }
        Dialog& dialog = dialogs[window];
        if (kind == static_cast<int>(ProgressKind::Keep)) {
            dialog.kept.emplace_back(text);
            dialog.current.clear();
        } else {
            // Any kind other than Clear and Keep lands here and replaces the current line.
            dialog.current.assign(text);
        }
    }
    textbox::setLines(window, shownLines(dialogs[window]));
}

void engineEnded(UINT engine, bool reported) {
    const HWND window = windowOf(engine);
    if (window == 0) return;
    Dialog& dialog = dialogs[window];
    if (dialog.style == 1) return close(window);
    // From here the close check passes, and a new engine with the same number gets its own dialog.
    dialog.engine = 0;
    if (!reported) {
        dialog.kept.emplace_back("transfer unsuccessful: the transfer engine ended");
        dialog.current.clear();
        textbox::setLines(window, shownLines(dialog));
    }
}

}  // namespace vexplat::progress

namespace vexplat {

// Skips entries whose window has gone, but leaves their removal to windowOf.
std::vector<ProgressWindow> transferProgressWindows() {
    std::vector<ProgressWindow> shown;
    for (const auto& [window, dialog] : progress::dialogs)
        if (const auto* lines = textbox::linesOf(window))
            shown.push_back({window, dialog.style, *lines});
    return shown;
}

}  // namespace vexplat
