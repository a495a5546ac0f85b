// The control's side of the host interface: typed calls through the host's
// function table, by slot. The table is fetched once at library start-up.
#pragma once

#include "vexplat/host.h"

// C linkage keeps the exported name unmangled so it can be looked up by its plain name, and the
// visibility attribute exports it even in a build that hides symbols by default.
#define VEXLINK_EXPORT extern "C" __attribute__((visibility("default")))

// Null until LibMain stores the host's table. The wrappers below index it without a check, so none
// of them may run earlier, static initialisers included.
extern const HostEntry* HostTable;

namespace hostcall {
// Fn must be the exact function type behind the slot. The cast checks nothing, so a mismatched
// pair still compiles and goes wrong only when called.
template <typename Fn>
inline Fn entry(WORD slot) {
    // Slot numbers advance by four per table entry, so the division gives the index: slot 8 reads
    // entry 2.
    return reinterpret_cast<Fn>(HostTable[slot / 4]);
}
}  // namespace hostcall

inline BOOL HostRegisterModel(HINSTANCE module, const ControlModel* model) {
    return hostcall::entry<HostRegisterModelFn>(SLOT_REGISTER_MODEL)(module, model);
}
inline void* HostGetInstance(HCTL control) {
    return hostcall::entry<HostGetInstanceFn>(SLOT_GET_INSTANCE)(control);
}
inline LRESULT HostDefaultProc(HCTL control, HWND window, UINT message, WPARAM wParam,
                               LPARAM lParam) {
    return hostcall::entry<HostDefaultProcFn>(SLOT_DEFAULT_PROC)(control, window, message, wParam,
                                                                 lParam);
}
inline LRESULT HostFireEvent(HCTL control, WORD event, void* params) {
    return hostcall::entry<HostFireEventFn>(SLOT_FIRE_EVENT)(control, event, params);
}
inline HSZ HostCreateString(WORD owner, const char* text) {
    return hostcall::entry<HostCreateStringFn>(SLOT_CREATE_STRING)(owner, text);
}
inline void HostDestroyString(HSZ string) {
    hostcall::entry<HostDestroyStringFn>(SLOT_DESTROY_STRING)(string);
}
inline const char* HostDerefString(HSZ string) {
    return hostcall::entry<HostDerefStringFn>(SLOT_DEREF_STRING)(string);
}
inline HWND HostGetControlWindow(HCTL control) {
    return hostcall::entry<HostGetControlWindowFn>(SLOT_GET_CONTROL_WINDOW)(control);
}
inline WORD HostGetMode() { return hostcall::entry<HostGetModeFn>(SLOT_GET_MODE)(); }
inline HINSTANCE HostGetProgramHandle() {
    return hostcall::entry<HostGetProgramHandleFn>(SLOT_GET_PROGRAM_HANDLE)();
}
// The length goes along as a separate count, unlike HostCreateString, which passes only the text
// pointer.
inline HLSTR HostCreateTempCountedString(const void* bytes, DWORD count) {
    return hostcall::entry<HostCreateTempCountedStringFn>(SLOT_CREATE_TEMP_COUNTED_STRING)(bytes,
                                                                                           count);
}
inline void HostDestroyCountedString(HLSTR string) {
    hostcall::entry<HostDestroyCountedStringFn>(SLOT_DESTROY_COUNTED_STRING)(string);
}
// Yields a bare pointer without a length; HostGetCountedStringLength supplies the count to read
// with it.
inline const char* HostDerefCountedString(HLSTR string) {
    return hostcall::entry<HostDerefCountedStringFn>(SLOT_DEREF_COUNTED_STRING)(string);
}
inline DWORD HostGetCountedStringLength(HLSTR string) {
    return hostcall::entry<HostGetCountedStringLengthFn>(SLOT_GET_COUNTED_STRING_LENGTH)(string);
}
inline HCTL HostGetControlFromWindow(HWND window) {
    return hostcall::entry<HostGetControlFromWindowFn>(SLOT_GET_CONTROL_FROM_WINDOW)(window);
}
// The X and Y conversions share one function type per direction and differ only in the slot, so a
// swapped slot would compile without complaint. Pixels are 16-bit in both directions, so a wider
// argument is narrowed before the host sees it.
inline LONG HostXPixelsToTwips(std::int16_t pixels) {
    return hostcall::entry<HostPixelsToTwipsFn>(SLOT_X_PIXELS_TO_TWIPS)(pixels);
}
inline LONG HostYPixelsToTwips(std::int16_t pixels) {
    return hostcall::entry<HostPixelsToTwipsFn>(SLOT_Y_PIXELS_TO_TWIPS)(pixels);
}
inline std::int16_t HostXTwipsToPixels(LONG twips) {
    return hostcall::entry<HostTwipsToPixelsFn>(SLOT_X_TWIPS_TO_PIXELS)(twips);
}
inline std::int16_t HostYTwipsToPixels(LONG twips) {
    return hostcall::entry<HostTwipsToPixelsFn>(SLOT_Y_TWIPS_TO_PIXELS)(twips);
}
inline std::int16_t HostDialogBox(HINSTANCE module, const char* dialogTemplate, DLGPROC procedure,
                                  LPARAM init) {
    return hostcall::entry<HostDialogBoxFn>(SLOT_DIALOG_BOX)(module, dialogTemplate, procedure,
                                                             init);
}
inline WORD HostGetVersion() { return hostcall::entry<HostGetVersionFn>(SLOT_GET_VERSION)(); }
inline void HostNotifyChanged(HCTL control) {
    hostcall::entry<HostNotifyChangedFn>(SLOT_NOTIFY_CHANGED)(control);
}
