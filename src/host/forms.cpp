// Forms as text, one block per control in creation order:
//
//   Begin Vexlink Comm1
//       CommPort = 2
//       Settings = "19200,n,8,1"
//   End
//
// Values are decimal integers or quoted texts (text_escape.h). Only
// properties saved with the form are written, and none equal to its default.
#include <strings.h>

#include <algorithm>
#include <charconv>

#include "runtime.h"
#include "text_escape.h"

namespace vexlink::host {

namespace {

// Converts controls to text blocks and back. Saving walks the controls in creation order, reads
// each property through the normal get path and leaves out values equal to their default. Loading
// works in two phases: the whole text is first parsed into a list of FormControl entries, then the
// controls are created and their values set in property list order. If the second phase fails, the
// controls made so far are destroyed and the error is passed on. Values written by formatValue are
// read back by parseValue, so the two must stay in step.
std::string formatValue(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return quoteText(*text);
    return std::to_string(std::get<std::int32_t>(value));
}

// Marks a custom property whose value the control compares with that of the next list entry.
// Standard properties have no flags and answer false.
bool checkedWithNext(const PropertySlot& slot) {
    return slot.info && (slot.info->flags & PF_CHECKED_WITH_NEXT);
}

// Lets loadForm blame a font line when finishing a control fails, since font parts are only stored
// while loading and not tried one by one.
bool isFontProperty(const PropertySlot& slot) {
    if (!slot.standard) return false;
    switch (slot.standard->code) {
        case SP_FONTNAME:
        case SP_FONTSIZE:
        case SP_FONTBOLD:
        case SP_FONTITALIC:
        case SP_FONTUNDERLINE:
            return true;
        default:
            return false;
    }
}

// Standard properties that a form keeps (the name is the block's own).
bool savedStandard(std::intptr_t code) {
    // Index and hWnd are refused by setStandard as well, so writing them would give a form that
    // cannot be loaded.
    return code != SP_NAME && code != SP_INDEX && code != SP_HWND;
}

// A carriage return counts as blank, so lines ending in CR LF parse like those ending in LF. The
// result is a view into the caller's text.
std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Quotes have no meaning here, so the words serve only to recognise Begin and End lines; property
// lines are split at the equals sign.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        std::size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
        if (at > start) out.push_back(text.substr(start, at - start));
    }
    return out;
}

// The whole text must be one value: both a quoted text and a number fail when characters follow
// them, as in 12x.
std::optional<Value> parseValue(std::string_view text) {
    if (!text.empty() && text.front() == '"') {
        std::size_t used = 0;
        auto unquoted = unquoteText(text, used);
        if (!unquoted || used != text.size()) return std::nullopt;
        return Value{std::move(*unquoted)};
    }
    // Parsed in 64 bits, so 3000000000 is read in full and then turned down by the 32-bit range
    // test.
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    if (number < INT32_MIN || number > INT32_MAX) return std::nullopt;
    return Value{static_cast<std::int32_t>(number)};
}

// Puts the line number in front of the detail and keeps the error number for the caller.
Error formError(int line, int number, const std::string& detail) {
    return Error(number, "line " + std::to_string(line) + ": " + detail);
}

// One value waiting to be set. fromFile is false for a default that loadForm added, and applied
// marks a value set ahead of its turn.
struct FormValue {
    PropertySlot slot;
    Value value;
    int line = 0;
    bool fromFile = true;
    bool applied = false;
};

// One parsed block. Its line is that of Begin, used for errors that belong to the block as a
// whole.
struct FormControl {
    const ControlModel* model = nullptr;
    std::string name;
    int line = 0;
    std::vector<FormValue> values;
};

}  // namespace

