/*
 * Answers the module's calls from one global RecordingHost, so a test can set what the module sees
 * and read back what it did. SetUp loads the module, makes a window and clears the recording. Send
 * then calls the module's procedure directly, and the module calls back through the slots of
 * RecordingTable, whose functions read and write that same global. TearDown destroys the window
 * and unloads the module. The table has to be installed before the module is loaded.
 */
#include "control_fixture.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/module.h"
#include "vexplat/user.h"

namespace controltest {
namespace {

RecordingHost recordingHost;

BOOL RegisterModel(HINSTANCE module, const ControlModel* model) {
    recordingHost.registeredModule = module;
    recordingHost.registeredModel = model;
    return recordingHost.registerResult;
}
void* GetInstance(HCTL control) { return control == CONTROL ? &recordingHost.record : nullptr; }
LRESULT DefaultProc(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    recordingHost.passedOn.push_back({control, window, message, wParam, lParam});
    return HOST_RESULT;
}
// The handle is the list's new size, so the first string is 1 and 0 stays free to mean no string,
// which GetText relies on.
HSZ CreateString(WORD owner, const char* text) {
    recordingHost.strings.emplace_back(text);
    recordingHost.stringOwners.push_back(owner);
    return static_cast<HSZ>(recordingHost.strings.size());
}
// Handle 0 or one past the end makes at() throw. The pointer holds until the next CreateString,
// which may move the stored strings, or until SetUp clears them.
const char* DerefString(HSZ string) { return recordingHost.strings.at(string - 1).c_str(); }
HWND GetControlWindow(HCTL control) { return control == CONTROL ? recordingHost.window : 0; }
WORD GetMode() { return recordingHost.mode; }
HCTL GetControlFromWindow(HWND window) { return window == recordingHost.window ? CONTROL : 0; }
WORD GetVersion() { return recordingHost.version; }
void NotifyChanged(HCTL) { ++recordingHost.notifyChangedCalls; }
// The division drops the fraction toward zero: 44 twips give 2 pixels, -20 give -1.
std::int16_t TwipsToPixels(LONG twips) {
    return static_cast<std::int16_t>(twips / TWIPS_PER_PIXEL);
}

// Slots a test does not serve stay null, so an unexpected call stops the run.
const HostEntry* RecordingTable() {
    static HostEntry table[HOST_TABLE_ENTRIES] = {};
    auto put = [](WORD slot, auto function) {
        // Slot numbers go up in fours, one entry each, so a slot of 8 fills table[2].
        table[slot / 4] = reinterpret_cast<HostEntry>(function);
    };
    put(SLOT_REGISTER_MODEL, RegisterModel);
    put(SLOT_GET_INSTANCE, GetInstance);
    put(SLOT_DEFAULT_PROC, DefaultProc);
    put(SLOT_CREATE_STRING, CreateString);
    put(SLOT_DEREF_STRING, DerefString);
    put(SLOT_GET_CONTROL_WINDOW, GetControlWindow);
    put(SLOT_GET_MODE, GetMode);
    put(SLOT_GET_CONTROL_FROM_WINDOW, GetControlFromWindow);
    put(SLOT_X_TWIPS_TO_PIXELS, TwipsToPixels);
    put(SLOT_Y_TWIPS_TO_PIXELS, TwipsToPixels);
    put(SLOT_GET_VERSION, GetVersion);
    put(SLOT_NOTIFY_CHANGED, NotifyChanged);
    return table;
}

LRESULT WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(window, message, wParam, lParam);
}

constexpr const char* WINDOW_CLASS = "ControlTestWindow";

// VEXLINK_MODULE, else the module of this build.
std::string ModulePath() {
    if (const char* path = std::getenv("VEXLINK_MODULE")) return path;
    return VEXLINK_TEST_MODULE;
}

}  // namespace

RecordingHost& host() { return recordingHost; }

namespace {
LoadedModule loadedModule;
}

