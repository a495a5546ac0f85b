/*
 * Runs the one live host for control modules: it opens a form window, obtains control models from
 * a shared library or a test, and creates controls as child windows of that form. Handles tie the
 * parts together: a window's user data leads to a handle, the handle to a record, and a lookup
 * that fails means the control is gone. Window messages enter controlWindowProc and go to the
 * model's own procedure; defaultProc turns input messages into events for the handlers stored in
 * the record. Since module code and handlers may destroy a control at such points, records are
 * looked up again after calls out. Creation takes two steps, createControl and then
 * finishCreation, and unloadAll undoes everything in dependency order.
 */
#include "runtime.h"

#include <dlfcn.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host_testing.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"
#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/module.h"
#include "vexplat/user.h"

namespace vexlink::host {

namespace {

// The static window procedure has no object pointer and reaches the runtime through this. It is
// null whenever no Runtime is alive, and messages then get plain default handling.
Runtime* activeRuntime = nullptr;
// Borrowed, not owned. The next constructor to reach its model step takes it and resets it to
// null, so one setting serves one runtime.
const ControlModel* pendingTestModel = nullptr;

// Under a file-size limit the first write past it would kill the program;
// ignored, that write fails with EFBIG like any other write error. A handler
// the program installed itself is left alone.
void IgnoreFileSizeSignal() {
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        signal(SIGXFSZ, SIG_IGN);
    }
}

constexpr const char* FORM_CLASS = "VexlinkForm";

LRESULT formWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(window, message, wParam, lParam);
}

std::string directoryOfThisLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&directoryOfThisLibrary), &info) == 0 || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The explicit option wins, then a non-empty environment variable, then the built-in location
// relative to this library. The macro must be a string literal, because it is joined to the slash
// at compile time.
std::string modulePathFor(const ApplicationOptions& options) {
    if (!options.modulePath.empty()) return options.modulePath;
    if (const char* env = std::getenv("VEXLINK_MODULE"); env && *env) return env;
    return directoryOfThisLibrary() + "/" VEXHOST_MODULE_FROM_LIBDIR;
}

// Builds the error but does not throw it; callers write the throw themselves, so the compiler can
// see that control ends there.
Error loadError(const std::string& detail) {
    return Error(ERR_ENGINE_NOT_STARTED, errorMessage(ERR_ENGINE_NOT_STARTED) + ": " + detail);
}

}  // namespace

Runtime* Runtime::active() { return activeRuntime; }

