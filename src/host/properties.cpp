// Property routing: by the entry flags, a set is written into the record by
// the host, sent to the control as 0x1005, or both; a get is read from the
// record or sent as 0x1003. The host's standard properties live here too.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"
#include "vexplat/user.h"

namespace vexlink::host {

namespace {

// Moves property values between the program, the record the host keeps and the control itself. A
// name is turned into a list index by a cached lookup, the index into a slot, and the slot picks
// the route: custom properties follow the flags of their PropertyInfo, standard ones go to fields
// of the record. Values are checked for kind and range before they are stored, and the answer is 0
// or an error number. Messages that a control passes on come back through defaultSet and
// defaultGet. A message may destroy the record, so whatever is needed afterwards is copied
// beforehand.
constexpr StandardProperty STANDARD_PROPERTIES[] = {
    {SP_NAME, "Name", StandardKind::Text},
    {SP_INDEX, "Index", StandardKind::Integer16},
    {SP_HWND, "hWnd", StandardKind::Integer16},
    {SP_TAG, "Tag", StandardKind::Text},
    {SP_LEFT, "Left", StandardKind::Integer32},
    {SP_TOP, "Top", StandardKind::Integer32},
    {SP_FONTNAME, "FontName", StandardKind::Text},
    {SP_FONTSIZE, "FontSize", StandardKind::Integer16},
    {SP_FONTBOLD, "FontBold", StandardKind::Boolean},
    {SP_FONTITALIC, "FontItalic", StandardKind::Boolean},
    {SP_FONTUNDERLINE, "FontUnderline", StandardKind::Boolean},
    {SP_TABSTOP, "TabStop", StandardKind::Boolean},
};

// Boolean and enumeration values share the 16-bit layout, so field size, reading and sending treat
// them like short integers.
bool is16Bit(DWORD type) { return type == PT_SHORT || type == PT_BOOL || type == PT_ENUM; }
bool is32Bit(DWORD type) { return type == PT_LONG || type == PT_XPOS || type == PT_YPOS; }
// propertyAt leaves out entries of other types. Later code relies on this when it takes whatever
// is neither text nor 16-bit as a 32-bit number.
bool knownType(DWORD type) { return is16Bit(type) || is32Bit(type) || isTextType(type); }

// A text property's field holds a string handle, not the characters, and so counts as 4 bytes.
std::size_t fieldSize(DWORD type) { return is16Bit(type) ? 2 : 4; }

// Guards each access to the instance memory. With an instance of 8 bytes, a 16-bit field at offset
// 6 ends at 8 and fits, while a 32-bit field there would end at 10 and does not.
bool fieldFits(const ControlRecord& record, const PropertyInfo* info) {
    return info->offset + fieldSize(typeOf(info)) <= record.model_->instanceSize;
}

// Call only after fieldFits, as the offset is not checked here.
std::byte* fieldOf(ControlRecord& record, const PropertyInfo* info) {
    return record.instance_.get() + info->offset;
}

// Copies the bytes instead of casting the pointer, because a field's offset need not suit the
// alignment of T.
template <typename T>
T readAt(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void writeAt(void* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Accepts -32768 to 32767.
bool fits16(std::int32_t value) {
    return value >= std::numeric_limits<std::int16_t>::min() &&
           value <= std::numeric_limits<std::int16_t>::max();
}

// The value checks common to every path: its kind, and the 16-bit range.
int checkValue(DWORD type, const Value& value) {
    bool text = std::holds_alternative<std::string>(value);
    // Past this test the value is known to be a number for every non-text type, so the std::get
    // below cannot throw.
    if (isTextType(type) != text) return ERR_TYPE_MISMATCH;
    // Booleans are exempt: setCustom reduces them to -1 or 0, so a large number is just another
    // true.
    if (type != PT_BOOL && is16Bit(type) && !fits16(std::get<std::int32_t>(value)))
        return ERR_OVERFLOW;
    return 0;
}

// The same checks for a standard property. Only Integer16 has a range here; booleans are
// normalised or tested for zero when stored.
int checkValue(StandardKind kind, const Value& value) {
    bool text = std::holds_alternative<std::string>(value);
    if ((kind == StandardKind::Text) != text) return ERR_TYPE_MISMATCH;
    if (kind == StandardKind::Integer16 && !fits16(std::get<std::int32_t>(value)))
        return ERR_OVERFLOW;
    return 0;
}

// True is -1, with all bits set, so it stays true when cut to 16 bits and extended again.
std::int32_t booleanOf(std::int32_t value) { return value ? -1 : 0; }

LONG pixelsToTwips(std::int32_t pixels) { return pixels * 15; }

// Rounds to the nearest pixel, alike on both sides of zero: 22 gives 29 / 15 = 1, 23 gives 30 / 15
// = 2 and -23 gives -2. The 64-bit copy lets even the smallest LONG be negated.
std::int32_t twipsToPixels(LONG twips) {
    std::int64_t t = twips;
    return static_cast<std::int32_t>(t >= 0 ? (t + 7) / 15 : -((-t + 7) / 15));
}

}  // namespace

// Null for an unknown code; otherwise a pointer into the constant table, which stays valid for the
// whole run.
const StandardProperty* standardProperty(std::intptr_t code) {
    for (const StandardProperty& property : STANDARD_PROPERTIES)
        if (property.code == code) return &property;
    return nullptr;
}

// The list ends at a 0 entry. The count stops at 65535, and a missing model or list counts as
// empty.
int propertyCount(const ControlModel* model) {
    if (!model || !model->properties) return 0;
    int count = 0;
    while (model->properties[count] != 0 && count < 0xFFFF) ++count;
    return count;
}

// Gives an empty slot for an index out of range, an unknown standard code or an unknown type.
// Callers test the slot before using it.
PropertySlot propertyAt(const ControlModel* model, int index) {
    PropertySlot slot;
    if (index < 0 || index >= propertyCount(model)) return slot;
    PropertyListEntry entry = model->properties[index];
    // A negative entry is the code of a standard property; any other is the address of a
    // PropertyInfo.
    if (entry < 0) {
        slot.standard = standardProperty(entry);
    } else {
        auto* info = reinterpret_cast<const PropertyInfo*>(entry);
        if (knownType(typeOf(info))) slot.info = info;
    }
    if (slot) slot.index = index;
    return slot;
}

namespace {

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    // tolower is undefined for negative arguments, so a char above 127 must first become unsigned.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Property lists are static data of their module, so each list's name index
// is built once; programs that set properties by name in a loop (Disp with
// every block of a stream) then pay a hash lookup instead of a list scan.
const std::unordered_map<std::string, int>& nameIndex(const ControlModel* model) {
    // A map keeps its elements in place, so the reference returned for one model stays valid when
    // others are added.
    static std::map<std::pair<const ControlModel*, const PropertyListEntry*>,
                    std::unordered_map<std::string, int>>
        indexes;
    auto [it, made] = indexes.try_emplace({model, model->properties});
    // Only the first request for this model and list fills the index; later ones find it made.
    if (made) {
        const int count = propertyCount(model);
        for (int index = 0; index < count; ++index) {
            const PropertySlot slot = propertyAt(model, index);
            const char* slotName = slot.info       ? slot.info->name
                                   : slot.standard ? slot.standard->name
                                                   : nullptr;
            // Keeps the first index when a name occurs twice, as a scan from the front would.
            if (slotName) it->second.try_emplace(lowerCase(slotName), index);
        }
    }
    return it->second;
}

}  // namespace

// Case does not matter. The cache holds only the index, and the slot is worked out from the list
// again.
PropertySlot findProperty(const ControlModel* model, std::string_view name) {
    if (!model || !model->properties) return {};
    const auto& index = nameIndex(model);
    const auto found = index.find(lowerCase(name));
    return found == index.end() ? PropertySlot{} : propertyAt(model, found->second);
}

// The slot must not be empty: without info, the standard entry is used unchecked.
int checkPropertyValue(const PropertySlot& slot, const Value& value) {
    return slot.info ? checkValue(typeOf(slot.info), value)
                     : checkValue(slot.standard->kind, value);
}

// Expects a filled slot, like checkPropertyValue.
bool isTextProperty(const PropertySlot& slot) {
    return slot.info ? isTextType(typeOf(slot.info)) : slot.standard->kind == StandardKind::Text;
}

// --- by name and by index ---------------------------------------------------

int Runtime::setProperty(HCTL control, std::string_view name, const Value& value) {
    ControlRecord* record = find(control);
    // A stale handle and an unknown name give the same number, so a caller cannot tell them apart.
    if (!record) return ERR_NO_SUCH_PROPERTY;
    PropertySlot slot = findProperty(record->model_, name);
    if (!slot) return ERR_NO_SUCH_PROPERTY;
    // Program access makes the run-time read-only rule apply; the form loader uses Loader access
    // to avoid it.
    return setByIndex(control, slot.index, value, Access::Program);
}

int Runtime::getProperty(HCTL control, std::string_view name, Value& out) {
    ControlRecord* record = find(control);
    if (!record) return ERR_NO_SUCH_PROPERTY;
    PropertySlot slot = findProperty(record->model_, name);
    if (!slot) return ERR_NO_SUCH_PROPERTY;
    return getByIndex(control, slot.index, out, Access::Program);
}

// Entry point shared by named access and the form loader. The index is resolved again on each
// call, so a bad one ends as an error number.
int Runtime::setByIndex(HCTL control, int index, const Value& value, Access access) {
    ControlRecord* record = find(control);
    if (!record) return ERR_NO_SUCH_PROPERTY;
    PropertySlot slot = propertyAt(record->model_, index);
    if (slot.info) return setCustom(*record, slot, value, access);
    if (slot.standard) return setStandard(*record, *slot.standard, value, access);
    return ERR_NO_SUCH_PROPERTY;
}

int Runtime::getByIndex(HCTL control, int index, Value& out, Access access) {
    ControlRecord* record = find(control);
    if (!record) return ERR_NO_SUCH_PROPERTY;
    PropertySlot slot = propertyAt(record->model_, index);
    if (slot.info) return getCustom(*record, slot, out, access);
    // Access is not passed on, since reading a standard property has no run-time restriction.
    if (slot.standard) return getStandard(*record, *slot.standard, out);
    return ERR_NO_SUCH_PROPERTY;
}

// --- custom properties ------------------------------------------------------

int Runtime::setCustom(ControlRecord& record, const PropertySlot& slot, const Value& given,
                       Access access) {
    // The steps run in a fixed order: access, kind and range, the host's own field, and last the
    // message to the control.
    const PropertyInfo* info = slot.info;
    DWORD flags = info->flags;
    DWORD type = typeOf(info);
    // Applies to the program while running. Design mode and the form loader may still set such a
    // property.
    if (access == Access::Program && record.mode_ == HOST_MODE_RUN && (flags & PF_RUNTIME_READONLY))
        return ERR_READ_ONLY;
    // A property that is neither written by the host nor sent to the control has nowhere to go.
    if (!(flags & (PF_HOST_WRITES | PF_SET_MESSAGE))) return ERR_READ_ONLY;
    if (int error = checkValue(type, given)) return error;
    Value value = given;
    // Done before both routes, so the field and the message carry the same value: 5 becomes -1 in
    // each.
    if (type == PT_BOOL) value = booleanOf(std::get<std::int32_t>(given));

    // Nothing below may touch `record` after a message went out.
    const HCTL control = record.handle_;
    // Window, version and owner are copied now because the record may be gone by the time they are
    // needed.
    const HWND window = record.window_;
    const WORD version = record.hostVersion_;
    const WORD owner = HIWORD(control);

    if (flags & PF_HOST_WRITES) {
        if (!fieldFits(record, info)) return ERR_READ_ONLY;
        std::byte* field = fieldOf(record, info);
        if (type == PT_HSZ) {
            // The new handle is in the field before the old string is destroyed, so the field does
            // not name a dead string in between.
            HSZ old = readAt<HSZ>(field);
            writeAt<HSZ>(field, createString(owner, std::get<std::string>(value)));
            destroyString(old);
        } else if (type == PT_COUNTED) {
            const std::string& bytes = std::get<std::string>(value);
            HLSTR old = readAt<HLSTR>(field);
            // The length is passed along, so zero bytes inside the value are kept.
            writeAt<HLSTR>(field, createCountedString(bytes.data(), bytes.size()));
            destroyCountedString(old);
        } else if (is16Bit(type)) {
            writeAt<std::int16_t>(field, static_cast<std::int16_t>(std::get<std::int32_t>(value)));
        } else {
            writeAt<std::int32_t>(field, std::get<std::int32_t>(value));
        }
    }
    // The field is written by this point, so a control handling the message already finds the new
    // value there.
    if (!(flags & PF_SET_MESSAGE)) return 0;

    DispatchScope scope(*this, control);
    const auto index = static_cast<WPARAM>(slot.index);
    auto send = [&](LPARAM lParam) { return SendMessage(window, HM_SETPROPERTY, index, lParam); };
    if (type == PT_HSZ) {
        const std::string& text = std::get<std::string>(value);
        // The pointer belongs to the local value and ends with this call; a control that wants the
        // text later must copy it.
        return send(reinterpret_cast<LPARAM>(text.c_str()));
    }
    if (type == PT_COUNTED) {
        const std::string& bytes = std::get<std::string>(value);
        if (version == HOST_VERSION_100) {
            // A version 1.00 host knows only zero-ended texts.
            if (flags & PF_OLD_HOST_PLAIN_TEXT)
                return send(reinterpret_cast<LPARAM>(bytes.c_str()));
            // Lives only for the message and is destroyed after it, whatever the control answered.
            HSZ temporary = createString(owner, bytes.c_str());
            LRESULT result = send(static_cast<LPARAM>(temporary));
            destroyString(temporary);
            return result;
        }
        HLSTR temporary = createCountedString(bytes.data(), bytes.size());
        LRESULT result = send(static_cast<LPARAM>(temporary));
        destroyCountedString(temporary);
        return result;
    }
    std::int32_t number = std::get<std::int32_t>(value);
    // Goes through an unsigned type, so the upper bits are zero: -1 is sent as 65535. A 32-bit
    // number keeps its sign.
    if (is16Bit(type)) return send(static_cast<LPARAM>(static_cast<std::uint16_t>(number)));
    return send(static_cast<LPARAM>(number));
}

int Runtime::getCustom(ControlRecord& record, const PropertySlot& slot, Value& out, Access access) {
    const PropertyInfo* info = slot.info;
    DWORD flags = info->flags;
    DWORD type = typeOf(info);
    // Only the program is barred, and only while running; saving a form reads with Loader access.
    if (access == Access::Program && record.mode_ == HOST_MODE_RUN &&
        (flags & PF_RUNTIME_WRITEONLY))
        return ERR_WRITE_ONLY;

    // The host reads the field itself and sends nothing, so no control code runs on this path.
    if (flags & PF_HOST_READS) {
        if (!fieldFits(record, info)) return ERR_WRITE_ONLY;
        const std::byte* field = fieldOf(record, info);
        if (type == PT_HSZ) {
            out = std::string(derefString(readAt<HSZ>(field)));
        } else if (type == PT_COUNTED) {
            HLSTR string = readAt<HLSTR>(field);
            // Built with its length, because the bytes may include zeros.
            out = std::string(derefCountedString(string), countedStringLength(string));
        } else if (is16Bit(type)) {
            out = std::int32_t{readAt<std::int16_t>(field)};
        } else {
            out = readAt<std::int32_t>(field);
        }
        return 0;
    }
    if (!(flags & PF_GET_MESSAGE)) return ERR_WRITE_ONLY;

    const HCTL control = record.handle_;
    const HWND window = record.window_;
    const WORD version = record.hostVersion_;
    // Zeroed and large enough for each type read below, so a control that stores nothing leaves 0
    // and not stray bytes.
    alignas(8) std::byte result[8] = {};
    LRESULT error;
    {
        DispatchScope scope(*this, control);
        error = SendMessage(window, HM_GETPROPERTY, static_cast<WPARAM>(slot.index),
                            reinterpret_cast<LPARAM>(result));
    }
    // Strings handed back are the host's, error or not.
    if (type == PT_HSZ || (type == PT_COUNTED && version == HOST_VERSION_100)) {
        HSZ string = readAt<HSZ>(result);
        // The text is copied before the string is destroyed, because derefString points to the
        // string's own characters.
        std::string text = derefString(string);
        destroyString(string);
        // On an error the caller's value stays as it was.
        if (error == 0) out = std::move(text);
    } else if (type == PT_COUNTED) {
        HLSTR string = readAt<HLSTR>(result);
        std::string bytes(derefCountedString(string), countedStringLength(string));
        destroyCountedString(string);
        if (error == 0) out = std::move(bytes);
    } else if (error == 0) {
        if (is16Bit(type))
            out = std::int32_t{readAt<std::int16_t>(result)};
        else
            out = readAt<std::int32_t>(result);
    }
    return error;
}

// --- what the control passes on ---------------------------------------------

LRESULT Runtime::defaultSet(ControlRecord& record, WPARAM index, LPARAM value) {
    // Handles a set that the control did not deal with itself.
    PropertySlot slot = propertyAt(record.model_, index);
    // For a host-written property the work is already done: setCustom stored the field before it
    // sent the message.
    if (slot.info) return (slot.info->flags & PF_HOST_WRITES) ? 0 : ERR_READ_ONLY;
    if (!slot.standard) return ERR_NO_SUCH_PROPERTY;
    Value given;
    switch (slot.standard->kind) {
        case StandardKind::Text:
            // A null pointer is taken as an empty text.
            given = std::string(value ? reinterpret_cast<const char*>(value) : "");
            break;
        case StandardKind::Integer16:
        case StandardKind::Boolean:
            // Takes the low 16 bits as a signed number, so 65535 is read as -1.
            given = std::int32_t{static_cast<std::int16_t>(LOWORD(static_cast<DWORD>(value)))};
            break;
        case StandardKind::Integer32:
            given = static_cast<std::int32_t>(value);
            break;
    }
    // Program access, so a control cannot rename itself this way while running.
    return setStandard(record, *slot.standard, given, Access::Program);
}

LRESULT Runtime::defaultGet(ControlRecord& record, WPARAM index, LPARAM result) {
    // Answers a get that the control passed on, writing the result in the layout that getCustom
    // reads back.
    PropertySlot slot = propertyAt(record.model_, index);
    if (!slot) return ERR_NO_SUCH_PROPERTY;
    if (!result) return ERR_INVALID_VALUE;
    void* at = reinterpret_cast<void*>(result);
    const WORD owner = HIWORD(record.handle_);
    if (slot.info) {
        const PropertyInfo* info = slot.info;
        DWORD type = typeOf(info);
        if (!(info->flags & PF_HOST_READS) || !fieldFits(record, info)) return ERR_WRITE_ONLY;
        const std::byte* field = fieldOf(record, info);
        // A version 1.00 host expects an ordinary string even for a counted property, and
        // getCustom makes the same choice. The counted bytes are then cut at the first zero.
        if (type == PT_HSZ || (type == PT_COUNTED && record.hostVersion_ == HOST_VERSION_100)) {
            std::string text = type == PT_HSZ ? derefString(readAt<HSZ>(field))
                                              : derefCountedString(readAt<HLSTR>(field));
            // Stores a fresh string, not the field's own handle: the receiver destroys what it
            // gets, and the field must keep its string.
            writeAt<HSZ>(at, createString(owner, std::move(text)));
        } else if (type == PT_COUNTED) {
            HLSTR string = readAt<HLSTR>(field);
            writeAt<HLSTR>(
                at, createCountedString(derefCountedString(string), countedStringLength(string)));
        } else if (is16Bit(type)) {
            writeAt<std::int16_t>(at, readAt<std::int16_t>(field));
        } else {
            writeAt<std::int32_t>(at, readAt<std::int32_t>(field));
        }
        return 0;
    }
    Value value;
    // Reading a standard property touches only the record, so the record is still valid below.
    if (int error = getStandard(record, *slot.standard, value)) return error;
    switch (slot.standard->kind) {
        case StandardKind::Text:
            writeAt<HSZ>(at, createString(owner, std::get<std::string>(value)));
            break;
        case StandardKind::Integer16:
        case StandardKind::Boolean:
            writeAt<std::int16_t>(at, static_cast<std::int16_t>(std::get<std::int32_t>(value)));
            break;
        case StandardKind::Integer32:
            writeAt<std::int32_t>(at, std::get<std::int32_t>(value));
            break;
    }
    return 0;
}

// --- standard properties ----------------------------------------------------

Value Runtime::standardDefault(std::intptr_t code) const {
    // Used by saveForm to leave out unchanged values. Each result must have the same kind as
    // getStandard gives, or the comparison could not match.
    switch (code) {
        case SP_FONTNAME:
            return vexplat::stockFontFace();
        case SP_FONTSIZE:
            return std::int32_t{vexplat::stockFontPointSize()};
        case SP_TABSTOP:
            // TabStop is the one boolean here that starts as true; the others fall to 0 below.
            return std::int32_t{-1};
        case SP_NAME:
        case SP_TAG:
            return std::string();
        default:
            return std::int32_t{0};
    }
}

// Reads fields of the record and sends no message, so it cannot destroy the control.
int Runtime::getStandard(const ControlRecord& record, const StandardProperty& property,
                         Value& out) const {
    switch (property.code) {
        case SP_NAME:
            out = record.name_;
            break;
        case SP_INDEX:
            // Index is a constant 0 and cannot be set.
            out = std::int32_t{0};
            break;
        case SP_HWND:
            out = std::int32_t{record.window_};
            break;
        case SP_TAG:
            out = record.tag_;
            break;
        case SP_LEFT:
            out = record.left_;
            break;
        case SP_TOP:
            out = record.top_;
            break;
        case SP_FONTNAME:
            out = record.font_.face;
            break;
        case SP_FONTSIZE:
            out = std::int32_t{record.font_.pointSize};
            break;
        case SP_FONTBOLD:
            // Returned as -1 or 0, the same form as the defaults they are compared with.
            out = booleanOf(record.font_.bold);
            break;
        case SP_FONTITALIC:
            out = booleanOf(record.font_.italic);
            break;
        case SP_FONTUNDERLINE:
            out = booleanOf(record.font_.underline);
            break;
        case SP_TABSTOP:
            out = std::int32_t{record.tabStop_};
            break;
        default:
            return ERR_NO_SUCH_PROPERTY;
    }
    return 0;
}

// Checks and stores a standard property. Most cases finish in the first switch; the font parts go
// on to a common end that builds and sends a new font.
int Runtime::setStandard(ControlRecord& record, const StandardProperty& property,
                         const Value& value, Access access) {
    if (int error = checkValue(property.kind, value)) return error;
    // Only Name depends on this: it can be changed in design mode or by the loader, not by a
    // running program.
    const bool running = access == Access::Program && record.mode_ == HOST_MODE_RUN;
    const HCTL control = record.handle_;
    auto number = [&] { return std::get<std::int32_t>(value); };
    auto text = [&]() -> const std::string& { return std::get<std::string>(value); };
    switch (property.code) {
        case SP_NAME: {
            if (running) return ERR_READ_ONLY;
            if (!validName(text())) return ERR_INVALID_VALUE;
            ControlRecord* other = findByName(text());
            // Finding the control itself is no clash, so it may be given its own name again.
            if (other && other != &record) return ERR_INVALID_VALUE;
            record.name_ = text();
            return 0;
        }
        case SP_INDEX:
        case SP_HWND:
            return ERR_READ_ONLY;
        case SP_TAG:
            record.tag_ = text();
            return 0;
        case SP_LEFT:
        case SP_TOP: {
            // The range is tested in pixels, because the window position has 16 bits. 491512 twips
            // round to 32767 pixels and pass; 491513 round to 32768 and overflow.
            if (!fits16(twipsToPixels(number()))) return ERR_OVERFLOW;
            (property.code == SP_LEFT ? record.left_ : record.top_) = number();
            HWND window = record.window_;
            auto x = static_cast<std::int16_t>(twipsToPixels(record.left_));
            auto y = static_cast<std::int16_t>(twipsToPixels(record.top_));
            // Size and stacking order are left alone by the flags, so the zeros passed for them
            // have no effect. The record is not used after this call.
            SetWindowPos(window, 0, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case SP_TABSTOP:
            record.tabStop_ = static_cast<BOOL>(booleanOf(number()));
            return 0;
        case SP_FONTNAME:
        case SP_FONTSIZE:
        case SP_FONTBOLD:
        case SP_FONTITALIC:
        case SP_FONTUNDERLINE:
            break;
        default:
            return ERR_NO_SUCH_PROPERTY;
    }

    // Kept so that the old font description can be put back if the new font is refused.
    FontState previous = record.font_;
    switch (property.code) {
        case SP_FONTNAME:
            record.font_.face = text();
            break;
        case SP_FONTSIZE:
            // Returns before anything has changed, so nothing needs restoring.
            if (number() <= 0) return ERR_INVALID_VALUE;
            record.font_.pointSize = number();
            break;
        case SP_FONTBOLD:
            record.font_.bold = number() != 0;
            break;
        case SP_FONTITALIC:
            record.font_.italic = number() != 0;
            break;
        case SP_FONTUNDERLINE:
            record.font_.underline = number() != 0;
            break;
    }
    // Remembers whether a font had been set before, for the restore below.
    bool wasSet = record.fontSet_;
    record.fontSet_ = true;
    // During loading the part is only stored; the font is built once all parts are in.
    if (record.loading_) return 0;
    int error = applyFont(control);
    if (error) {
        // applyFont sends a message, so the record is looked up again and restored only if it
        // still exists.
        if (ControlRecord* again = find(control)) {
            again->font_ = previous;
            again->fontSet_ = wasSet;
        }
    }
    return error;
}

int Runtime::applyFont(HCTL control) {
    ControlRecord* record = find(control);
    // A control that is gone needs no font, so this is not an error.
    if (!record) return 0;
    vexplat::FontRequest request;
    request.face = record->font_.face;
    request.pointSize = record->font_.pointSize;
    request.bold = record->font_.bold;
    request.italic = record->font_.italic;
    request.underline = record->font_.underline;
    HFONT font = vexplat::createFont(request);
    // Leaves the control with its previous font, as nothing has been replaced yet.
    if (!font) return ERR_INVALID_VALUE;
    HFONT old = record->fontHandle_;
    // Stored before the message goes out, because the record may not outlive it. From here on the
    // record owns the new font.
    record->fontHandle_ = font;
    HWND window = record->window_;
    {
        DispatchScope scope(*this, control);
        // The last argument 0 asks for no immediate redraw.
        SendMessage(window, WM_SETFONT, font, 0);
    }
    // The control holds the new font by now; the old one is nobody's.
    if (old) DeleteObject(old);
    return 0;
}

// --- table defaults -----------------------------------------------------------

Value Runtime::tableDefault(const PropertyInfo* info) {
    // The one default field is read by type: as the address of a text for text types, otherwise as
    // a number. A missing text counts as empty.
    DWORD type = typeOf(info);
    if (isTextType(type))
        return std::string(info->defaultValue ? reinterpret_cast<const char*>(info->defaultValue)
                                              : "");
    if (type == PT_BOOL) return booleanOf(info->defaultValue != 0);
    // Read as a signed 16-bit number, so a table entry of 65535 means -1, as it would when read
    // from a field.
    if (is16Bit(type)) return std::int32_t{static_cast<std::int16_t>(info->defaultValue)};
    return static_cast<std::int32_t>(info->defaultValue);
}

bool Runtime::equalsDefault(const PropertyInfo* info, const Value& value) {
    // Booleans are compared by truth, not by number: a control may answer 1 where the default is
    // -1, and both mean true. Other types must match exactly.
    Value fallback = tableDefault(info);
    if (typeOf(info) == PT_BOOL && std::holds_alternative<std::int32_t>(value))
        return (std::get<std::int32_t>(value) != 0) == (std::get<std::int32_t>(fallback) != 0);
    return value == fallback;
}

}  // namespace vexlink::host

// The twips conversions the function table serves.
namespace vexlink::host {
// The 16-bit argument keeps the product small: 32767 pixels give 491505 twips.
LONG hostPixelsToTwips(std::int16_t pixels) { return pixelsToTwips(pixels); }
// Limits the result to the 16-bit range instead of letting it wrap: 600000 twips are 40000 pixels
// and come back as 32767.
std::int16_t hostTwipsToPixels(LONG twips) {
    std::int32_t pixels = twipsToPixels(twips);
    if (pixels > std::numeric_limits<std::int16_t>::max())
        return std::numeric_limits<std::int16_t>::max();
    if (pixels < std::numeric_limits<std::int16_t>::min())
        return std::numeric_limits<std::int16_t>::min();
    return static_cast<std::int16_t>(pixels);
}
}  // namespace vexlink::host
