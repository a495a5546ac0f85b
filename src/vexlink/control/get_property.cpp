#include <cstring>
#include <string>

#include "about/about.h"
#include "control/instance.h"
#include "control/properties.h"
#include "host/model.h"
#include "screen/mouse_selection.h"
#include "screen/text_properties.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/settings.h"
#include "serial/transmit.h"

namespace {

constexpr std::size_t MAX_FILE_NAME = 128;

LRESULT GetInputLine(HCTL control, LPARAM result, InputLine line) {
    StoreWord(result, InputLineOn(control, line) ? -1 : 0);
    return ERR_NONE;
}

void StoreFileName(HCTL control, LPARAM result, const char* field) {
    char name[MAX_FILE_NAME + 1];
    const std::size_t length = strnlen(field, MAX_FILE_NAME);
    std::memcpy(name, field, length);
    name[length] = '\0';
    StoreHostString(control, result, name);
}

}  // namespace

LRESULT GetProperty(HCTL control, HWND window, WPARAM index, LPARAM result) {
    const ControlInstance* record = GetRecord(control);
    switch (index) {
        case IndexCDHolding:
            return GetInputLine(control, result, InputLine::CD);
        case IndexCTSHolding:
            return GetInputLine(control, result, InputLine::CTS);
        case IndexDSRHolding:
            return GetInputLine(control, result, InputLine::DSR);
        case IndexInBufferCount:
            return GetInBufferCount(control, result);
        case IndexOutBufferCount:
            return GetOutBufferCount(control, result);
        case IndexInput:
            return ReadInput(control, window, result);
        case IndexLineInput:
            return ReadLine(control, window, result);
        case IndexOutput:
        case IndexDownload:
        case IndexUpload:
            return ERR_PERMISSION_DENIED;
        case IndexParityReplace: {
            const char text[2] = {static_cast<char>(record->ParityReplaceChar), '\0'};
            StoreHostString(control, result, record->ParityReplaceChar == -1 ? "" : text);
            return ERR_NONE;
        }
        case IndexSettings:
            StoreHostString(control, result, FormatSettings(control));
            return ERR_NONE;
        case IndexCursorRow:
            StoreWord(result, static_cast<std::int16_t>(record->CursorRow + 1));
            return ERR_NONE;
        case IndexCursorColumn:
            StoreWord(result, static_cast<std::int16_t>(record->CursorColumn + 1));
            return ERR_NONE;
        case IndexForeColor:
            StoreWord(result, static_cast<std::int16_t>(record->CurrentAttribute & 0x0F));
            return ERR_NONE;
        case IndexBackColor:
            StoreWord(result, static_cast<std::int16_t>((record->CurrentAttribute >> 4) & 0x0F));
            return ERR_NONE;
        case IndexXferSourceFilename:
            StoreFileName(control, result, record->XferSourceName);
            return ERR_NONE;
        case IndexXferDestFilename:
            StoreFileName(control, result, record->XferDestName);
            return ERR_NONE;
        case IndexText:
            return GetScreenText(control, result);
        case IndexScrollText:
            return GetScrollBackText(control, result);
        case IndexSelLength:
            StoreLong(result, SelectionLength(control));
            return ERR_NONE;
        case IndexSelStart:
            StoreLong(result, SelectionStart(control));
            return ERR_NONE;
        case IndexSelText:
            return GetSelText(control, result);
        case IndexAbout:
            return GetAboutText(control, result);
        default:
            return HostDefaultProc(control, window, HM_GETPROPERTY, index, result);
    }
}

void StoreWord(LPARAM result, std::int16_t value) {
    std::memcpy(reinterpret_cast<void*>(result), &value, sizeof value);
}

void StoreLong(LPARAM result, LONG value) {
    std::memcpy(reinterpret_cast<void*>(result), &value, sizeof value);
}

void StoreHostString(HCTL control, LPARAM result, const char* text) {
    const HSZ string = HostCreateString(HIWORD(control), text);
    std::memcpy(reinterpret_cast<void*>(result), &string, sizeof string);
}

void StoreCountedString(HCTL control, LPARAM result, const char* bytes, DWORD length) {
    if (HostGetVersion() == HOST_VERSION_100) {
        // A host string ends at the first NUL.
        StoreHostString(control, result, std::string(bytes, length).c_str());
        return;
    }
    const HLSTR string = HostCreateTempCountedString(bytes, length);
    std::memcpy(reinterpret_cast<void*>(result), &string, sizeof string);
}
