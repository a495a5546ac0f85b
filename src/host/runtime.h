// The host runtime: what the control module sees through the function table
// (models, controls with their records and windows, host strings, counted
// strings, property routing, standard properties and events) and what the
// application API builds on. One Runtime is active at a time; the function
// table reaches it through Runtime::active().
//
// Everything runs on the UI thread and may be re-entered from any call that
// sends a message or fires an event, so code here holds control handles, not
// record pointers, across such calls.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handle_table.h"
#include "vexlink/vexlink.h"
#include "vexplat/host.h"

namespace vexlink::host {

// --- property lists -------------------------------------------------------

enum class StandardKind { Text, Integer16, Integer32, Boolean };

struct StandardProperty {
    std::intptr_t code;
    const char* name;
    StandardKind kind;
};

const StandardProperty* standardProperty(std::intptr_t code);

// One entry of a model's property list: a custom entry or a standard one.
struct PropertySlot {
    int index = -1;
    const PropertyInfo* info = nullptr;
    const StandardProperty* standard = nullptr;
    explicit operator bool() const { return info || standard; }
};

int propertyCount(const ControlModel* model);
PropertySlot propertyAt(const ControlModel* model, int index);
// First entry of that name, without regard to case.
PropertySlot findProperty(const ControlModel* model, std::string_view name);

inline DWORD typeOf(const PropertyInfo* info) { return info->flags & PT_TYPEMASK; }
inline bool isTextType(DWORD type) { return type == PT_HSZ || type == PT_COUNTED; }
bool isTextProperty(const PropertySlot& slot);
// The checks every set makes first: the kind of value (13) and the 16-bit range (6).
int checkPropertyValue(const PropertySlot& slot, const Value& value);

// --- strings --------------------------------------------------------------

struct HostString {
    std::string text;
    WORD owner = 0;
};

// --- controls -------------------------------------------------------------

class Runtime;

struct FontState {
    std::string face;
    int pointSize = 0;
    bool bold = false;
    bool italic = false;
    bool underline = false;
};

class ControlRecord final : public Control {
public:
    ControlRecord(Runtime& runtime, const ControlModel* model, HINSTANCE module, std::string name);

    const std::string& name() const override { return name_; }
    std::uint16_t window() const override { return window_; }
    std::uint32_t handle() const override { return handle_; }
    Form& form() override;
    void set(std::string_view property, const Value& value) override;
    Value get(std::string_view property) override;
    int trySet(std::string_view property, const Value& value) override;
    int tryGet(std::string_view property, Value& out) override;
    void onComm(std::function<void(Control&)> handler) override;
    void onEvent(std::function<void(Control&, int eventIndex)> handler) override;
    std::int32_t send(std::uint16_t message, std::uint16_t wParam, std::intptr_t lParam) override;
    bool popup(std::string_view property) override;

    Runtime& runtime_;
    HCTL handle_ = 0;
    const ControlModel* model_;
    HINSTANCE module_;
    HWND window_ = 0;
    std::unique_ptr<std::byte[]> instance_;
    WORD hostVersion_ = HOST_VERSION_300;
    WORD mode_ = HOST_MODE_RUN;
    std::string name_;
    std::string tag_;
    LONG left_ = 0;
    LONG top_ = 0;
    FontState font_;
    bool fontSet_ = false;  // a font property was set or loaded
    HFONT fontHandle_ = 0;
    BOOL tabStop_ = -1;
    bool loading_ = false;  // font changes wait for the end of the load
    int resizeNotifications_ = 0;
    std::function<void(Control&)> commHandler_;
    std::function<void(Control&, int)> eventHandler_;
};

// Who asks: the program (run-time access rules apply) or the form loader.
enum class Access { Program, Loader };

class FormImpl final : public Form {
public:
    explicit FormImpl(Runtime& runtime) : runtime_(runtime) {}
    Control& add(std::string_view name) override;
    void remove(std::string_view name) override;
    Control* find(std::string_view name) override;
    std::vector<Control*> controls() override;
    std::string save() override;
    void load(std::string_view text) override;
    std::uint16_t window() const override { return window_; }

