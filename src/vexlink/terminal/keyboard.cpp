#include "terminal/keyboard.h"

#include "control/instance.h"
#include "screen/scrolling.h"
#include "terminal/dispatch.h"
#include "vexplat/user.h"

namespace {

constexpr std::int16_t KEY_TRANSLATION_VT100 = 2;
constexpr BYTE ESCAPE = 0x1B;

struct KeyBytes {
    const char* bytes;
    DWORD count;
};

struct KeyRow {
    WPARAM key;
    KeyBytes vt100;  // VT100 key mode
    KeyBytes pc;     // otherwise: a zero byte and the PC scan code
};

// clang-format off
constexpr KeyRow KEYS[] = {
    // key         VT100 key mode         otherwise
    {VK_LEFT,   {"\x1b[D", 3},         {"\0K", 2}},
    {VK_UP,     {"\x1b[A", 3},         {"\0H", 2}},
    {VK_RIGHT,  {"\x1b[C", 3},         {"\0M", 2}},
    {VK_DOWN,   {"\x1b[B", 3},         {"\0P", 2}},
    {VK_DELETE, {"\xff", 1},           {nullptr, 0}},  // 0xFF, not DEL
    {VK_F1,     {"\x1bOP", 3},         {nullptr, 0}},
    {VK_F2,     {"\x1bOQ", 3},         {nullptr, 0}},
    {VK_F3,     {"\x1bOR", 3},         {nullptr, 0}},
    {VK_F4,     {"\x1bOS", 3},         {nullptr, 0}},
};
// clang-format on

bool KeyboardIncluded(const ControlInstance* record) {
    return record->AutoProcess == 2 || record->AutoProcess == 3;
}

bool Vt100KeyMode(const ControlInstance* record) {
    return record->KeyTranslation == KEY_TRANSLATION_VT100 &&
           record->Emulation == EMULATION_VT100 && KeyboardIncluded(record);
}

KeyBytes BytesOf(const ControlInstance* record, WPARAM key) {
    for (const KeyRow& row : KEYS) {
        if (row.key == key) return Vt100KeyMode(record) ? row.vt100 : row.pc;
    }
    return {nullptr, 0};
}

bool Gone(HCTL control, HWND window) { return HostGetControlFromWindow(window) != control; }

}  // namespace

LRESULT HandleKeyDown(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const KeyBytes key = BytesOf(GetRecord(control), wParam);
    if (key.count != 0) {
        SendAndEcho(control, window, reinterpret_cast<const BYTE*>(key.bytes), key.count);
        if (Gone(control, window)) return 0;
    }
    EnsureCursorVisible(control, window, AFTER_KEY);
    if (Gone(control, window)) return 0;
    return HostDefaultProc(control, window, message, wParam, lParam);
}

LRESULT HandleChar(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const ControlInstance* record = GetRecord(control);
    if (KeyboardIncluded(record)) {
        const BYTE character = static_cast<BYTE>(wParam & 0xFF);
        if (character == ESCAPE && record->TopRow < 0) {
            // Esc in the scroll-back brings the view home instead.
            EnsureCursorVisible(control, window, BACK_TO_CURSOR);
        } else {
            SendAndEcho(control, window, &character, 1);
        }
        if (Gone(control, window)) return 0;
    }
    EnsureCursorVisible(control, window, AFTER_KEY);
    if (Gone(control, window)) return 0;
    return HostDefaultProc(control, window, message, wParam, lParam);
}
