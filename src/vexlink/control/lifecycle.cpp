#include "control/lifecycle.h"

#include "control/instance.h"
#include "screen/font.h"
#include "screen/screen_buffer.h"
#include "serial/port.h"
#include "terminal/collectors.h"
#include "transfer/transfer.h"
#include "vexplat/gdi.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace {

constexpr int TAB_STOP_EVERY = 8;
constexpr int LAST_DEFAULT_TAB_STOP = 127;

}  // namespace

LRESULT CreateControl(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ControlInstance* record = GetRecord(control);

    // The Settings default "9600,n,8,1".
    record->BaudRate = 9600;
    record->Parity = 0;
    record->DataBits = 8;
    record->StopBits = 0;

    record->ReceiveBacklog = 0;
    record->InBufferSize = 8192;
    record->OutBufferSize = 8192;
    record->CommPort = 1;
    record->Interval = 55;
    record->InTimeOut = 0;
    record->Handshaking = 0;
    record->DTREnable = TRUE_VALUE;
    record->RTSEnable = TRUE_VALUE;
    record->CaptureHandle = HFILE_ERROR;
    // An empty ParityReplace: no parity checking until a character is given.
    record->ParityReplaceChar = -1;

    record->CurrentAttribute = 0x1f;
    record->Width = 840;
    record->Height = 840;
    record->FontHandle = GetStockObject(OEM_FIXED_FONT);
    record->Notification = 0;
    record->ReverseScreen = 0;
    record->ReverseAttribute = 0x70;
    record->NormalAttribute = 7;
    record->FastScroll = 1;
    record->AutoWrap = 1;
    record->G0Selected = 1;
    record->G0Charset = CHARSET_ASCII;
    record->G1Charset = CHARSET_ASCII;
    record->XferCarrierAbort = TRUE_VALUE;

    MeasureCell(control, window);
    ResizeScreen(control, window, 80, 25);

    record = GetRecord(control);
    for (int column = TAB_STOP_EVERY - 1; column <= LAST_DEFAULT_TAB_STOP;
         column += TAB_STOP_EVERY) {
        record->TabStops[column] = 1;
    }
    return HostDefaultProc(control, window, message, wParam, lParam);
}

LRESULT DestroyControl(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ControlInstance* record = GetRecord(control);
    if (record->TimerId != 0) {
        KillTimer(window, record->TimerId);
        record->TimerId = 0;
    }
    ClosePortOnDestroy(control);
    ReleaseTransfer(control);
    CaptureVisibleRows(control, -1);
    ReleaseScreen(control);

    record = GetRecord(control);
    if (record->CaptureHandle != HFILE_ERROR) {
        _lclose(record->CaptureHandle);
        record->CaptureHandle = HFILE_ERROR;
    }
    return HostDefaultProc(control, window, message, wParam, lParam);
}
