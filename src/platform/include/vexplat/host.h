// The custom-control host interface: the model a control module registers,
// its property and event lists, the host messages, and the host function
// table the control calls through by slot.
#pragma once

#include "vexlink/errors.h"
#include "vexplat/types.h"

// Host messages to a control procedure.
constexpr UINT HM_LOADED = 0x1001;
constexpr UINT HM_GETPROPERTY = 0x1003;
constexpr UINT HM_SETPROPERTY = 0x1005;
constexpr UINT HM_PROPERTYPOPUP = 0x1009;
constexpr UINT HM_1011 = 0x1011;
constexpr UINT HM_CONTEXTHELP = 0x1022;

constexpr WORD HOST_VERSION_100 = 0x0100;
constexpr WORD HOST_VERSION_300 = 0x0300;
constexpr WORD HOST_MODE_DESIGN = 1;
constexpr WORD HOST_MODE_RUN = 2;

// Property data types (low byte of the entry flags).
constexpr DWORD PT_HSZ = 1;       // text held as a host string
constexpr DWORD PT_SHORT = 2;     // 16-bit integer
constexpr DWORD PT_LONG = 3;      // 32-bit integer
constexpr DWORD PT_BOOL = 4;      // 0 or -1 in 16 bits
constexpr DWORD PT_ENUM = 6;      // 16-bit enumeration
constexpr DWORD PT_XPOS = 8;      // horizontal twips, 32 bits
constexpr DWORD PT_YPOS = 10;     // vertical twips, 32 bits
constexpr DWORD PT_COUNTED = 13;  // text held as a counted string
constexpr DWORD PT_TYPEMASK = 0xFF;

// Property flags.
constexpr DWORD PF_HOST_WRITES = 0x200;  // the host writes a set into the record
constexpr DWORD PF_SET_MESSAGE = 0x400;  // a set reaches the control as 0x1005
constexpr DWORD PF_NOT_LISTED = 0x800;   // not listed at design time
constexpr DWORD PF_RUNTIME_READONLY = 0x1000;
constexpr DWORD PF_HOST_READS = 0x2000;     // the host reads the record itself
constexpr DWORD PF_GET_MESSAGE = 0x4000;    // a get reaches the control as 0x1003
constexpr DWORD PF_SAVED = 0x10000;         // saved with the form
constexpr DWORD PF_HAS_DEFAULT = 0x400000;  // a value equal to the default is not saved
constexpr DWORD PF_RUNTIME_WRITEONLY = 0x2000000;
// Flags of this runtime beyond the interface's, for what the generic host
// cannot tell from the rest of an entry.
// A 0x0100 host passes a set value as a plain zero-ended text rather than a
// host string (a counted-string property).
constexpr DWORD PF_OLD_HOST_PLAIN_TEXT = 0x10000000;
// Valid only together with the next property's value (a size against the
// other): when a form's saved value is refused as invalid, the loader sets
// the next property's saved value first and tries again.
constexpr DWORD PF_CHECKED_WITH_NEXT = 0x20000000;

// Host standard properties, as coded in a property list.
constexpr std::intptr_t SP_NAME = -1;
constexpr std::intptr_t SP_INDEX = -2;
constexpr std::intptr_t SP_HWND = -3;
constexpr std::intptr_t SP_LEFT = -6;
constexpr std::intptr_t SP_TOP = -7;
constexpr std::intptr_t SP_FONTNAME = -14;
constexpr std::intptr_t SP_FONTBOLD = -15;
constexpr std::intptr_t SP_FONTITALIC = -16;
constexpr std::intptr_t SP_FONTUNDERLINE = -18;
constexpr std::intptr_t SP_FONTSIZE = -19;
constexpr std::intptr_t SP_TABSTOP = -25;
constexpr std::intptr_t SP_TAG = -26;

// Host standard events -1..-12, as coded in an event list.
constexpr std::intptr_t SE_CLICK = -1;
constexpr std::intptr_t SE_DBLCLICK = -2;
constexpr std::intptr_t SE_DRAGDROP = -3;
constexpr std::intptr_t SE_DRAGOVER = -4;
constexpr std::intptr_t SE_GOTFOCUS = -5;
constexpr std::intptr_t SE_KEYDOWN = -6;
constexpr std::intptr_t SE_KEYPRESS = -7;
constexpr std::intptr_t SE_KEYUP = -8;
constexpr std::intptr_t SE_LOSTFOCUS = -9;
constexpr std::intptr_t SE_MOUSEDOWN = -10;
constexpr std::intptr_t SE_MOUSEMOVE = -11;
constexpr std::intptr_t SE_MOUSEUP = -12;

// Host run-time error numbers (vexlink/errors.h), by their names alone.
using HostError = vexlink::ErrorNumber;
using enum vexlink::ErrorNumber;

using CONTROLPROC = LRESULT (*)(HCTL control, HWND window, UINT message, WPARAM wParam,
                                LPARAM lParam);

