#include "about/about.h"

#include <strings.h>

#include <cstring>

#include "host/host_calls.h"
#include "host/library.h"
#include "host/model.h"
#include "vexplat/gdi.h"
#include "vexplat/help.h"
#include "vexplat/host.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace {

constexpr const char AboutText[] = "Click on \"...\" for About Box";
constexpr const char PopupClass[] = "AboutPopup";
constexpr const char DialogName[] = "AboutDlg";
constexpr const char HelpFile[] = "ctrlref.hlp";
constexpr const char KeyPrefix[] = "ZURIDO";
// The design environment's program file, as the host reports it.
constexpr const char DesignProgram[] = "VB.EXE";

constexpr std::int16_t PictureItem = 1000;
constexpr WORD PictureTall = 5000;
constexpr WORD PictureShort = 5003;
constexpr WORD PictureTwoColour = 5006;
constexpr int TallScreen = 350;
// The string ids the dialog asks for; the table holds only 100 and 101.
constexpr UINT DialogStrings[] = {100, 101, 104, 107, 108, 109};

constexpr std::size_t KeySize = 50;
constexpr std::size_t RecordSize = 58;
constexpr std::size_t LargestRecord = 54;

enum HelpKind : BYTE { HelpProperty = 1, HelpEvent = 2, HelpControl = 3 };

bool InDesignEnvironment() {
    char name[128];
    const std::int16_t length = GetModuleFileName(HostGetProgramHandle(), name, 128);
    if (length <= 6) return false;
    return strcasecmp(name + length - 6, DesignProgram) == 0;
}

void DrawPicture(const DRAWITEMSTRUCT* item) {
    WORD picture = PictureTwoColour;
    if (GetDeviceCaps(item->hDC, NUMCOLORS) != 2)
        picture = GetSystemMetrics(SM_CYSCREEN) > TallScreen ? PictureTall : PictureShort;
    const HBITMAP bitmap = LoadBitmap(ModuleHandle, MAKEINTRESOURCE(picture));
    if (bitmap == 0) return;
    const HDC memory = CreateCompatibleDC(item->hDC);
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    BITMAP size{};
    GetObject(bitmap, 14, &size);
    BitBlt(item->hDC, 0, 0, size.bmWidth, size.bmHeight, memory, 0, 0, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
    DeleteObject(bitmap);
}

}  // namespace

VEXLINK_EXPORT BOOL ABOUTDLGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            if (InDesignEnvironment()) return 0;
            for (UINT id : DialogStrings) {
                char text[250];
                LoadString(ModuleHandle, id, text, 249);
                SetDlgItemText(dialog, static_cast<std::int16_t>(id), text);
            }
            ShowWindow(GetDlgItem(dialog, PictureItem), SW_HIDE);
            return 0;
        case WM_DRAWITEM:
            if (InDesignEnvironment() && lParam != 0)
                DrawPicture(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return 0;
        case WM_COMMAND:
            if (wParam == static_cast<WPARAM>(IDOK) || wParam == static_cast<WPARAM>(IDCANCEL)) {
                EndDialog(dialog, 1);
                return 1;
            }
            return 0;
        default:
            return 0;
    }
}

VEXLINK_EXPORT LRESULT ABOUTPOPUPWNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SHOWWINDOW:
            if (wParam == 0) break;
            PostMessage(window, WM_USER, 0, 0);
            return 0;
        case WM_USER:
            HostDialogBox(ModuleHandle, DialogName, ABOUTDLGPROC, 0);
            return 0;
        case WM_CLOSE: {
            const LRESULT result = DefWindowProc(window, message, wParam, lParam);
            UnregisterClass(PopupClass, ModuleHandle);
            return result;
        }
        default:
            break;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

LRESULT GetAboutText(HCTL control, LPARAM result) {
    const HSZ text = HostCreateString(HIWORD(control), AboutText);
    if (text == 0) return ERR_OUT_OF_MEMORY;
    std::memcpy(reinterpret_cast<void*>(result), &text, sizeof text);
    return ERR_NONE;
}

LRESULT AboutPopup(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (wParam != IndexAbout) return HostDefaultProc(control, window, message, wParam, lParam);
    WNDCLASS popupClass{};
    popupClass.lpfnWndProc = ABOUTPOPUPWNDPROC;
    popupClass.hInstance = ModuleHandle;
    popupClass.lpszClassName = PopupClass;
    if (RegisterClass(&popupClass) == 0) return 0;
    return CreateWindow(PopupClass, nullptr, WS_POPUP, 0, 0, 0, 0, 0, 0, ModuleHandle, nullptr);
}

LRESULT ContextHelp(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    char key[KeySize] = {};
    std::strcpy(key, KeyPrefix);
    const BYTE kind = LOBYTE(wParam);
    const BYTE entry = HIBYTE(wParam);
    switch (kind) {
        case HelpProperty: {
            // An index past the list is no property of ours: the host's to answer.
            if (entry >= PROPERTY_COUNT || PropertyList()[entry] < 0)
                return HostDefaultProc(control, window, message, wParam, lParam);
            const auto* property = reinterpret_cast<const PropertyInfo*>(PropertyList()[entry]);
            std::strncat(key, property->name, KeySize - 1 - std::strlen(key));
            ShowContextHelp(key, 'P');
            return 0;
        }
        case HelpEvent: {
            if (entry >= EVENT_COUNT || EventList()[entry] < 0) return 0;
            const auto* event = reinterpret_cast<const EventInfo*>(EventList()[entry]);
            std::strncat(key, event->name, KeySize - 1 - std::strlen(key));
            ShowContextHelp(key, 'V');
            return 0;
        }
        case HelpControl:
            ShowContextHelp(key, 'C');
            return 0;
        default:
            return HostDefaultProc(control, window, message, wParam, lParam);
    }
}

void ShowContextHelp(const char* key, char letter) {
    const std::size_t size = std::strlen(key) + 4;
    if (size > LargestRecord) return;
    BYTE record[RecordSize] = {};
    const auto size16 = static_cast<WORD>(size);
    std::memcpy(record, &size16, sizeof size16);
    record[2] = static_cast<BYTE>(letter);
    std::memcpy(record + 3, key, std::strlen(key) + 1);
    WinHelp(GetActiveWindow(), HelpFile, HELP_MULTIKEY, reinterpret_cast<std::uintptr_t>(record));
}
