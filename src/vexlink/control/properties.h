// Property sets (host message 0x1005) and gets (0x1003), and the forms in
// which their values travel. Each rule answers a host error number, 0 for
// success.
#pragma once

#include "vexplat/host.h"

// Answered by the rows whose subsystem this build does not carry yet.
constexpr LRESULT ERR_NOT_AVAILABLE = ERR_NO_SUCH_PROPERTY;

LRESULT SetProperty(HCTL control, HWND window, WPARAM index, LPARAM value);
LRESULT GetProperty(HCTL control, HWND window, WPARAM index, LPARAM result);

// Set values, by property type.
inline std::int16_t WordValue(LPARAM value) {
    return static_cast<std::int16_t>(LOWORD(static_cast<std::uint32_t>(value)));
}
inline LONG LongValue(LPARAM value) { return static_cast<LONG>(static_cast<std::uint32_t>(value)); }
inline const char* TextValue(LPARAM value) { return reinterpret_cast<const char*>(value); }

struct CountedBytes {
    const char* bytes;
    DWORD length;
};
// A counted-string set value. A 0x0100 host passes Output as a plain text
// and Disp and Text as host strings.
CountedBytes CountedValue(WORD index, LPARAM value);

// Get results, by property type.
void StoreWord(LPARAM result, std::int16_t value);
void StoreLong(LPARAM result, LONG value);
// The host owns the string from here on; its owner word is the control's.
void StoreHostString(HCTL control, LPARAM result, const char* text);
// A counted string, or a host string on a 0x0100 host.
void StoreCountedString(HCTL control, LPARAM result, const char* bytes, DWORD length);