// A custom property. Pointers are native; `defaultValue` holds a text pointer
// for text properties.
struct PropertyInfo {
    const char* name;
    DWORD flags;
    BYTE offset;
    BYTE extra;
    std::intptr_t defaultValue;
    const char* const* enumTexts;
    BYTE enumMax;
};

// A custom event.
struct EventInfo {
    const char* name;
    WORD paramCount;
    WORD paramWords;
    const WORD* paramTypes;
    const char* profile;
    DWORD flags;
};

// Property and event lists: entries are the address of a PropertyInfo /
// EventInfo, or a negative host standard code; 0 ends the list.
using PropertyListEntry = std::intptr_t;
using EventListEntry = std::intptr_t;

struct ControlModel {
    WORD hostVersion;
    DWORD flags;
    CONTROLPROC procedure;
    UINT classStyle;
    DWORD windowStyle;
    WORD instanceSize;
    WORD toolboxBitmap;
    const char* defaultName;
    const char* className;
    const char* parentClassName;
    const PropertyListEntry* properties;
    const EventListEntry* events;
    BYTE defaultProperty;
    BYTE defaultEvent;
    BYTE valueProperty;
    WORD controlVersion;
};

struct ModelInfo {
    WORD hostVersion;
    const ControlModel* const* models;  // ended by null
};

// Model flags.
constexpr DWORD MODEL_WANTS_ARROWS = 0x01;
constexpr DWORD MODEL_FOCUSABLE = 0x02;
constexpr DWORD MODEL_SEND_LOADED = 0x20;

// Slots of the host function table (byte offsets of the original table; the
// entry index is slot / 4).
enum HostSlot : WORD {
    SLOT_REGISTER_MODEL = 0,
    SLOT_GET_INSTANCE = 4,
    SLOT_DEFAULT_PROC = 8,
    SLOT_FIRE_EVENT = 12,
    SLOT_CREATE_STRING = 24,
    SLOT_DESTROY_STRING = 28,
    SLOT_DEREF_STRING = 32,
    SLOT_GET_CONTROL_WINDOW = 44,
    SLOT_GET_MODE = 72,
    SLOT_GET_PROGRAM_HANDLE = 76,
    SLOT_CREATE_TEMP_COUNTED_STRING = 80,
    SLOT_DESTROY_COUNTED_STRING = 88,
    SLOT_DEREF_COUNTED_STRING = 92,
    SLOT_GET_COUNTED_STRING_LENGTH = 96,
    SLOT_GET_CONTROL_FROM_WINDOW = 100,
    SLOT_X_PIXELS_TO_TWIPS = 104,
    SLOT_Y_PIXELS_TO_TWIPS = 108,
    SLOT_X_TWIPS_TO_PIXELS = 112,
    SLOT_Y_TWIPS_TO_PIXELS = 116,
    SLOT_DIALOG_BOX = 156,
    SLOT_GET_VERSION = 188,
    SLOT_NOTIFY_CHANGED = 200,
};
constexpr WORD HOST_TABLE_ENTRIES = 51;  // slots 0..200

using HostEntry = void (*)();

// Signatures of the table entries.
using HostRegisterModelFn = BOOL (*)(HINSTANCE module, const ControlModel* model);
using HostGetInstanceFn = void* (*)(HCTL control);
using HostDefaultProcFn = LRESULT (*)(HCTL control, HWND window, UINT message, WPARAM wParam,
                                      LPARAM lParam);
using HostFireEventFn = LRESULT (*)(HCTL control, WORD event, void* params);
using HostCreateStringFn = HSZ (*)(WORD owner, const char* text);
using HostDestroyStringFn = void (*)(HSZ string);
using HostDerefStringFn = const char* (*)(HSZ string);
using HostGetControlWindowFn = HWND (*)(HCTL control);
using HostGetModeFn = WORD (*)();
using HostGetProgramHandleFn = HINSTANCE (*)();
// Counted-string lengths are 32 bits: screen texts can pass 65535 bytes.
using HostCreateTempCountedStringFn = HLSTR (*)(const void* bytes, DWORD count);
using HostDestroyCountedStringFn = void (*)(HLSTR string);
using HostDerefCountedStringFn = const char* (*)(HLSTR string);
using HostGetCountedStringLengthFn = DWORD (*)(HLSTR string);
using HostGetControlFromWindowFn = HCTL (*)(HWND window);
using HostPixelsToTwipsFn = LONG (*)(std::int16_t pixels);
using HostTwipsToPixelsFn = std::int16_t (*)(LONG twips);
using HostDialogBoxFn = std::int16_t (*)(HINSTANCE module, const char* dialogTemplate,
                                         DLGPROC procedure, LPARAM init);
using HostGetVersionFn = WORD (*)();
using HostNotifyChangedFn = void (*)(HCTL control);

extern "C" {
// The table the running host serves; a control module fetches it once at
// start-up. Tests may install another table before loading a module.
const HostEntry* HostFunctionTable();
void HostInstallFunctionTable(const HostEntry* table);
}
