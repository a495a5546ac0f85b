// The fixed desktop of headless runs: screen metrics, beeps and message boxes.
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "display/display_state.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat {
namespace {

std::atomic<int> beeps{0};

struct MessageBoxLog {
    std::mutex mutex;
    std::vector<RecordedMessageBox> boxes;
};

MessageBoxLog& messageBoxLog() {
    static MessageBoxLog log;
    return log;
}

}  // namespace

int messageBeepCount() { return beeps.load(); }

std::vector<RecordedMessageBox> takeMessageBoxes() {
    auto& log = messageBoxLog();
    std::lock_guard lock(log.mutex);
    return std::exchange(log.boxes, {});
}

}  // namespace vexplat

extern "C" {

std::int16_t GetSystemMetrics(std::int16_t index) {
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
    auto& log = vexplat::messageBoxLog();
    std::lock_guard lock(log.mutex);
    log.boxes.push_back({owner, text ? text : "", caption ? caption : "", type});
    return IDOK;
}
}