std::string Runtime::saveForm() {
    std::string out;
    for (HCTL control : order_) {
        ControlRecord* record = find(control);
        if (!record) continue;
        const ControlModel* model = record->model_;
        std::string block = "Begin " + std::string(model->className) + " " + record->name_ + "\n";
        // The same PropertyInfo may stand in a list more than once; only its first entry is
        // written.
        std::vector<const PropertyInfo*> written;
        int count = propertyCount(model);
        for (int index = 0; index < count; ++index) {
            PropertySlot slot = propertyAt(model, index);
            Value value;
            if (slot.standard) {
                if (!savedStandard(slot.standard->code)) continue;
                if (getStandard(*record, *slot.standard, value) != 0) continue;
                // A control that still has the stock font writes no font lines, because the font
                // defaults come from the stock font.
                if (value == standardDefault(slot.standard->code)) continue;
                block +=
                    "    " + std::string(slot.standard->name) + " = " + formatValue(value) + "\n";
                continue;
            }
            // Unknown entries have no info and are passed over together with properties not meant
            // for forms.
            if (!slot.info || !(slot.info->flags & PF_SAVED)) continue;
            if (std::find(written.begin(), written.end(), slot.info) != written.end()) continue;
            // Noted before the value is compared with its default, so a repeated entry is not read
            // again either.
            written.push_back(slot.info);
            // Read through the normal get path: some saved values exist only there.
            std::string name = record->name_;
            // Loader access gets past the ban on reading write-only properties at run time, which
            // holds only for the program.
            if (int error = getByIndex(control, index, value, Access::Loader))
                throw Error(error, "cannot save " + name + "." + slot.info->name + ": " +
                                       errorMessage(error));
            // Reading may send a message whose handler destroys the control, so the old pointer
            // must not be used again. The name was copied beforehand for the same reason.
            record = find(control);
            if (!record) throw Error(ERR_PERMISSION_DENIED, name + " went away while saving");
            // Only a property that declares a default may be left out, since loadForm can fill in
            // just those.
            if ((slot.info->flags & PF_HAS_DEFAULT) && equalsDefault(slot.info, value)) continue;
            block += "    " + std::string(slot.info->name) + " = " + formatValue(value) + "\n";
        }
        out += block + "End\n";
    }
    return out;
}