Runtime::Runtime(const ApplicationOptions& options) : form(*this) {
    // Thrown before any shared state is touched, so a second construction attempt leaves the
    // running instance as it was.
    if (activeRuntime) throw std::logic_error("vexlink: only one Application may exist at a time");
    IgnoreFileSizeSignal();
    if (options.virtualClock) vexplat::useClock(vexplat::ClockKind::Virtual);
    // Has to be set before the first control window exists, since controlWindowProc needs it. The
    // function table below likewise comes before loadModule, whose init call must lead back to
    // registerModel.
    activeRuntime = this;
    programModule = vexplat::programModule();
    HostInstallFunctionTable(functionTable());
    try {
        WNDCLASS formClass{};
        formClass.lpfnWndProc = formWindowProc;
        formClass.lpszClassName = FORM_CLASS;
        // The class is noted only if this call registered it, so unloadAll unregisters no class
        // that it did not create. Success is judged by whether the window below can be made.
        if (RegisterClass(&formClass)) registeredClasses_.push_back(FORM_CLASS);
        form.window_ = CreateWindow(FORM_CLASS, "Form1", 0, 0, 0, 640, 480, 0, 0, 0, nullptr);
        if (!form.window_) throw Error(ERR_OUT_OF_MEMORY, "cannot create the form window");
        ShowWindow(form.window_, SW_SHOW);

        // The exchange clears the pending model even if registering it then fails. With a test
        // model no library is loaded and its module handle is 0.
        if (const ControlModel* model = std::exchange(pendingTestModel, nullptr)) {
            if (!registerModel(0, model)) throw loadError("the model could not be registered");
        } else {
            loadModule(modulePathFor(options));
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the partial state is undone here
        // and the slot is freed for another attempt.
        unloadAll();
        activeRuntime = nullptr;
        throw;
    }
}

Runtime::~Runtime() {
    unloadAll();
    activeRuntime = nullptr;
}

void Runtime::loadModule(const std::string& path) {
    // Checked ahead of LoadLibrary so that a missing or unreadable file is reported with the
    // system's own reason.
    if (access(path.c_str(), R_OK) != 0)
        throw loadError("cannot load control module " + path + ": " + std::strerror(errno));
    HINSTANCE module = LoadLibrary(path.c_str());
    if (!module) {
        std::string why = vexplat::lastModuleError();
        throw loadError("cannot load control module " + path + ": " +
                        (why.empty() ? "its start-up code failed" : why));
    }
    // Recorded before the init function runs, so that unloadAll also frees the library when a
    // later check throws.
    loadedLibraries_.push_back(module);
    using InitFn = BOOL (*)(WORD, WORD);
    auto init = reinterpret_cast<InitFn>(GetProcAddress(module, "VBINITCC"));
    if (!init) throw loadError("control module " + path + " has no VBINITCC");
    // A non-zero answer from init is not enough: the list must also have grown. If it held 0
    // models before and still holds 0, the load fails.
    std::size_t before = models_.size();
    if (!init(HOST_VERSION_300, 0)) throw loadError("VBINITCC of " + path + " answered 0");
    if (models_.size() == before)
        throw loadError("control module " + path + " registered no model");
}

// Order matters. Controls go first, while their procedures are still mapped; classes are
// unregistered while the models' names can still be read from module memory; only then are
// libraries freed. String tables are cleared last because releasing a control destroys strings in
// them.
void Runtime::unloadAll() {
    while (!order_.empty()) {
        HCTL control = order_.back();
        destroyControl(control);
        // Normally the handle has already been removed by releaseControl. Erasing it again
        // guarantees progress if the handle had no record, in which case destroyControl returns
        // without touching the list.
        std::erase(order_, control);
    }
    if (form.window_ && IsWindow(form.window_)) DestroyWindow(form.window_);
    form.window_ = 0;
    for (const LoadedModel& loaded : models_)
        UnregisterClass(loaded.model->className, loaded.module);
    models_.clear();
    for (const std::string& name : registeredClasses_) UnregisterClass(name.c_str(), 0);
    registeredClasses_.clear();
    for (HINSTANCE module : loadedLibraries_) FreeLibrary(module);
    loadedLibraries_.clear();
    strings_.clear();
    counted_.clear();
}

// --- models ---------------------------------------------------------------

BOOL Runtime::registerModel(HINSTANCE module, const ControlModel* model) {
    // The model is kept by pointer, so it must stay valid until unloadAll has run. A model lacking
    // a class name, procedure or property list is refused, and so is one whose window class cannot
    // be registered.
    if (!model || !model->className || !model->procedure || !model->properties) return 0;
    WNDCLASS windowClass{};
    windowClass.style = model->classStyle;
    windowClass.lpfnWndProc = controlWindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = model->className;
    if (!RegisterClass(&windowClass)) return 0;
    models_.push_back({module, model});
    return 1;
}

// The first model registered counts as primary; null if there is none.
const ControlModel* Runtime::primaryModel() const {
    return models_.empty() ? nullptr : models_.front().model;
}

const ControlModel* Runtime::modelOfClass(std::string_view className) const {
    // Lengths are compared first because the view need not end in a zero byte, and because
    // otherwise the shorter "Edit" would match a class called "EditBox". Letter case is ignored.
    for (const LoadedModel& loaded : models_)
        if (std::strlen(loaded.model->className) == className.size() &&
            strncasecmp(loaded.model->className, className.data(), className.size()) == 0)
            return loaded.model;
    return nullptr;
}

HINSTANCE Runtime::moduleOf(const ControlModel* model) const {
    // The answer 0 covers both an unknown model and one registered without a library.
    for (const LoadedModel& loaded : models_)
        if (loaded.model == model) return loaded.module;
    return 0;
}

// --- controls -------------------------------------------------------------

ControlRecord* Runtime::findByName(std::string_view name) const {
    // Names are compared without regard to case, so Text1 and TEXT1 count as the same control and
    // createControl refuses the second.
    for (HCTL control : order_) {
        ControlRecord* record = find(control);
        if (record && record->name_.size() == name.size() &&
            strncasecmp(record->name_.c_str(), name.data(), name.size()) == 0)
            return record;
    }
    return nullptr;
}

// User data alone is not trusted: the record must also name this window as its own. A stale or
// foreign value therefore gives 0.
HCTL Runtime::controlFromWindow(HWND window) const {
    if (!window) return 0;
    auto candidate = static_cast<HCTL>(GetWindowUserData(window));
    ControlRecord* record = find(candidate);
    return record && record->window_ == window ? candidate : 0;
}

// Accepts 1 to 40 characters, starting with an ASCII letter and continuing with letters, digits or
// underscores, whatever the locale. Text_1 passes; 1Text and _Text fail.
bool Runtime::validName(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(name[0])) return false;
    for (char c : name)
        if (!letter(c) && !digit(c) && c != '_') return false;
    return true;
}