// Each test gets the module freshly loaded and leaves it unloaded: the module takes
// its host table at load time, so a later Application in the same process must find
// it unloaded rather than bound to the recording host.
const LoadedModule& module() {
    // The handle doubles as the loaded flag. A failed load leaves it 0, so the next call tries
    // again.
    if (!loadedModule.handle) {
        HostInstallFunctionTable(RecordingTable());
        loadedModule.handle = LoadLibrary(ModulePath().c_str());
        if (loadedModule.handle) {
            loadedModule.procedure = reinterpret_cast<CONTROLPROC>(
                GetProcAddress(loadedModule.handle, "COMMCONTROLPROC"));
            loadedModule.initialize = reinterpret_cast<BOOL (*)(WORD, WORD)>(
                GetProcAddress(loadedModule.handle, "VBINITCC"));
            loadedModule.modelInfo = reinterpret_cast<const ModelInfo* (*)(WORD)>(
                GetProcAddress(loadedModule.handle, "VBGETMODELINFO"));
        }
    }
    // EXPECT, because an ASSERT cannot be used in a function that returns a value. SetUp stops the
    // test by asserting on the procedure.
    EXPECT_NE(loadedModule.handle, 0)
        << "cannot load " << ModulePath() << ": " << vexplat::lastModuleError();
    return loadedModule;
}

void unloadModule() {
    if (loadedModule.handle) FreeLibrary(loadedModule.handle);
    // Clearing the handle makes the next module() load again, and no pointer into the unloaded
    // module is kept.
    loadedModule = {};
}

void ControlTest::SetUp() {
    ASSERT_NE(module().procedure, nullptr);
    vexplat::resetForTests();
    WNDCLASS windowClass{};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.lpszClassName = WINDOW_CLASS;
    RegisterClass(&windowClass);
    window_ = CreateWindow(WINDOW_CLASS, "", 0, 0, 0, 200, 100, 0, 0, 0, nullptr);
    ASSERT_NE(window_, 0);
    RecordingHost& fresh = host();
    // The host outlives each test, so what the last one left is wiped here. The three registration
    // fields are not touched and keep their values.
    std::memset(&fresh.record, 0, sizeof fresh.record);
    fresh.passedOn.clear();
    fresh.mode = HOST_MODE_RUN;
    fresh.version = HOST_VERSION_300;
    fresh.window = window_;
    fresh.notifyChangedCalls = 0;
    fresh.strings.clear();
    fresh.stringOwners.clear();
}

void ControlTest::TearDown() {
    // TearDown runs even when SetUp stopped at an ASSERT, so there may be no window yet.
    if (window_ != 0) DestroyWindow(window_);
    unloadModule();
}

LRESULT ControlTest::Send(UINT message, WPARAM wParam, LPARAM lParam) {
    // Goes to the module without passing through the window, whose own procedure just calls
    // DefWindowProc.
    return module().procedure(CONTROL, window_, message, wParam, lParam);
}

void ControlTest::Create() {
    CREATESTRUCT create{};
    Send(WM_CREATE, 0, reinterpret_cast<LPARAM>(&create));
    // Strings made during creation are kept, so handles the control holds to them still resolve.
    host().passedOn.clear();
    host().notifyChangedCalls = 0;
}

LRESULT ControlTest::Set(WORD index, LPARAM value) { return Send(HM_SETPROPERTY, index, value); }

LRESULT ControlTest::SetText(WORD index, const char* text) {
    return Set(index, reinterpret_cast<LPARAM>(text));
}

LRESULT ControlTest::GetWord(WORD index, std::int16_t& out) {
    // Preset so that a read that stores nothing is not mistaken for a stored 0 or -1.
    out = 0x5555;
    return Send(HM_GETPROPERTY, index, reinterpret_cast<LPARAM>(&out));
}

LRESULT ControlTest::GetText(WORD index, std::string& out) {
    HSZ string = 0;
    const LRESULT result = Send(HM_GETPROPERTY, index, reinterpret_cast<LPARAM>(&string));
    // Tells a property with no string apart from one with an empty string, which gives "".
    out = string != 0 ? host().strings.at(string - 1) : "(none)";
    return result;
}

}  // namespace controltest
