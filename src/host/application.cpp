// The application API of vexlink/vexlink.h over the runtime.
#include <fstream>
#include <sstream>

#include "runtime.h"
#include "vexplat/host.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace vexlink {

// Puts the application API on top of the runtime. Control, form and application calls are handed
// to one Runtime, which Application owns through its Impl. The runtime mostly answers with error
// numbers, 0 meaning success, and the calls here turn any other number into a thrown Error whose
// text starts with that number. Controls are reached by handle and looked up again after calls
// that can run handlers, because such a handler may have destroyed them. Saving and loading a file
// go through the same text form that the runtime writes and parses.
Error::Error(int number, const std::string& message)
    : std::runtime_error("error " + std::to_string(number) + ": " + message), number_(number) {}

std::string errorMessage(int number) { return errorText(number); }

namespace {
// Pairs a bare runtime error number with its standard text, for failures that have no further
// detail to give.
Error propertyError(int number) { return Error(number, errorMessage(number)); }
}  // namespace

// Reads strictly: nothing is converted, so asking for a text property here throws a type mismatch
// even if the text holds digits.
std::int32_t Control::getInt(std::string_view property) {
    Value value = get(property);
    if (auto* number = std::get_if<std::int32_t>(&value)) return *number;
    throw propertyError(ERR_TYPE_MISMATCH);
}

std::string Control::getText(std::string_view property) {
    Value value = get(property);
    // The text is moved out of the local Value, so it is not copied a second time.
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    throw propertyError(ERR_TYPE_MISMATCH);
}

void Form::saveFile(const std::string& path) {
    // The text is built before the file is opened. If save throws, an existing file has not yet
    // been truncated.
    std::string text = save();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes the buffered bytes out now, so that a failed write shows in the stream state tested
    // next. Left to the destructor, the error would go unnoticed.
    out.flush();
    // One test covers both cases: a stream that failed to open stays failed through the writes.
    if (!out) throw Error(ERR_PERMISSION_DENIED, "cannot write " + path);
}

void Form::loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(ERR_PERMISSION_DENIED, "cannot read " + path);
    std::ostringstream text;
    // An empty file inserts nothing and leaves the text empty, which loads as a form without
    // controls.
    text << in.rdbuf();
    load(text.str());
}

namespace host {

// --- controls ---------------------------------------------------------------
// A handler may destroy this control (and so this object) inside any call
// below, so nothing touches a member after the runtime was called.

ControlRecord::ControlRecord(Runtime& runtime, const ControlModel* model, HINSTANCE module,
                             std::string name)
    : runtime_(runtime), model_(model), module_(module), name_(std::move(name)) {}

Form& ControlRecord::form() { return runtime_.form; }

// Returns 0 or an error number and does not throw for a refused value; set is the throwing
// variant.
int ControlRecord::trySet(std::string_view property, const Value& value) {
    Runtime& runtime = runtime_;
    return runtime.setProperty(handle_, property, value);
}

int ControlRecord::tryGet(std::string_view property, Value& out) {
    Runtime& runtime = runtime_;
    return runtime.getProperty(handle_, property, out);
}

void ControlRecord::set(std::string_view property, const Value& value) {
    // Only the returned number is used after the call, so this holds even if a handler destroyed
    // the control meanwhile.
    if (int error = trySet(property, value)) throw propertyError(error);
}

// The value is returned only when the runtime answered 0; otherwise the number becomes an
// exception.
Value ControlRecord::get(std::string_view property) {
    Value value;
    if (int error = tryGet(property, value)) throw propertyError(error);
    return value;
}

// Replaces a handler stored earlier; an empty function leaves none.
void ControlRecord::onComm(std::function<void(Control&)> handler) {
    commHandler_ = std::move(handler);
}

void ControlRecord::onEvent(std::function<void(Control&, int)> handler) {
    eventHandler_ = std::move(handler);
}

std::int32_t ControlRecord::send(std::uint16_t message, std::uint16_t wParam,
                                 std::intptr_t lParam) {
    // Goes straight to the control's window, past the property routing and its checks. The result
    // is whatever the window answers, not an error number by nature.
    return SendMessage(window_, message, wParam, lParam);
}

// --- the form -----------------------------------------------------------------

Control& FormImpl::add(std::string_view name) {
    // Creation has two steps, so that loadForm can set properties between them. Here nothing is
    // set in between.
    HCTL control = runtime_.createControl(runtime_.primaryModel(), std::string(name));
    runtime_.finishCreation(control);
    // Finishing may run code that destroys the new control, so the record is looked up by handle
    // before a reference to it is returned.
    ControlRecord* record = runtime_.find(control);
    if (!record) throw Error(ERR_PERMISSION_DENIED, std::string(name) + " went away while created");
    return *record;
}

void FormImpl::remove(std::string_view name) {
    ControlRecord* record = runtime_.findByName(name);
    if (!record) throw Error(ERR_NO_SUCH_PROPERTY, "no control named " + std::string(name));
    runtime_.destroyControl(record->handle_);
}

// Gives null when no control has the name. The pointer is not the caller's to delete and dangles
// once the control is destroyed.
Control* FormImpl::find(std::string_view name) { return runtime_.findByName(name); }

std::vector<Control*> FormImpl::controls() {
    std::vector<Control*> out;
    // Follows the runtime's order and leaves out handles that no longer lead to a record.
    for (HCTL control : runtime_.controlsInOrder())
        if (ControlRecord* record = runtime_.find(control)) out.push_back(record);
    return out;
}

std::string FormImpl::save() { return runtime_.saveForm(); }

void FormImpl::load(std::string_view text) { runtime_.loadForm(text); }

}  // namespace host