HCTL Runtime::createControl(const ControlModel* model, std::string name) {
    if (!model) throw Error(ERR_ENGINE_NOT_STARTED, "no control module is loaded");
    if (!validName(name)) throw Error(ERR_TYPE_MISMATCH, "invalid control name \"" + name + "\"");
    if (findByName(name)) throw Error(ERR_TYPE_MISMATCH, "a control named " + name + " exists");
    auto owned = std::make_unique<ControlRecord>(*this, model, moduleOf(model), std::move(name));
    ControlRecord* record = owned.get();
    // The trailing parentheses zero the instance memory, so the control's procedure finds every
    // field at zero on its first message.
    record->instance_.reset(new std::byte[model->instanceSize]());
    // Version and mode are copied at creation. Changing the runtime's values later affects new
    // controls but not this one.
    record->hostVersion_ = hostVersion;
    record->mode_ = mode;
    record->font_.face = vexplat::stockFontFace();
    record->font_.pointSize = vexplat::stockFontPointSize();
    // The record gets its handle before the window is made, because messages arrive while
    // CreateWindow is still running and controlWindowProc must be able to find it.
    HCTL control = controls_.add(std::move(owned));
    if (!control) throw Error(ERR_OUT_OF_MEMORY, "no control handle is free");
    record->handle_ = control;
    order_.push_back(control);

    // Controls are visible like any control on a form; an invisible control
    // hides itself when it is told it has been loaded.
    HWND window = CreateWindow(model->className, "", WS_CHILD | WS_VISIBLE | model->windowStyle, 0,
                               0, 0, 0, form.window_, 0, record->module_,
                               reinterpret_cast<void*>(static_cast<std::intptr_t>(control)));
    if (!window) {
        // A failed creation may already have delivered WM_DESTROY and released the record, hence
        // the check.
        if (find(control)) releaseControl(control);
        throw Error(ERR_OUT_OF_MEMORY, "cannot create the control's window");
    }
    // Looked up afresh, since the control's procedure has run in the meantime and the earlier
    // pointer may be dangling.
    if (ControlRecord* created = find(control)) created->window_ = window;
    // The first WM_SIZE, as every new window gets: a control sizes itself from
    // it (an invisible one becomes its icon).
    RECT client{};
    GetClientRect(window, &client);
    // Width goes in the low word and height in the high word: 100 by 50 becomes 50 * 65536 + 100 =
    // 3276900.
    SendMessage(window, WM_SIZE, 0,
                static_cast<LPARAM>(
                    MAKELONG(static_cast<WORD>(client.right), static_cast<WORD>(client.bottom))));
    if (!find(control)) throw Error(ERR_OUT_OF_MEMORY, "the control went away while created");
    return control;
}

// Second step of creation: ends the loading state, applies a font if one was set, then tells
// models that ask for it that loading is done. A font error is returned at once and skips that
// message; a control that no longer exists gives 0, like success.
int Runtime::finishCreation(HCTL control) {
    ControlRecord* record = find(control);
    if (!record) return 0;
    record->loading_ = false;
    if (record->fontSet_) {
        if (int error = applyFont(control)) return error;
    }
    record = find(control);
    if (record && (record->model_->flags & MODEL_SEND_LOADED)) {
        DispatchScope scope(*this, control);
        SendMessage(record->window_, HM_LOADED, 0, 0);
    }
    return 0;
}