// Adds the controls described by the text to those already on the form, whose names must not
// recur. Either every block is loaded or an Error is thrown and the controls made by this call are
// taken away.
void Runtime::loadForm(std::string_view text) {
    // Everything is checked before the first control is made.
    std::vector<FormControl> parsed;
    // Points into parsed, which can move its elements when it grows. It grows only at a Begin,
    // which is refused while a block is open, and the pointer is set anew right after.
    FormControl* open = nullptr;
    int lineNumber = 0;
    std::size_t at = 0;
    // The test includes the end, so a last line without a newline is still read. A text ending in
    // a newline gives one more, empty line, which is skipped.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;

        // The trimmed line is not empty, so there is at least one word and tokens[0] exists.
        std::vector<std::string_view> tokens = words(line);
        if (strcasecmp(std::string(tokens[0]).c_str(), "Begin") == 0) {
            if (open) throw formError(lineNumber, ERR_INVALID_VALUE, "Begin inside a Begin block");
            if (tokens.size() != 3)
                throw formError(lineNumber, ERR_INVALID_VALUE, "expected Begin TYPE NAME");
            const ControlModel* model = modelOfClass(tokens[1]);
            if (!model)
                throw formError(lineNumber, ERR_INVALID_VALUE,
                                "unknown control type " + std::string(tokens[1]));
            std::string name(tokens[2]);
            if (!validName(name))
                throw formError(lineNumber, ERR_INVALID_VALUE, "invalid control name " + name);
            // Names are compared without regard to case among the blocks of this text, and also
            // looked up among the controls that already exist.
            bool clash = findByName(name) != nullptr;
            for (const FormControl& other : parsed)
                clash = clash || strcasecmp(other.name.c_str(), name.c_str()) == 0;
            if (clash)
                throw formError(lineNumber, ERR_INVALID_VALUE, "duplicate control name " + name);
            parsed.push_back({model, std::move(name), lineNumber, {}});
            open = &parsed.back();
            continue;
        }
        // Only a lone word ends the block; a longer line starting with End is taken as a property
        // line.
        if (tokens.size() == 1 && strcasecmp(std::string(tokens[0]).c_str(), "End") == 0) {
            if (!open) throw formError(lineNumber, ERR_INVALID_VALUE, "End without Begin");
            open = nullptr;
            continue;
        }
        // The first equals sign splits the line, so a quoted value such as "a=b" may contain more
        // of them.
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            throw formError(lineNumber, ERR_INVALID_VALUE, "expected NAME = VALUE");
        if (!open) throw formError(lineNumber, ERR_INVALID_VALUE, "property outside a Begin block");
        std::string propertyName(trim(line.substr(0, equals)));
        PropertySlot slot = findProperty(open->model, propertyName);
        if (!slot)
            throw formError(lineNumber, ERR_NO_SUCH_PROPERTY, "unknown property " + propertyName);
        if (slot.standard && !savedStandard(slot.standard->code))
            throw formError(lineNumber, ERR_READ_ONLY, propertyName + " cannot be loaded");
        // A form holds only what saving writes: a property that acts outside
        // the form (a port, a file) is not one.
        if (slot.info && !(slot.info->flags & PF_SAVED))
            throw formError(lineNumber, ERR_NO_SUCH_PROPERTY,
                            propertyName + " is not a property saved with forms");
        // setCustom would refuse such a property too, but only after controls had been made.
        if (slot.info && !(slot.info->flags & (PF_HOST_WRITES | PF_SET_MESSAGE)))
            throw formError(lineNumber, ERR_READ_ONLY, propertyName + " cannot be set");
        std::optional<Value> value = parseValue(trim(line.substr(equals + 1)));
        if (!value) throw formError(lineNumber, ERR_INVALID_VALUE, "bad value for " + propertyName);
        // Covers the kind of value and the 16-bit range. The control itself can still refuse the
        // value in the second phase.
        if (int error = checkPropertyValue(slot, *value))
            throw formError(lineNumber, error,
                            "bad value for " + propertyName + ": " + errorMessage(error));
        for (const FormValue& earlier : open->values)
            if (earlier.slot.index == slot.index)
                throw formError(lineNumber, ERR_INVALID_VALUE,
                                "duplicate property " + propertyName);
        open->values.push_back({slot, std::move(*value), lineNumber});
    }
    // The missing End is reported at the line of the Begin it belongs to.
    if (open) throw formError(open->line, ERR_INVALID_VALUE, "Begin " + open->name + " has no End");

    // Handles of the controls made so far, kept for the cleanup if a later step throws.
    std::vector<HCTL> created;
    try {
        for (FormControl& form : parsed) {
            // Saved properties with a default that the file leaves out get
            // that default, so a form reads back what it was saved with.
            int count = propertyCount(form.model);
            for (int index = 0; index < count; ++index) {
                PropertySlot slot = propertyAt(form.model, index);
                if (!slot.info ||
                    (slot.info->flags & (PF_SAVED | PF_HAS_DEFAULT)) != (PF_SAVED | PF_HAS_DEFAULT))
                    continue;
                // Compares the PropertyInfo, not the index, so a property listed twice gets at
                // most one default: the second entry finds the one just added.
                bool inFile = std::any_of(form.values.begin(), form.values.end(),
                                          [&](auto& v) { return v.slot.info == slot.info; });
                if (!inFile)
                    form.values.push_back({slot, tableDefault(slot.info), form.line, false});
            }
            // Values are set in list order whatever order the file has, with the added defaults in
            // their proper places.
            std::stable_sort(
                form.values.begin(), form.values.end(),
                [](const FormValue& a, const FormValue& b) { return a.slot.index < b.slot.index; });

            HCTL control = createControl(form.model, form.name);
            created.push_back(control);
            // While this is set, setStandard stores font parts without applying them, so no
            // half-described font reaches the control.
            find(control)->loading_ = true;
            auto gone = [&] {
                return formError(form.line, ERR_PERMISSION_DENIED,
                                 form.name + " went away while loading");
            };
            auto refused = [&](const FormValue& value, int error) {
                std::string what = value.fromFile ? "" : "the default of ";
                const char* name =
                    value.slot.info ? value.slot.info->name : value.slot.standard->name;
                return formError(
                    value.line, error,
                    form.name + ": " + what + name + " refused: " + errorMessage(error));
            };
            for (FormValue& value : form.values) {
                // Already set as the partner of the value before it.
                if (value.applied) continue;
                int error = setByIndex(control, value.slot.index, value.value, Access::Loader);
                // A value checked against the next property's: a saved pair
                // that is valid together may need the next one first.
                if (error == ERR_INVALID_VALUE && checkedWithNext(value.slot)) {
                    // Suppose a value must stay below the next one, the control holds 0 and 10,
                    // and the file gives 20 and 30. Setting 20 is refused against 10, so 30 goes
                    // in first and 20 is then tried again.
                    auto next = std::find_if(form.values.begin(), form.values.end(), [&](auto& v) {
                        return v.fromFile && v.slot.index == value.slot.index + 1;
                    });
                    if (next != form.values.end() && !next->applied) {
                        if (int nextError =
                                setByIndex(control, next->slot.index, next->value, Access::Loader))
                            throw refused(*next, nextError);
                        // Keeps the loop from setting it once more when its turn comes.
                        next->applied = true;
                        error = setByIndex(control, value.slot.index, value.value, Access::Loader);
                    }
                }
                if (error) throw refused(value, error);
                value.applied = true;
                // Setting a value can run code that destroys the control, and going on would work
                // with a stale handle.
                if (!find(control)) throw gone();
            }
            if (int error = finishCreation(control)) {
                // The values are sorted, so this finds the first font property in list order; its
                // line is named in the error.
                auto font = std::find_if(form.values.begin(), form.values.end(),
                                         [](auto& v) { return isFontProperty(v.slot); });
                if (font == form.values.end())
                    throw formError(form.line, error, form.name + ": font refused");
                throw refused(*font, error);
            }
            if (!find(control)) throw gone();
        }
    } catch (...) {
        // Newest first, then the original error goes on to the caller.
        for (auto it = created.rbegin(); it != created.rend(); ++it) destroyControl(*it);
        throw;
    }
}

}  // namespace vexlink::host
