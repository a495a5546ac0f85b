// The host function table, by slot. Every entry answers harmlessly when no
// Application is running or the handle is stale.
#include "runtime.h"
#include "vexplat/user.h"

namespace vexlink::host {

// Serves the host functions that controls call through a table of untyped entries. Most of them
// are thin adapters: they ask for the active Runtime on each call, forward to it, and answer with
// a neutral value when there is none, such as 0, an empty text, run mode or version 3.00. The
// twips conversions and the dialog call need no Runtime. The table is filled once, and each
// function is checked against the type of its slot before that type is erased.
LONG hostPixelsToTwips(std::int16_t pixels);
std::int16_t hostTwipsToPixels(LONG twips);

namespace {

// Asked for on each call and not kept, because the table lives until the program ends while the
// active Runtime can change or be absent.
Runtime* rt() { return Runtime::active(); }

BOOL registerModel(HINSTANCE module, const ControlModel* model) {
    return rt() ? rt()->registerModel(module, model) : 0;
}

// The memory stays owned by the record, so the pointer is good only as long as the control lives.
void* getInstance(HCTL control) {
    ControlRecord* record = rt() ? rt()->find(control) : nullptr;
    return record ? record->instance_.get() : nullptr;
}

LRESULT defaultProc(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!rt()) return 0;
    return rt()->defaultProc(control, window, message, wParam, lParam);
}

// The third argument is ignored and the answer is 0 whether or not a handler ran.
LRESULT fireEvent(HCTL control, WORD event, void*) {
    if (rt()) rt()->fireEvent(control, event);
    return 0;
}

HSZ createString(WORD owner, const char* text) {
    return rt() ? rt()->createString(owner, text) : 0;
}

void destroyString(HSZ string) {
    if (rt()) rt()->destroyString(string);
}

// Without a Runtime this gives an empty text instead of null, so a caller can read the result
// either way.
const char* derefString(HSZ string) { return rt() ? rt()->derefString(string) : ""; }

// A stale handle gives 0, the same answer as no Runtime.
HWND getControlWindow(HCTL control) {
    ControlRecord* record = rt() ? rt()->find(control) : nullptr;
    return record ? record->window_ : 0;
}

WORD getMode() { return rt() ? rt()->currentMode() : HOST_MODE_RUN; }

HINSTANCE getProgramHandle() { return rt() ? rt()->programHandle() : 0; }

HLSTR createTempCountedString(const void* bytes, DWORD count) {
    return rt() ? rt()->createCountedString(bytes, count) : 0;
}

void destroyCountedString(HLSTR string) {
    if (rt()) rt()->destroyCountedString(string);
}

const char* derefCountedString(HLSTR string) {
    return rt() ? rt()->derefCountedString(string) : "";
}

// The length is served separately because a counted string may contain zero bytes, which would end
// an ordinary text early.
DWORD getCountedStringLength(HLSTR string) { return rt() ? rt()->countedStringLength(string) : 0; }

HCTL getControlFromWindow(HWND window) { return rt() ? rt()->controlFromWindow(window) : 0; }

// Modal to the window the user works in.
std::int16_t dialogBox(HINSTANCE module, const char* dialogTemplate, DLGPROC procedure,
                       LPARAM init) {
    return DialogBoxParam(module, dialogTemplate, GetActiveWindow(), procedure, init);
}

WORD getVersion() { return rt() ? rt()->currentVersion() : HOST_VERSION_300; }

void notifyChanged(HCTL control) {
    if (rt()) rt()->notifyChanged(control);
}

// The caller names Fn, so the function must match that type exactly or the call does not compile.
// After the cast to HostEntry the compiler can no longer notice a mismatch.
template <typename Fn>
HostEntry entry(Fn function) {
    return reinterpret_cast<HostEntry>(function);
}

// Entries without a put stay null, since the array starts zeroed.
struct Table {
    HostEntry entries[HOST_TABLE_ENTRIES] = {};

    Table() {
        put(SLOT_REGISTER_MODEL, entry<HostRegisterModelFn>(registerModel));
        put(SLOT_GET_INSTANCE, entry<HostGetInstanceFn>(getInstance));
        put(SLOT_DEFAULT_PROC, entry<HostDefaultProcFn>(defaultProc));
        put(SLOT_FIRE_EVENT, entry<HostFireEventFn>(fireEvent));
        put(SLOT_CREATE_STRING, entry<HostCreateStringFn>(createString));
        put(SLOT_DESTROY_STRING, entry<HostDestroyStringFn>(destroyString));
        put(SLOT_DEREF_STRING, entry<HostDerefStringFn>(derefString));
        put(SLOT_GET_CONTROL_WINDOW, entry<HostGetControlWindowFn>(getControlWindow));
        put(SLOT_GET_MODE, entry<HostGetModeFn>(getMode));
        put(SLOT_GET_PROGRAM_HANDLE, entry<HostGetProgramHandleFn>(getProgramHandle));
        put(SLOT_CREATE_TEMP_COUNTED_STRING,
            entry<HostCreateTempCountedStringFn>(createTempCountedString));
        put(SLOT_DESTROY_COUNTED_STRING, entry<HostDestroyCountedStringFn>(destroyCountedString));
        put(SLOT_DEREF_COUNTED_STRING, entry<HostDerefCountedStringFn>(derefCountedString));
        put(SLOT_GET_COUNTED_STRING_LENGTH,
            entry<HostGetCountedStringLengthFn>(getCountedStringLength));
        put(SLOT_GET_CONTROL_FROM_WINDOW, entry<HostGetControlFromWindowFn>(getControlFromWindow));
        // Both axes use the same functions, so a pixel is equally many twips across and down.
        put(SLOT_X_PIXELS_TO_TWIPS, entry<HostPixelsToTwipsFn>(hostPixelsToTwips));
        put(SLOT_Y_PIXELS_TO_TWIPS, entry<HostPixelsToTwipsFn>(hostPixelsToTwips));
        put(SLOT_X_TWIPS_TO_PIXELS, entry<HostTwipsToPixelsFn>(hostTwipsToPixels));
        put(SLOT_Y_TWIPS_TO_PIXELS, entry<HostTwipsToPixelsFn>(hostTwipsToPixels));
        put(SLOT_DIALOG_BOX, entry<HostDialogBoxFn>(dialogBox));
        put(SLOT_GET_VERSION, entry<HostGetVersionFn>(getVersion));
        put(SLOT_NOTIFY_CHANGED, entry<HostNotifyChangedFn>(notifyChanged));
    }

    // Slot numbers are byte offsets in steps of four, so slot 8 is stored in entry 2.
    void put(HostSlot slot, HostEntry function) { entries[slot / 4] = function; }
};

}  // namespace

const HostEntry* functionTable() {
    // Built on the first call and constant from then on; every caller gets the same address.
    static const Table table;
    return table.entries;
}

}  // namespace vexlink::host