void Runtime::destroyControl(HCTL control) {
    ControlRecord* record = find(control);
    if (!record) return;
    // Copied out because DestroyWindow normally leads to releaseControl, after which the record
    // pointer is invalid.
    HWND window = record->window_;
    if (window && IsWindow(window)) DestroyWindow(window);
    // A window that never got WM_DESTROY through us still frees its record.
    if (find(control)) releaseControl(control);
}

void Runtime::releaseControl(HCTL control) {
    // Taking the record out of the table makes a repeated call return early, while the local owner
    // keeps the instance memory alive until the fields below have been read.
    std::unique_ptr<ControlRecord> record = controls_.take(control);
    if (!record) return;
    std::erase(order_, control);
    // Host strings in the record's text fields belong to the host.
    int count = propertyCount(record->model_);
    for (int index = 0; index < count; ++index) {
        PropertySlot slot = propertyAt(record->model_, index);
        if (!slot.info || typeOf(slot.info) != PT_HSZ) continue;
        if (!(slot.info->flags & (PF_HOST_WRITES | PF_HOST_READS))) continue;
        // The whole handle must lie inside the instance memory; the last offset accepted is
        // instanceSize minus sizeof(HSZ).
        if (slot.info->offset + sizeof(HSZ) > record->model_->instanceSize) continue;
        HSZ string;
        // Copied bytewise because the instance is a raw byte array and the offset need not suit
        // the alignment of HSZ.
        std::memcpy(&string, record->instance_.get() + slot.info->offset, sizeof string);
        destroyString(string);
    }
    if (record->fontHandle_) DeleteObject(record->fontHandle_);
}

LRESULT Runtime::controlWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Runtime* runtime = activeRuntime;
    if (!runtime) return DefWindowProc(window, message, wParam, lParam);
    auto control = static_cast<HCTL>(GetWindowUserData(window));
    ControlRecord* record = runtime->find(control);
    // An empty window field is allowed through: it means the window is still being created. A
    // record that belongs to another window is not used.
    if (!record || (record->window_ && record->window_ != window))
        return DefWindowProc(window, message, wParam, lParam);
    // The first message fills in the window, so code called during creation can already use it
    // before CreateWindow returns.
    if (!record->window_) record->window_ = window;
    CONTROLPROC procedure = record->model_->procedure;
    LRESULT result;
    {
        DispatchScope scope(*runtime, control);
        result = procedure(control, window, message, wParam, lParam);
    }
    // Released only after the procedure has returned, since it may still read its instance data
    // while handling WM_DESTROY. The record pointer is not used after that call, which may have
    // ended the control.
    if (message == WM_DESTROY) runtime->releaseControl(control);
    return result;
}

// --- default processing and events ------------------------------------------

LRESULT Runtime::defaultProc(HCTL control, HWND window, UINT message, WPARAM wParam,
                             LPARAM lParam) {
    ControlRecord* record = find(control);
    if (!record) return DefWindowProc(window, message, wParam, lParam);
    std::intptr_t event = 0;
    switch (message) {
        case WM_CREATE:
        case WM_DESTROY:
            return 0;
        case HM_SETPROPERTY:
            return defaultSet(*record, wParam, lParam);
        case HM_GETPROPERTY:
            return defaultGet(*record, wParam, lParam);
        case HM_PROPERTYPOPUP:
        case HM_1011:
        case HM_CONTEXTHELP:
            return 0;
        case WM_SETFOCUS:
            event = SE_GOTFOCUS;
            break;
        case WM_KILLFOCUS:
            event = SE_LOSTFOCUS;
            break;
        case WM_KEYDOWN:
            event = SE_KEYDOWN;
            break;
        case WM_CHAR:
            event = SE_KEYPRESS;
            break;
        case WM_KEYUP:
            event = SE_KEYUP;
            break;
        case WM_LBUTTONDOWN:
            event = SE_MOUSEDOWN;
            break;
        case WM_MOUSEMOVE:
            event = SE_MOUSEMOVE;
            break;
        case WM_LBUTTONUP:
            event = SE_MOUSEUP;
            break;
        case WM_LBUTTONDBLCLK:
            event = SE_DBLCLICK;
            break;
        default:
            return DefWindowProc(window, message, wParam, lParam);
    }
    raiseStandardEvent(control, event);
    // Releasing the button raises two events, mouse-up and then click. The first handler may
    // destroy the control, in which case there is no click.
    if (message == WM_LBUTTONUP && find(control)) raiseStandardEvent(control, SE_CLICK);
    // With the control gone its window should get no further processing, so the message ends here.
    if (!find(control)) return 0;
    return DefWindowProc(window, message, wParam, lParam);
}