// --- the application ------------------------------------------------------------

struct Application::Impl {
    explicit Impl(const ApplicationOptions& options) : runtime(options) {}
    host::Runtime runtime;
};

Application::Application(ApplicationOptions options) : impl_(std::make_unique<Impl>(options)) {}

// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
Application::~Application() = default;

Form& Application::form() { return impl_->runtime.form; }

// Custom property routing goes by the version kept in each control's record, not by this field
// directly.
void Application::setHostVersion(std::uint16_t version) { impl_->runtime.hostVersion = version; }

void Application::setMode(Mode mode) {
    // Any mode other than Design counts as running.
    impl_->runtime.mode = mode == Mode::Design ? HOST_MODE_DESIGN : HOST_MODE_RUN;
}

std::vector<PropertyDescription> Application::properties() const {
    std::vector<PropertyDescription> out;
    const ControlModel* model = impl_->runtime.primaryModel();
    int count = host::propertyCount(model);
    for (int index = 0; index < count; ++index) {
        host::PropertySlot slot = host::propertyAt(model, index);
        // These values remain for a list entry that propertyAt leaves empty. It still gets a
        // description, so a position in the result equals the property's list index.
        PropertyDescription description{index, "", PropertyType::Standard, 0, false, {}};
        if (slot.standard) {
            description.name = slot.standard->name;
            // Name counts as saved although it has no line of its own: it stands in the Begin line
            // of the block.
            description.saved = slot.standard->code != SP_INDEX && slot.standard->code != SP_HWND;
        } else if (slot.info) {
            const PropertyInfo* info = slot.info;
            description.name = info->name ? info->name : "";
            description.flags = info->flags;
            description.saved = (info->flags & PF_SAVED) != 0;
            // No default case is needed, since propertyAt passes on only entries of a known type.
            switch (host::typeOf(info)) {
                case PT_HSZ:
                    description.type = PropertyType::Text;
                    break;
                case PT_SHORT:
                    description.type = PropertyType::Integer16;
                    break;
                case PT_LONG:
                    description.type = PropertyType::Integer32;
                    break;
                case PT_BOOL:
                    description.type = PropertyType::Boolean;
                    break;
                case PT_ENUM:
                    description.type = PropertyType::Enumeration;
                    break;
                case PT_XPOS:
                    description.type = PropertyType::XTwips;
                    break;
                case PT_YPOS:
                    description.type = PropertyType::YTwips;
                    break;
                case PT_COUNTED:
                    description.type = PropertyType::CountedText;
                    break;
            }
            // enumMax is inclusive and a null text ends the list early. With enumMax 3 up to four
            // texts are taken, for the values 0 to 3, so a text's position is its value.
            if (info->enumTexts)
                for (int value = 0; value <= info->enumMax && info->enumTexts[value]; ++value)
                    description.enumTexts.emplace_back(info->enumTexts[value]);
        }
        out.push_back(std::move(description));
    }
    return out;
}

void Application::run() { vexplat::runLoop(); }

// The code is cut to 16 signed bits: 40000 arrives as -25536.
void Application::quit(int code) { PostQuitMessage(static_cast<std::int16_t>(code)); }

int Application::pumpPending() { return vexplat::pumpPending(); }

void Application::advance(std::uint32_t ms) { vexplat::advance(ms); }

}  // namespace vexlink