    Runtime& runtime_;
    HWND window_ = 0;
};

struct LoadedModel {
    HINSTANCE module;
    const ControlModel* model;
};

class Runtime {
public:
    explicit Runtime(const ApplicationOptions& options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static Runtime* active();

    // Models.
    BOOL registerModel(HINSTANCE module, const ControlModel* model);
    const ControlModel* primaryModel() const;
    const ControlModel* modelOfClass(std::string_view className) const;
    HINSTANCE moduleOf(const ControlModel* model) const;

    // Controls.
    ControlRecord* find(HCTL control) const { return controls_.find(control); }
    ControlRecord* findByName(std::string_view name) const;
    HCTL controlFromWindow(HWND window) const;
    // Creates the record and window (WM_CREATE runs inside). Throws Error.
    HCTL createControl(const ControlModel* model, std::string name);
    // The font (when a font property was set) and HM_LOADED: the end of a
    // creation. Answers the font's error.
    int finishCreation(HCTL control);
    void destroyControl(HCTL control);
    std::vector<HCTL> controlsInOrder() const { return order_; }
    static bool validName(std::string_view name);

    // The window procedure of every registered control class.
    static LRESULT controlWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT defaultProc(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void fireEvent(HCTL control, int eventIndex);
    void notifyChanged(HCTL control);

    // Version and mode: of the control being dispatched, else the settings.
    WORD currentVersion() const;
    WORD currentMode() const;
    WORD hostVersion = HOST_VERSION_300;
    WORD mode = HOST_MODE_RUN;

    class DispatchScope {
    public:
        DispatchScope(Runtime& runtime, HCTL control) : runtime_(runtime) {
            runtime_.dispatching_.push_back(control);
        }
        ~DispatchScope() { runtime_.dispatching_.pop_back(); }
        DispatchScope(const DispatchScope&) = delete;
        DispatchScope& operator=(const DispatchScope&) = delete;

    private:
        Runtime& runtime_;
    };

    // Host strings and counted strings.
    HSZ createString(WORD owner, const char* text);
    HSZ createString(WORD owner, std::string text);
    const char* derefString(HSZ string) const;
    void destroyString(HSZ string);
    HLSTR createCountedString(const void* bytes, DWORD count);
    const char* derefCountedString(HLSTR string) const;
    DWORD countedStringLength(HLSTR string) const;
    void destroyCountedString(HLSTR string);
    std::size_t liveStrings() const { return strings_.size(); }
    std::size_t liveCountedStrings() const { return counted_.size(); }

    // Properties. The result is the host error number (0 for success).
    int setProperty(HCTL control, std::string_view name, const Value& value);
    int getProperty(HCTL control, std::string_view name, Value& out);
    int setByIndex(HCTL control, int index, const Value& value, Access access);
    int getByIndex(HCTL control, int index, Value& out, Access access);
    // The value a standard property has on a new control.
    Value standardDefault(std::intptr_t code) const;
    // The table default of a custom property, in the form sets take.
    static Value tableDefault(const PropertyInfo* info);
    static bool equalsDefault(const PropertyInfo* info, const Value& value);

    // Forms.
    std::string saveForm();
    void loadForm(std::string_view text);

    // The host program as HostGetProgramHandle gives it: in design mode the
    // design environment, whose program file is VB.EXE beside ours.
    HINSTANCE programHandle() const;
    // What the design environment's property window does for "...": the
    // popup message; a window it answers is shown, what that brings about
    // runs, and it is closed. False when the control answered 0.
    bool propertyPopup(HCTL control, int index);

    FormImpl form;
    HINSTANCE programModule = 0;
    mutable HINSTANCE designModule = 0;

private:
    friend class DispatchScope;
    int setCustom(ControlRecord& record, const PropertySlot& slot, const Value& value,
                  Access access);
    int getCustom(ControlRecord& record, const PropertySlot& slot, Value& out, Access access);
    int setStandard(ControlRecord& record, const StandardProperty& property, const Value& value,
                    Access access);
    int getStandard(const ControlRecord& record, const StandardProperty& property,
                    Value& out) const;
    int applyFont(HCTL control);
    LRESULT defaultSet(ControlRecord& record, WPARAM index, LPARAM value);
    LRESULT defaultGet(ControlRecord& record, WPARAM index, LPARAM result);
    void raiseStandardEvent(HCTL control, std::intptr_t code);
    void releaseControl(HCTL control);
    void loadModule(const std::string& path);
    void unloadAll();

    HandleTable<ControlRecord> controls_{16, 16, 0};
    HandleTable<HostString> strings_{20, 11, 0};
    HandleTable<std::string> counted_{20, 11, 0x80000000u};
    std::vector<HCTL> order_;
    std::vector<HCTL> dispatching_;
    std::vector<LoadedModel> models_;
    std::vector<HINSTANCE> loadedLibraries_;
    std::vector<std::string> registeredClasses_;
};

// The table the runtime installs, by slot.
const HostEntry* functionTable();

}  // namespace vexlink::host
