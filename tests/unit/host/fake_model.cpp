#include "fake_model.h"

#include <cstring>

#include "vexplat/user.h"

namespace fake {

std::vector<Logged> log;
std::map<HCTL, State> states;
WORD versionAtCreate = 0;
WORD modeAtCreate = 0;

namespace {

constexpr DWORD SAVED_DEFAULT = PF_SAVED | PF_HAS_DEFAULT;

const PropertyInfo shortProperty{
    "Short", PT_SHORT | PF_HOST_READS | PF_SET_MESSAGE | SAVED_DEFAULT, OFF_SHORT, 0, 5, nullptr,
    0};
const PropertyInfo longProperty{
    "Long", PT_LONG | PF_HOST_WRITES | PF_HOST_READS | SAVED_DEFAULT, OFF_LONG, 0, 0, nullptr, 0};
const PropertyInfo flagProperty{
    "Flag",   PT_BOOL | PF_HOST_WRITES | PF_SET_MESSAGE | PF_HOST_READS | SAVED_DEFAULT,
    OFF_FLAG, 0,
    1,        nullptr,
    0};
const PropertyInfo captionProperty{
    "Caption",
    PT_HSZ | PF_HOST_WRITES | PF_SET_MESSAGE | PF_HOST_READS | SAVED_DEFAULT,
    OFF_CAPTION,
    0,
    reinterpret_cast<std::intptr_t>("abc"),
    nullptr,
    0};
const PropertyInfo labelProperty{"Label",
                                 PT_HSZ | PF_SET_MESSAGE | PF_GET_MESSAGE | SAVED_DEFAULT,
                                 0,
                                 0,
                                 reinterpret_cast<std::intptr_t>("dflt"),
                                 nullptr,
                                 0};
const PropertyInfo dataProperty{
    "Data", PT_COUNTED | PF_SET_MESSAGE | PF_GET_MESSAGE, 0, 0, 0, nullptr, 0};
const PropertyInfo outputProperty{
    "Output",
    PT_COUNTED | PF_SET_MESSAGE | PF_GET_MESSAGE | PF_RUNTIME_WRITEONLY | PF_OLD_HOST_PLAIN_TEXT,
    0,
    0,
    0,
    nullptr,
    0};
const PropertyInfo dispProperty{
    "Disp", PT_COUNTED | PF_SET_MESSAGE | PF_GET_MESSAGE | PF_RUNTIME_WRITEONLY, 0, 0, 0, nullptr,
    0};
const PropertyInfo countProperty{
    "Count", PT_SHORT | PF_HOST_READS | PF_RUNTIME_READONLY, OFF_COUNT, 0, 0, nullptr, 0};
const char* const modeTexts[] = {"0 - Off", "1 - On", "2 - Both"};
const PropertyInfo modeProperty{
    "Mode", PT_ENUM | PF_HOST_WRITES | PF_HOST_READS | PF_SAVED, OFF_MODE, 0, 0, modeTexts, 2};
const PropertyInfo columnsProperty{
    "Columns",
    PT_SHORT | PF_HOST_READS | PF_SET_MESSAGE | PF_SAVED | PF_CHECKED_WITH_NEXT,
    OFF_COLUMNS,
    0,
    0,
    nullptr,
    0};
const PropertyInfo rowsProperty{
    "Rows", PT_SHORT | PF_HOST_READS | PF_SET_MESSAGE | PF_SAVED, OFF_ROWS, 0, 0, nullptr, 0};
const PropertyInfo widthProperty{
    "Width", PT_XPOS | PF_HOST_READS | PF_SET_MESSAGE | PF_SAVED, OFF_WIDTH, 0, 0, nullptr, 0};
const PropertyInfo colorProperty{
    "Color", PT_SHORT | PF_GET_MESSAGE | PF_SET_MESSAGE | PF_SAVED, 0, 0, 0, nullptr, 0};
const PropertyInfo keysProperty{
    "Keys",   PT_ENUM | PF_HOST_WRITES | PF_SET_MESSAGE | PF_HOST_READS | PF_SAVED,
    OFF_KEYS, 0,
    0,        nullptr,
    0};

std::intptr_t ref(const PropertyInfo& info) { return reinterpret_cast<std::intptr_t>(&info); }

const PropertyListEntry properties[] = {
    SP_NAME,
    ref(shortProperty),
    ref(longProperty),
    ref(flagProperty),
    ref(captionProperty),
    ref(labelProperty),
    ref(dataProperty),
    ref(outputProperty),
    ref(dispProperty),
    ref(countProperty),
    ref(modeProperty),
    SP_TAG,
    SP_LEFT,
    ref(columnsProperty),
    ref(rowsProperty),
    ref(widthProperty),
    SP_FONTNAME,
    SP_FONTSIZE,
    SP_FONTBOLD,
    ref(colorProperty),
    ref(keysProperty),
    SP_TABSTOP,
    SP_INDEX,
    SP_HWND,
    SP_TOP,
    0,
};
static_assert(sizeof properties / sizeof properties[0] == PROPERTY_COUNT + 1);

const EventInfo onComm{"OnComm", 0, 0, nullptr, "", 1};
const EventListEntry events[] = {
    reinterpret_cast<std::intptr_t>(&onComm),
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

std::byte* instance(HCTL control) {
    return static_cast<std::byte*>(host<HostGetInstanceFn>(SLOT_GET_INSTANCE)(control));
}

std::int16_t field16(HCTL control, int offset) {
    std::int16_t value;
    std::memcpy(&value, instance(control) + offset, 2);
    return value;
}

void setField16(HCTL control, int offset, std::int16_t value) {
    std::memcpy(instance(control) + offset, &value, 2);
}

std::string hostText(HSZ string) { return host<HostDerefStringFn>(SLOT_DEREF_STRING)(string); }

std::string countedBytes(HLSTR string) {
    const char* bytes = host<HostDerefCountedStringFn>(SLOT_DEREF_COUNTED_STRING)(string);
    DWORD length = host<HostGetCountedStringLengthFn>(SLOT_GET_COUNTED_STRING_LENGTH)(string);
    return std::string(bytes, length);
}

bool version100() { return host<HostGetVersionFn>(SLOT_GET_VERSION)() == HOST_VERSION_100; }

LRESULT passOn(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return host<HostDefaultProcFn>(SLOT_DEFAULT_PROC)(control, window, message, wParam, lParam);
}

LRESULT setProperty(HCTL control, HWND window, WPARAM index, LPARAM value, std::string& detail) {
    auto low = static_cast<std::int16_t>(value & 0xFFFF);
    switch (index) {
        case SHORT:
            if (low == 999) return 380;
            setField16(control, OFF_SHORT, low);
            if (low == 77) {
                // An event whose handler may destroy the control.
                host<HostFireEventFn>(SLOT_FIRE_EVENT)(control, 0, nullptr);
                bool alive = host<HostGetControlFromWindowFn>(SLOT_GET_CONTROL_FROM_WINDOW)(
                                 window) == control;
                detail = alive ? "alive" : "gone";
                if (!alive) return 0;
            }
            return 0;
        case FLAG:
            detail = "record=" + std::to_string(field16(control, OFF_FLAG));
            return 0;
        case CAPTION: {
            HSZ stored;
            std::memcpy(&stored, instance(control) + OFF_CAPTION, sizeof stored);
            detail =
                std::string(reinterpret_cast<const char*>(value)) + "|record=" + hostText(stored);
            return 0;
        }
        case LABEL:
            states[control].label = reinterpret_cast<const char*>(value);
            return 0;
        case DATA:
        case DISP:
            detail = version100() ? "hsz:" + hostText(static_cast<HSZ>(value))
                                  : "counted:" + countedBytes(static_cast<HLSTR>(value));
            if (index == DATA) states[control].data = detail.substr(detail.find(':') + 1);
            return 0;
        case OUTPUT:
            detail = version100() ? "text:" + std::string(reinterpret_cast<const char*>(value))
                                  : "counted:" + countedBytes(static_cast<HLSTR>(value));
            return 0;
        case COLUMNS:
            if (low * field16(control, OFF_ROWS) >= 2500) return 380;
            setField16(control, OFF_COLUMNS, low);
            return 0;
        case ROWS:
            if (field16(control, OFF_COLUMNS) * low >= 2500) return 380;
            setField16(control, OFF_ROWS, low);
            return 0;
        case WIDTH: {
            auto width = static_cast<std::int32_t>(value);
            std::memcpy(instance(control) + OFF_WIDTH, &width, 4);
            return 0;
        }
        case COLOR:
            if (low < 0 || low > 15) return 380;
            setField16(control, OFF_COLOR, low);
            return 0;
        default:
            return passOn(control, window, HM_SETPROPERTY, index, value);
    }
}

LRESULT getProperty(HCTL control, HWND window, WPARAM index, LPARAM result) {
    void* slot = reinterpret_cast<void*>(result);
    WORD owner = static_cast<WORD>(control >> 16);
    switch (index) {
        case LABEL: {
            HSZ string =
                host<HostCreateStringFn>(SLOT_CREATE_STRING)(owner, states[control].label.c_str());
            std::memcpy(slot, &string, sizeof string);
            return 0;
        }
        case DATA: {
            const std::string& data = states[control].data;
            DWORD handle =
                version100() ? host<HostCreateStringFn>(SLOT_CREATE_STRING)(owner, data.c_str())
                             : host<HostCreateTempCountedStringFn>(SLOT_CREATE_TEMP_COUNTED_STRING)(
                                   data.data(), static_cast<DWORD>(data.size()));
            std::memcpy(slot, &handle, sizeof handle);
            return 0;
        }
        case OUTPUT:
            return 70;
        case COLOR: {
            std::int16_t color = field16(control, OFF_COLOR);
            std::memcpy(slot, &color, 2);
            return 0;
        }
        default:
            return passOn(control, window, HM_GETPROPERTY, index, result);
    }
}

LRESULT procedure(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::string detail;
    LRESULT result;
    switch (message) {
        case WM_CREATE:
            versionAtCreate = host<HostGetVersionFn>(SLOT_GET_VERSION)();
            modeAtCreate = host<HostGetModeFn>(SLOT_GET_MODE)();
            setField16(control, OFF_SHORT, 8);
            setField16(control, OFF_FLAG, -1);
            setField16(control, OFF_COLUMNS, 80);
            setField16(control, OFF_ROWS, 25);
            states[control] = State{};
            result = passOn(control, window, message, wParam, lParam);
            break;
        case WM_DESTROY:
            states.erase(control);
            result = passOn(control, window, message, wParam, lParam);
            break;
        case HM_SETPROPERTY: {
            log.push_back({control, message, wParam, ""});
            std::size_t at = log.size() - 1;
            result = setProperty(control, window, wParam, lParam, detail);
            log[at].detail = detail + (detail.empty() ? "" : " ") + "lParam=" +
                             (wParam == CAPTION || wParam == LABEL || wParam == DATA ||
                                      wParam == OUTPUT || wParam == DISP
                                  ? std::string("?")
                                  : std::to_string(lParam));
            return result;
        }
        case HM_GETPROPERTY:
            result = getProperty(control, window, wParam, lParam);
            break;
        default:
            result = passOn(control, window, message, wParam, lParam);
            break;
    }
    log.push_back({control, message, wParam, detail});
    return result;
}

// NUL bytes follow the name, so that a loader reading past the name's end
// finds a match there instead of a fault.
const char CLASS_NAME[] = "FakeControl\0\0\0\0";

const ControlModel theModel{
    HOST_VERSION_300,
    MODEL_FOCUSABLE | MODEL_SEND_LOADED,
    procedure,
    0,
    0,
    INSTANCE_SIZE,
    8000,
    "Fake",
    CLASS_NAME,
    nullptr,
    properties,
    events,
    0,
    0,
    1,
    0,
};

}  // namespace

const ControlModel* model() { return &theModel; }

void reset() {
    log.clear();
    states.clear();
    versionAtCreate = 0;
    modeAtCreate = 0;
}

}  // namespace fake
