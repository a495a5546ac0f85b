#include "screen/sizing.h"

#include "control/instance.h"
#include "vexplat/user.h"

void ApplyWidthHeight(HCTL control, HWND window) {
    const ControlInstance* record = GetRecord(control);
    const std::int16_t width = HostXTwipsToPixels(record->Width);
    const std::int16_t height = HostYTwipsToPixels(record->Height);
    SetWindowPos(window, 0, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}
