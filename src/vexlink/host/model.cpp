/*
 * Describes the control to the host as static tables and registers it. PropertyRows is built and
 * checked at compile time, then copied to the writable PropertyEntries, and BuildPropertyList
 * turns that copy into the zero-ended list that Model points to. VBINITCC fills in the text
 * defaults and registers Model, which needs the module handle and host table stored by LibMain.
 * VBGETMODELINFO hands out the same Model without registering it. A property's position in the
 * rows is its index everywhere, so rows and the PropertyIndex enum must change together.
 */
#include "host/model.h"

#include <array>
#include <cstddef>

#include "control/instance.h"
#include "control/procedure.h"
#include "host/library.h"

namespace {

// The GET and SET constants choose who does the work for a property: the RECORD forms let the host
// use the field at the row's offset, the CONTROL forms send the control a message instead.
constexpr DWORD GET_RECORD = PF_HOST_READS;
constexpr DWORD GET_CONTROL = PF_GET_MESSAGE;
constexpr DWORD SET_RECORD = PF_HOST_WRITES;
constexpr DWORD SET_CONTROL = PF_SET_MESSAGE;
// Carries both set flags, for properties such as Notification where the value belongs in the
// record and the control must also react to the change.
constexpr DWORD SET_RECORD_THEN_CONTROL = PF_HOST_WRITES | PF_SET_MESSAGE;
// Every row that uses this is also READ_ONLY, so there is no set path to choose for it.
constexpr DWORD SET_NONE = 0;
constexpr DWORD SAVED = PF_SAVED;
// The zero constants add no bits. They let each row state a choice in every column, so a row with
// a missing argument fails to compile.
constexpr DWORD NOT_SAVED = 0;
constexpr DWORD LISTED = 0;
// Each SAVED row is also LISTED, and (About) is the one row that is listed but not saved.
constexpr DWORD UNLISTED = PF_NOT_LISTED;
constexpr DWORD READ_WRITE = 0;
constexpr DWORD READ_ONLY = PF_RUNTIME_READONLY;
// Used for properties that act as commands or sinks, such as Output and Download, where a program
// assigns a value and has nothing to read back.
constexpr DWORD WRITE_ONLY = PF_RUNTIME_WRITEONLY;

// Keeps a default of zero apart from no default at all. Handshaking uses Is(0) and PortOpen uses
// NONE; both store the value 0, but only Handshaking gets PF_HAS_DEFAULT.
struct Default {
    bool given;
    std::intptr_t value;
};
constexpr Default NONE{false, 0};
// The value has pointer width because the same field later carries the address of a default text.
constexpr Default Is(std::intptr_t value) { return {true, value}; }
// Text defaults: VBINITCC puts the text pointer in place.
constexpr Default TEXT_DEFAULT{true, 0};

// The labels of an enumerated property with its highest valid value. The type keeps only a
// pointer, so the texts must have static storage.
struct Choices {
    const char* const* texts;
    BYTE largest;
};
constexpr Choices NO_CHOICES{nullptr, 0};
// Taking the array by reference lets the compiler deduce N, so the limit follows the list when a
// label is added.
template <std::size_t N>
constexpr Choices Of(const char* const (&texts)[N]) {
    // Values start at 0, so four handshaking labels give a largest value of 3. The cast holds up
    // to 256 labels; beyond that the limit would wrap.
    return {texts, static_cast<BYTE>(N - 1)};
}

// Builds the entry of one property of the control's own. The offset is a BYTE, so a field behind
// an entry must start within the first 256 bytes of the record; the highest offset in use is
// 0x0e9. A larger one would be cut to its low byte and then fail the offset check further down.
constexpr PropertyInfo Custom(const char* name, DWORD type, DWORD get, DWORD set, DWORD saved,
                              DWORD listed, DWORD runtime, Default initial, BYTE offset,
                              Choices choices = NO_CHOICES) {
    // The initialiser is positional and must follow the member order of PropertyInfo. Each column
    // contributes its own bits to one flags word: CommPort ends up with PT_SHORT, GET_RECORD,
    // SET_CONTROL, SAVED and PF_HAS_DEFAULT, and a default value of 1.
    return {name,
            type | get | set | saved | listed | runtime | (initial.given ? PF_HAS_DEFAULT : 0),
            offset,
            0,
            initial.value,
            choices.texts,
            choices.largest};
}
// An entry with flags of the runtime's own (PF_OLD_HOST_PLAIN_TEXT, PF_CHECKED_WITH_NEXT).
constexpr PropertyInfo With(PropertyInfo entry, DWORD flags) {
    // The entry was passed by value, so this adds bits to a copy and keeps those that Custom has
    // set.
    entry.flags |= flags;
    return entry;
}
// A host standard property: its list entry is the negative code.
constexpr PropertyInfo Standard(std::intptr_t code) { return {nullptr, 0, 0, 0, code, nullptr, 0}; }

// In this and the following lists the property value is the position of its label, and the leading
// digit repeats it. Inserting a label in the middle would renumber the later ones, so new labels
// belong at the end.
constexpr const char* HandshakingTexts[] = {"0 - None", "1 - XON/XOFF", "2 - RTS",
                                            "3 - RTS and XON/XOFF"};
constexpr const char* EmulationTexts[] = {"0 - None (invisible)", "1 - TTY", "2 - Ansi", "3 - VT52",
                                          "4 - VT100"};
constexpr const char* AutoProcessTexts[] = {"0 - None", "1 - Serial Input", "2 - Keyboard Input",
                                            "3 - Both"};
constexpr const char* AutoScrollTexts[] = {"0 - None", "1 - Vertical", "2 - Horizontal", "3 - Both",
                                           "4 - Vertical and on keypress"};
constexpr const char* CaptureModeTexts[] = {"0 - Standard", "1 - Binary", "2 - Visible"};
constexpr const char* ColorFilterTexts[] = {"0 - Full color", "1 - Grayscale", "2 - Black & white"};
// Eight labels, so Of gives XferProtocol a largest value of 7.
constexpr const char* XferProtocolTexts[] = {
    "0 - XModem Checksum", "1 - XModem CRC", "2 - XModem 1K", "3 - YModem Batch",
    "4 - YModem G",        "5 - ZModem",     "6 - Kermit",    "7 - Compuserve B+"};
constexpr const char* XferStatusDialogTexts[] = {"0 - No dialog", "1 - Modeless dialog box",
                                                 "2 - Modal dialog box"};
constexpr const char* BackspaceTexts[] = {"0 - Destructive", "1 - Non-Destructive"};
constexpr const char* NotificationTexts[] = {"0 - Manual", "1 - Driver"};
constexpr const char* CursorTypeTexts[] = {"0 - Block", "1 - Left Bar"};
constexpr const char* KeyTranslationTexts[] = {"0 - None", "1 - Manual", "2 - VT100"};

// The FontName entry no list index points to.
constexpr std::size_t UNLISTED_FONT_NAME = PROPERTY_COUNT;

// One row per list index, then the unlisted FontName entry.
// clang-format off
constexpr std::array<PropertyInfo, PROPERTY_COUNT + 1> PropertyRows{{
    //     name                  type        get          set                       saved      design    run time    default          offset
    Standard(SP_NAME),
    Custom("Break",              PT_BOOL,    GET_RECORD,  SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x000),
    Custom("CDHolding",          PT_BOOL,    GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x002),
    Custom("CDTimeout",          PT_LONG,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x004),
    Custom("CommID",             PT_SHORT,   GET_RECORD,  SET_NONE,                 NOT_SAVED, UNLISTED, READ_ONLY,  NONE,            0x008),
    Custom("CommEvent",          PT_SHORT,   GET_RECORD,  SET_NONE,                 NOT_SAVED, UNLISTED, READ_ONLY,  NONE,            0x00a),
    Custom("CommPort",           PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(1),           0x00c),
    Custom("CTSHolding",         PT_BOOL,    GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x00e),
    Custom("CTSTimeout",         PT_LONG,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x010),
    Custom("DSRHolding",         PT_BOOL,    GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x014),
    Custom("DSRTimeout",         PT_LONG,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x016),
    Custom("DTREnable",          PT_BOOL,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(1),           0x01a),
    Custom("CommEvent",          PT_SHORT,   GET_RECORD,  SET_NONE,                 NOT_SAVED, UNLISTED, READ_ONLY,  NONE,            0x00a),
    Custom("Handshaking",        PT_ENUM,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x01c, Of(HandshakingTexts)),
    Custom("InBufferSize",       PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(1024),        0x01e),
    Custom("InBufferCount",      PT_SHORT,   GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x020),
    Standard(SP_INDEX),
    Custom("Input",              PT_COUNTED, GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_ONLY,  NONE,            0),
    Custom("InputLen",           PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x024),
    Custom("Interval",           PT_LONG,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x026),
    Custom("InTimeOut",          PT_LONG,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x02a),
    Custom("LineInput",          PT_HSZ,     GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_ONLY,  NONE,            0),
    Standard(SP_HWND),
    Custom("NullDiscard",        PT_BOOL,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x02e),
    Custom("OutBufferSize",      PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(512),         0x030),
    Custom("OutBufferCount",     PT_SHORT,   GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x032),
    With(Custom("Output",        PT_COUNTED, GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, WRITE_ONLY, NONE,            0), PF_OLD_HOST_PLAIN_TEXT),
    Custom("ParityReplace",      PT_HSZ,     GET_CONTROL, SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, TEXT_DEFAULT,    0),
    Custom("PortOpen",           PT_BOOL,    GET_RECORD,  SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x036),
    Custom("RThreshold",         PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x038),
    Custom("RTSEnable",          PT_BOOL,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x03a),
    Custom("Settings",           PT_HSZ,     GET_CONTROL, SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, TEXT_DEFAULT,    0),
    Custom("SThreshold",         PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x03c),
    Standard(SP_TAG),
    Standard(SP_LEFT),
    Standard(SP_TOP),
    Custom("(About)",            PT_HSZ,     GET_CONTROL, SET_CONTROL,              NOT_SAVED, LISTED,   READ_WRITE, NONE,            0),
    With(Custom("Columns",       PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0x061), PF_CHECKED_WITH_NEXT),
    Custom("Rows",               PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0x063),
    Standard(SP_FONTNAME),
    Standard(SP_FONTSIZE),
    Custom("CursorRow",          PT_SHORT,   GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x06b),
    Custom("CursorColumn",       PT_SHORT,   GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x069),
    Custom("ForeColor",          PT_SHORT,   GET_CONTROL, SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0),
    Custom("BackColor",          PT_SHORT,   GET_CONTROL, SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0),
    Custom("Disp",               PT_COUNTED, GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, WRITE_ONLY, NONE,            0),
    Custom("Text",               PT_COUNTED, GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0),
    Custom("Width",              PT_XPOS,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0x09d),
    Custom("Height",             PT_YPOS,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0x0a1),
    Custom("Emulation",          PT_ENUM,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x093, Of(EmulationTexts)),
    Custom("AutoProcess",        PT_ENUM,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x097, Of(AutoProcessTexts)),
    Custom("Echo",               PT_BOOL,    GET_RECORD,  SET_RECORD,               SAVED,     LISTED,   READ_WRITE, NONE,            0x099),
    Custom("AutoSize",           PT_BOOL,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0x09b),
    Custom("AutoScroll",         PT_ENUM,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x095, Of(AutoScrollTexts)),
    Standard(SP_FONTBOLD),
    Standard(SP_FONTUNDERLINE),
    Custom("CaptureFilename",    PT_HSZ,     GET_RECORD,  SET_RECORD_THEN_CONTROL,  NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x0a7),
    Custom("CaptureMode",        PT_ENUM,    GET_RECORD,  SET_RECORD,               SAVED,     LISTED,   READ_WRITE, Is(0),           0x0ab, Of(CaptureModeTexts)),
    Custom("ScrollRows",         PT_SHORT,   GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0x0b7),
    Custom("ScrollText",         PT_COUNTED, GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0),
    Standard(SP_FONTITALIC),
    Custom("ColorFilter",        PT_ENUM,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x0b9, Of(ColorFilterTexts)),
    Custom("Download",           PT_HSZ,     GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, WRITE_ONLY, NONE,            0),
    Custom("Upload",             PT_HSZ,     GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, WRITE_ONLY, NONE,            0),
    Custom("XferStatus",         PT_SHORT,   GET_RECORD,  SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x0df),
    Custom("XferSourceFilename", PT_HSZ,     GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0),
    Custom("XferTransferred",    PT_LONG,    GET_RECORD,  SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x0c1),
    Custom("XferFileSize",       PT_LONG,    GET_RECORD,  SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0x0bd),
    Custom("XferProtocol",       PT_ENUM,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x0cf, Of(XferProtocolTexts)),
    Custom("XferStatusDialog",   PT_ENUM,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x0d1, Of(XferStatusDialogTexts)),
    Custom("SelLength",          PT_LONG,    GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0),
    Custom("SelStart",           PT_LONG,    GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0),
    Custom("SelText",            PT_COUNTED, GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0),
    Custom("XferMessage",        PT_HSZ,     GET_RECORD,  SET_NONE,                 NOT_SAVED, UNLISTED, READ_ONLY,  NONE,            0x0e5),
    Custom("Backspace",          PT_ENUM,    GET_RECORD,  SET_RECORD,               SAVED,     LISTED,   READ_WRITE, Is(0),           0x0e9, Of(BackspaceTexts)),
    Custom("XferDestFilename",   PT_HSZ,     GET_CONTROL, SET_CONTROL,              NOT_SAVED, UNLISTED, READ_WRITE, NONE,            0),
    Custom("Notification",       PT_ENUM,    GET_RECORD,  SET_RECORD_THEN_CONTROL,  SAVED,     LISTED,   READ_WRITE, NONE,            0x05f, Of(NotificationTexts)),
    Custom("XferCarrierAbort",   PT_BOOL,    GET_RECORD,  SET_RECORD_THEN_CONTROL,  SAVED,     LISTED,   READ_WRITE, Is(1),           0x03e),
    Standard(SP_TABSTOP),
    Custom("FastScroll",         PT_BOOL,    GET_RECORD,  SET_RECORD_THEN_CONTROL,  SAVED,     LISTED,   READ_WRITE, NONE,            0x044),
    Custom("SmoothScroll",       PT_BOOL,    GET_RECORD,  SET_RECORD_THEN_CONTROL,  SAVED,     LISTED,   READ_WRITE, NONE,            0x046),
    Custom("CursorType",         PT_ENUM,    GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, Is(0),           0x040, Of(CursorTypeTexts)),
    Custom("KeyTranslation",     PT_ENUM,    GET_RECORD,  SET_RECORD_THEN_CONTROL,  SAVED,     LISTED,   READ_WRITE, NONE,            0x089, Of(KeyTranslationTexts)),
    // FontName: unlisted, so no index answers to it.
    Custom("FontName",           PT_HSZ,     GET_RECORD,  SET_CONTROL,              SAVED,     LISTED,   READ_WRITE, NONE,            0x065),
}};
// clang-format on

// The record fields behind the entries, checked against the offsets above.
#define VEXLINK_BACKED(index, field) \
    static_assert(PropertyRows[index].offset == offsetof(ControlInstance, field), #field)
// Each check ties an enum index, a row and a record field together. A row inserted in the wrong
// place shifts the later ones and stops the build, as does a field that moves in ControlInstance.
// Only the offset is compared, so a row whose type has a different width than its field still
// passes. Rows that give offset 0 because they have no field, such as Input and Settings, have no
// check here; they go through messages in both directions.
VEXLINK_BACKED(IndexBreak, Break);
VEXLINK_BACKED(IndexCDHolding, CDHolding);
VEXLINK_BACKED(IndexCDTimeout, CDTimeout);
VEXLINK_BACKED(IndexCommID, CommID);
VEXLINK_BACKED(IndexCommEvent, CommEvent);
VEXLINK_BACKED(IndexCommPort, CommPort);
VEXLINK_BACKED(IndexCTSHolding, CTSHolding);
VEXLINK_BACKED(IndexCTSTimeout, CTSTimeout);
VEXLINK_BACKED(IndexDSRHolding, DSRHolding);
// This field sits at 0x016, directly after a two-byte one. Aligning a four-byte field would push
// it to 0x018, so the record has to be laid out without padding.
VEXLINK_BACKED(IndexDSRTimeout, DSRTimeout);
VEXLINK_BACKED(IndexDTREnable, DTREnable);
// Row 12 repeats row 5, so it is checked against the same field.
VEXLINK_BACKED(IndexCommEventAgain, CommEvent);
VEXLINK_BACKED(IndexHandshaking, Handshaking);
VEXLINK_BACKED(IndexInBufferSize, InBufferSize);
VEXLINK_BACKED(IndexInBufferCount, InBufferCount);
VEXLINK_BACKED(IndexInputLen, InputLen);
VEXLINK_BACKED(IndexInterval, Interval);
VEXLINK_BACKED(IndexInTimeOut, InTimeOut);
VEXLINK_BACKED(IndexNullDiscard, NullDiscard);
VEXLINK_BACKED(IndexOutBufferSize, OutBufferSize);
VEXLINK_BACKED(IndexOutBufferCount, OutBufferCount);
VEXLINK_BACKED(IndexPortOpen, PortOpen);
VEXLINK_BACKED(IndexRThreshold, RThreshold);
VEXLINK_BACKED(IndexRTSEnable, RTSEnable);
VEXLINK_BACKED(IndexSThreshold, SThreshold);
// Columns carries PF_CHECKED_WITH_NEXT and Rows is the entry after it, so the two must stay
// neighbours in this order.
VEXLINK_BACKED(IndexColumns, Columns);
VEXLINK_BACKED(IndexRows, Rows);
VEXLINK_BACKED(IndexCursorRow, CursorRow);
VEXLINK_BACKED(IndexCursorColumn, CursorColumn);
VEXLINK_BACKED(IndexWidth, Width);
VEXLINK_BACKED(IndexHeight, Height);
VEXLINK_BACKED(IndexEmulation, Emulation);
VEXLINK_BACKED(IndexAutoProcess, AutoProcess);
VEXLINK_BACKED(IndexEcho, Echo);
VEXLINK_BACKED(IndexAutoSize, AutoSize);
VEXLINK_BACKED(IndexAutoScroll, AutoScroll);
VEXLINK_BACKED(IndexCaptureFilename, CaptureFilename);
VEXLINK_BACKED(IndexCaptureMode, CaptureMode);
VEXLINK_BACKED(IndexScrollRows, ScrollRows);
VEXLINK_BACKED(IndexColorFilter, ColorFilter);
VEXLINK_BACKED(IndexXferStatus, XferStatus);
VEXLINK_BACKED(IndexXferTransferred, XferTransferred);
VEXLINK_BACKED(IndexXferFileSize, XferFileSize);
VEXLINK_BACKED(IndexXferProtocol, XferProtocol);
VEXLINK_BACKED(IndexXferStatusDialog, XferStatusDialog);
VEXLINK_BACKED(IndexXferMessage, XferMessage);
VEXLINK_BACKED(IndexBackspace, Backspace);
VEXLINK_BACKED(IndexNotification, Notification);
VEXLINK_BACKED(IndexXferCarrierAbort, XferCarrierAbort);
VEXLINK_BACKED(IndexFastScroll, FastScroll);
VEXLINK_BACKED(IndexSmoothScroll, SmoothScroll);
VEXLINK_BACKED(IndexCursorType, CursorType);
VEXLINK_BACKED(IndexKeyTranslation, KeyTranslation);
// The field behind the unlisted FontName entry is named Reserved065 in the record, after its
// offset.
VEXLINK_BACKED(UNLISTED_FONT_NAME, Reserved065);
#undef VEXLINK_BACKED

// Pins the combined flags as a number: host reads, set message and saved together make 0x12400.
// Changing the row or one of those flag values stops the build.
static_assert(PropertyRows[UNLISTED_FONT_NAME].flags == (0x12400 | PT_HSZ));

// VBINITCC writes the text defaults into these.
std::array<PropertyInfo, PROPERTY_COUNT + 1> PropertyEntries = PropertyRows;

constexpr char ParityReplaceDefault[] = "";
// Static storage matters here, because the entry keeps only the address and the host may read the
// text long after VBINITCC returns.
constexpr char SettingsDefault[] = "9600,n,8,1";

// Runs as a static initialiser, after PropertyEntries in the same source file. It cannot be a
// compile-time table because it turns addresses into integers.
std::array<PropertyListEntry, PROPERTY_COUNT + 1> BuildPropertyList() {
    std::array<PropertyListEntry, PROPERTY_COUNT + 1> list{};
    // Stops before the last row, so the unlisted FontName entry at index 83 never gets into the
    // list.
    for (WORD index = 0; index < PROPERTY_COUNT; ++index) {
        const PropertyInfo& row = PropertyEntries[index];
        // A null name marks a row made by Standard. Its code is copied into the list by value, so
        // changing such a row later would not reach the list.
        if (row.name == nullptr) {
            list[index] = row.defaultValue;
        } else {
            // Index 12 answers to the very entry of index 5.
            const WORD entry = index == IndexCommEventAgain ? WORD{IndexCommEvent} : index;
            // Stores the address of the writable entry rather than a copy, which is why the text
            // defaults that VBINITCC writes later are visible through a list built earlier.
            list[index] = reinterpret_cast<PropertyListEntry>(&PropertyEntries[entry]);
        }
    }
    // The terminator takes the extra element, at index 83. A zero among the entries before it
    // would cut the list short.
    list[PROPERTY_COUNT] = 0;
    return list;
}
const std::array<PropertyListEntry, PROPERTY_COUNT + 1> PropertyListEntries = BuildPropertyList();

// The one event of the control's own; the list refers to it by address, so it must live as long as
// the library.
const EventInfo OnCommEvent = {"OnComm", 0, 0, nullptr, "", 0x00000001};

// One event address and twelve standard codes make the 13 events, and the closing 0 is the
// fourteenth element.
const EventListEntry EventListEntries[] = {
    reinterpret_cast<EventListEntry>(&OnCommEvent),
    SE_CLICK,
    SE_DBLCLICK,
    SE_DRAGDROP,
    SE_DRAGOVER,
    SE_GOTFOCUS,
    SE_KEYDOWN,
    SE_KEYPRESS,
    SE_KEYUP,
    SE_LOSTFOCUS,
    SE_MOUSEDOWN,
    SE_MOUSEMOVE,
    SE_MOUSEUP,
    0,
};

// Filled by position, so the values must follow the member order of ControlModel. The record size
// is taken from ControlInstance and follows its layout by itself. IndexInput is a property list
// position and stays right only while the enum matches the rows.
const ControlModel Model = {
    HOST_VERSION_300,
    MODEL_WANTS_ARROWS | MODEL_FOCUSABLE | MODEL_SEND_LOADED,
    COMMCONTROLPROC,
    0,
    0,
    sizeof(ControlInstance),
    8000,
    "Comm",
    "Vexlink",
    nullptr,
    PropertyListEntries.data(),
    EventListEntries,
    0,
    0,
    IndexInput,
    0,
};

// A null pointer ends the list, so another model would go in before it.
const ControlModel* const Models[] = {&Model, nullptr};
// Catches an event added to the list without raising EVENT_COUNT, which leaves out the terminator.
static_assert(std::size(EventListEntries) == EVENT_COUNT + 1);
const ModelInfo Information = {HOST_VERSION_300, Models};

}  // namespace

// Both arguments are ignored. LibMain must have run, since the registration reads ModuleHandle and
// calls through HostTable. A repeated call writes the same two pointers again and makes another
// registration request.
VEXLINK_EXPORT BOOL VBINITCC(WORD, WORD) {
    // The row already has PF_HAS_DEFAULT but holds 0, because an address cast to an integer is not
    // allowed in a constexpr table. The real pointer has to be in place before the model is
    // registered.
    PropertyEntries[IndexParityReplace].defaultValue =
        reinterpret_cast<std::intptr_t>(ParityReplaceDefault);
    PropertyEntries[IndexSettings].defaultValue = reinterpret_cast<std::intptr_t>(SettingsDefault);
    // The host's answer is passed on unchanged as the result.
    return HostRegisterModel(ModuleHandle, &Model);
}

// Makes no host call and ignores its argument, so it works without HostTable. The two text
// defaults reached through it hold 0 until VBINITCC has run.
VEXLINK_EXPORT const ModelInfo* VBGETMODELINFO(WORD) { return &Information; }

// The list is filled during static initialisation, so an initialiser in another source file must
// not rely on its contents.
const PropertyListEntry* PropertyList() { return PropertyListEntries.data(); }
const EventListEntry* EventList() { return EventListEntries; }