// Translates a standard code into its position in the model's zero-terminated event list, which is
// the number handlers receive. If a code stands third, they get 2; a code not listed is dropped
// silently.
void Runtime::raiseStandardEvent(HCTL control, std::intptr_t code) {
    ControlRecord* record = find(control);
    if (!record || !record->model_->events) return;
    for (int index = 0; record->model_->events[index] != 0; ++index) {
        if (record->model_->events[index] == code) {
            fireEvent(control, index);
            return;
        }
    }
}

void Runtime::fireEvent(HCTL control, int eventIndex) {
    ControlRecord* record = find(control);
    if (!record) return;
    DispatchScope scope(*this, control);
    // Copies: a handler may replace itself or destroy the control.
    auto commHandler = record->commHandler_;
    auto eventHandler = record->eventHandler_;
    // Event 0 goes to both handlers, this one first. The lookup that follows keeps the second from
    // running on a control the first destroyed.
    if (eventIndex == 0 && commHandler) commHandler(*record);
    record = find(control);
    if (record && eventHandler) eventHandler(*record, eventIndex);
}

void Runtime::notifyChanged(HCTL control) {
    if (ControlRecord* record = find(control)) ++record->resizeNotifications_;
}

WORD Runtime::currentVersion() const {
    // Searches from the innermost dispatch outwards and skips controls that are gone. With A
    // dispatching and B nested inside it, B's version applies, or A's once B is destroyed; outside
    // any dispatch the runtime's own value is used.
    for (auto it = dispatching_.rbegin(); it != dispatching_.rend(); ++it)
        if (ControlRecord* record = find(*it)) return record->hostVersion_;
    return hostVersion;
}

WORD Runtime::currentMode() const {
    for (auto it = dispatching_.rbegin(); it != dispatching_.rend(); ++it)
        if (ControlRecord* record = find(*it)) return record->mode_;
    return mode;
}

// --- strings --------------------------------------------------------------

HSZ Runtime::createString(WORD owner, const char* text) {
    // Null text becomes an empty string that still has a handle of its own.
    return createString(owner, std::string(text ? text : ""));
}

HSZ Runtime::createString(WORD owner, std::string text) {
    auto string = std::make_unique<HostString>();
    string->text = std::move(text);
    string->owner = owner;
    return strings_.add(std::move(string));
}

const char* Runtime::derefString(HSZ string) const {
    // An unknown handle reads as empty text, not null. The returned pointer is into the stored
    // string and lasts only while that string exists unchanged.
    HostString* found = strings_.find(string);
    return found ? found->text.c_str() : "";
}

void Runtime::destroyString(HSZ string) { strings_.remove(string); }

HLSTR Runtime::createCountedString(const void* bytes, DWORD count) {
    auto string = std::make_unique<std::string>();
    // The count decides the length, so zero bytes inside the data are kept. Null data gives an
    // empty string whatever the count.
    if (bytes && count) string->assign(static_cast<const char*>(bytes), count);
    return counted_.add(std::move(string));
}

const char* Runtime::derefCountedString(HLSTR string) const {
    // Callers need countedStringLength for the extent, because the content may contain zero bytes.
    std::string* found = counted_.find(string);
    return found ? found->data() : "";
}

DWORD Runtime::countedStringLength(HLSTR string) const {
    std::string* found = counted_.find(string);
    return found ? static_cast<DWORD>(found->size()) : 0;
}

void Runtime::destroyCountedString(HLSTR string) { counted_.remove(string); }

}  // namespace vexlink::host

namespace vexlink::testing {

// A later call replaces an earlier one, and null cancels it. The model must outlive the runtime
// that picks it up.
void useModelForNextApplication(const ControlModel* model) { host::pendingTestModel = model; }

}  // namespace vexlink::testing
