#include "screen/font.h"

#include "control/instance.h"
#include "vexplat/gdi.h"
#include "vexplat/user.h"

void MeasureCell(HCTL control, HWND window) {
    ControlInstance* record = GetRecord(control);
    const HDC dc = GetDC(window);
    const HGDIOBJ previous = SelectObject(dc, record->FontHandle);
    const DWORD extent = GetTextExtent(dc, "x", 1);
    record->CellWidth = static_cast<std::int16_t>(LOWORD(extent));
    record->CellHeight = static_cast<std::int16_t>(HIWORD(extent));
    SelectObject(dc, previous);
    ReleaseDC(window, dc);
}
