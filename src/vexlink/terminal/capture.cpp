#include "terminal/capture.h"

#include <sys/stat.h>

#include <algorithm>

#include "control/instance.h"
#include "control/properties.h"
#include "screen/screen_buffer.h"
#include "terminal/collectors.h"
#include "terminal/dispatch.h"
#include "vexplat/kernel.h"

namespace {

constexpr std::int16_t WRITE_DENY_WRITE = OF_WRITE | OF_SHARE_DENY_WRITE;
constexpr std::int16_t NORMAL_ATTRIBUTE = 0;
constexpr std::int16_t FROM_END = 2;
constexpr BYTE LINE_END[2] = {'\r', '\n'};

// Opening a FIFO waits for its reader and writing one waits while it is
// full; the control runs on the UI thread, which must never wait on a file.
bool WouldBlock(const char* name) {
    struct stat status {};
    if (stat(name, &status) != 0) return false;
    return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

bool Exists(const char* name) {
    struct stat status {};
    return stat(name, &status) == 0;
}

HFILE OpenForAppending(const char* name) {
    const HFILE file = _lopen(name, WRITE_DENY_WRITE);
    if (file != HFILE_ERROR) _llseek(file, 0, FROM_END);
    return file;
}

// Creates only a file that is not there: one that exists but could not be
// opened (another program writing it, say) keeps its contents.
HFILE OpenCapture(const char* name) {
    if (WouldBlock(name)) return HFILE_ERROR;
    const HFILE file = OpenForAppending(name);
    if (file != HFILE_ERROR || Exists(name)) return file;
    const HFILE created = _lcreat(name, NORMAL_ATTRIBUTE);
    if (created == HFILE_ERROR) return HFILE_ERROR;
    _lclose(created);
    return _lopen(name, WRITE_DENY_WRITE);
}

}  // namespace

void CaptureVisibleRows(HCTL control, int n) {
    const ControlInstance* record = GetRecord(control);
    if (record->CaptureMode != CAPTURE_VISIBLE || record->CaptureHandle == HFILE_ERROR) return;
    if (!HasGrid(record)) return;
    n = n == -1 ? record->Rows : std::min<int>(n, record->Rows);
    const std::size_t columns = static_cast<std::size_t>(record->Columns);
    for (int row = 0; row < n; ++row) {
        const BYTE* text = RowText(record, row);
        std::size_t used = columns;
        while (used > 0 && text[used - 1] == BLANK) --used;
        CaptureBytes(record->CaptureHandle, text, static_cast<DWORD>(used));
        CaptureBytes(record->CaptureHandle, LINE_END, sizeof LINE_END);
    }
}

LRESULT SetCaptureFilename(HCTL control) {
    ControlInstance* record = GetRecord(control);
    if (record->CaptureHandle != HFILE_ERROR) {
        CaptureVisibleRows(control, record->Rows);
        record = GetRecord(control);
        _lclose(record->CaptureHandle);
        record->CaptureHandle = HFILE_ERROR;
    }
    const char* name = record->CaptureFilename != 0 ? HostDerefString(record->CaptureFilename) : "";
    if (name == nullptr || name[0] == '\0') return ERR_NONE;
    const HFILE file = OpenCapture(name);
    record = GetRecord(control);
    record->CaptureHandle = file;
    return file == HFILE_ERROR ? ERR_PERMISSION_DENIED : ERR_NONE;
}
