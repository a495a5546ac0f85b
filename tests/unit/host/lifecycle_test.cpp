// Control creation and destruction, handles, events, host version and mode,
// and loading the control module.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "host_fixture.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

using ::testing::ElementsAre;
using ::testing::Pair;
using vexlink::Value;

namespace {

TEST_F(HostTest, CreationSendsCreateThenLoaded) {
    vexlink::Control& control = add();
    EXPECT_THAT(lifecycle(control.handle()), ElementsAre(Pair(WM_CREATE, 0), Pair(HM_LOADED, 0)));
    RECT rect;
    GetWindowRect(control.window(), &rect);
    EXPECT_EQ(rect.right - rect.left, 0);
    EXPECT_EQ(GetParent(control.window()), form().window());
    EXPECT_EQ(form().find("comm1"), &control);
}

TEST_F(HostTest, RecordsAreZeroFilledAndFreedAfterDestroy) {
    vexlink::Control& control = add();
    auto getInstance = fake::host<HostGetInstanceFn>(SLOT_GET_INSTANCE);
    auto* record = static_cast<const std::byte*>(getInstance(control.handle()));
    ASSERT_NE(record, nullptr);
    for (int offset = 28; offset < fake::INSTANCE_SIZE; ++offset)
        EXPECT_EQ(record[offset], std::byte{0}) << offset;
    EXPECT_EQ(fake::host<HostGetControlWindowFn>(SLOT_GET_CONTROL_WINDOW)(control.handle()),
              control.window());
    HCTL handle = control.handle();
    form().remove("Comm1");
    EXPECT_EQ(getInstance(handle), nullptr);
    EXPECT_EQ(getInstance(0), nullptr);
    EXPECT_EQ(form().find("Comm1"), nullptr);
}

TEST_F(HostTest, ControlHandlesAreNeverHandedOutTwice) {
    auto getInstance = fake::host<HostGetInstanceFn>(SLOT_GET_INSTANCE);
    auto fromWindow = fake::host<HostGetControlFromWindowFn>(SLOT_GET_CONTROL_FROM_WINDOW);
    std::set<HCTL> handles;
    for (int round = 0; round < 20; ++round) {
        vexlink::Control& control = add("Again");
        HCTL handle = control.handle();
        HWND window = control.window();
        EXPECT_EQ(fromWindow(window), handle);
        EXPECT_TRUE(handles.insert(handle).second) << "handle reused: " << handle;
        form().remove("Again");
        // The window of a destroyed control gives no live control.
        HCTL after = fromWindow(window);
        EXPECT_NE(after, handle);
        EXPECT_EQ(getInstance(after), nullptr);
    }
    // Nor does a window that never was a control.
    EXPECT_EQ(getInstance(fromWindow(form().window())), nullptr);
    EXPECT_EQ(getInstance(fromWindow(0)), nullptr);
}

TEST_F(HostTest, AControlMayBeDestroyedInsideItsOwnEvent) {
    vexlink::Control& control = add();
    int calls = 0;
    control.onComm([&](vexlink::Control&) {
        ++calls;
        form().remove("Comm1");
    });
    EXPECT_EQ(control.trySet("Short", V(77)), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastSet(fake::SHORT), "gone lParam=77");
    EXPECT_EQ(form().find("Comm1"), nullptr);
    EXPECT_TRUE(form().controls().empty());
}

TEST_F(HostTest, EventsRunSynchronouslyAndReenter) {
    vexlink::Control& control = add();
    std::vector<std::string> seen;
    control.onComm([&](vexlink::Control& c) {
        seen.push_back("comm " + std::to_string(c.getInt("Short")));
        // A set from inside the handler fires again, inside this one.
        if (seen.size() == 1) c.set("Short", V(77));
    });
    control.onEvent([&](vexlink::Control&, int index) { seen.push_back(std::to_string(index)); });
    control.set("Short", V(77));
    EXPECT_THAT(seen, ElementsAre("comm 77", "comm 77", "0", "0"));
    EXPECT_EQ(lastSet(fake::SHORT), "alive lParam=77");
}

TEST_F(HostTest, PassedOnInputRaisesTheStandardEvents) {
    struct Case {
        UINT message;
        std::vector<int> events;
    };
    const Case cases[] = {
        {WM_SETFOCUS, {5}},   {WM_KILLFOCUS, {9}},     {WM_KEYDOWN, {6}},
        {WM_CHAR, {7}},       {WM_KEYUP, {8}},         {WM_LBUTTONDOWN, {10}},
        {WM_MOUSEMOVE, {11}}, {WM_LBUTTONUP, {12, 1}}, {WM_LBUTTONDBLCLK, {2}},
        {WM_TIMER, {}},
    };
    vexlink::Control& control = add();
    std::vector<int> events;
    control.onEvent([&](vexlink::Control&, int index) { events.push_back(index); });
    for (const Case& c : cases) {
        events.clear();
        control.send(c.message, 0, 0);
        EXPECT_EQ(events, c.events) << "message " << c.message;
    }
}

TEST_F(HostTest, VersionAndModeBelongToTheControlBeingDispatched) {
    auto version = fake::host<HostGetVersionFn>(SLOT_GET_VERSION);
    auto mode = fake::host<HostGetModeFn>(SLOT_GET_MODE);
    app->setHostVersion(HOST_VERSION_100);
    app->setMode(vexlink::Mode::Design);
    vexlink::Control& old = add("Old");
    EXPECT_EQ(fake::versionAtCreate, HOST_VERSION_100);
    EXPECT_EQ(fake::modeAtCreate, HOST_MODE_DESIGN);
    EXPECT_EQ(version(), HOST_VERSION_100);

    app->setHostVersion(HOST_VERSION_300);
    app->setMode(vexlink::Mode::Run);
    vexlink::Control& current = add("Current");
    EXPECT_EQ(fake::versionAtCreate, HOST_VERSION_300);
    EXPECT_EQ(fake::modeAtCreate, HOST_MODE_RUN);
    EXPECT_EQ(version(), HOST_VERSION_300);
    EXPECT_EQ(mode(), HOST_MODE_RUN);

    // The older control keeps the host it was created under.
    old.set("Data", V(std::string("a\0b", 3)));
    EXPECT_EQ(lastSet(fake::DATA), "hsz:a lParam=?");
    current.set("Data", V(std::string("a\0b", 3)));
    EXPECT_EQ(lastSet(fake::DATA), std::string("counted:a\0b lParam=?", 20));
    Value ignored;
    // Created at design time: write-only is not enforced, and the control answers.
    EXPECT_EQ(old.tryGet("Output", ignored), 70);
}

TEST_F(HostTest, TheProgramHandleNamesTheProgram) {
    char path[260] = {};
    GetModuleFileName(fake::host<HostGetProgramHandleFn>(SLOT_GET_PROGRAM_HANDLE)(), path,
                      sizeof path);
    EXPECT_THAT(path, ::testing::EndsWith("host_tests"));
}

TEST_F(HostTest, NamesMustBeUniqueIdentifiers) {
    add("Comm1");
    for (const char* name : {"", "comm1", "1st", "two words", "dot.ted"}) {
        try {
            add(name);
            ADD_FAILURE() << "accepted \"" << name << "\"";
        } catch (const vexlink::Error& error) {
            EXPECT_EQ(error.number(), 13) << name;
        }
    }
    EXPECT_EQ(form().controls().size(), 1u);
}

TEST(HostModule, AMissingModuleIsAClearError) {
    vexlink::ApplicationOptions options;
    options.modulePath = "/nonexistent/libnothing.so";
    try {
        vexlink::Application app(options);
        FAIL() << "loaded";
    } catch (const vexlink::Error& error) {
        EXPECT_EQ(error.number(), 48);
        EXPECT_THAT(error.what(), ::testing::HasSubstr("/nonexistent/libnothing.so"));
    }
    vexplat::resetForTests();
}

TEST(HostModule, AFileThatIsNoLibraryIsAClearError) {
    std::string path = ::testing::TempDir() + "/not_a_library.so";
    std::ofstream(path) << "plain text\n";
    vexlink::ApplicationOptions options;
    options.modulePath = path;
    try {
        vexlink::Application app(options);
        FAIL() << "loaded";
    } catch (const vexlink::Error& error) {
        EXPECT_EQ(error.number(), 48);
        EXPECT_THAT(error.what(), ::testing::HasSubstr(path));
    }
    vexplat::resetForTests();
}

TEST(HostModule, OnlyOneApplicationAtATime) {
    vexlink::testing::useModelForNextApplication(fake::model());
    {
        vexlink::Application first;
        EXPECT_THROW(vexlink::Application second, std::logic_error);
    }
    vexplat::resetForTests();
}

// Where an Application looks for the control module by default: beside the
// host library.
std::string moduleBesideTheHost() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&vexlink::errorMessage), &info) || !info.dli_fname)
        return "";
    std::string path = info.dli_fname;
    return path.substr(0, path.rfind('/') + 1) + VEXLINK_TEST_MODULE_FROM_LIBDIR;
}

// The real control module, once it is built.
TEST(HostModule, LoadsTheControlModuleAndCreatesAControl) {
    const char* configured = std::getenv("VEXLINK_MODULE");
    std::string path = configured && *configured ? configured : moduleBesideTheHost();
    ASSERT_TRUE(std::ifstream(path)) << path;
    {
        vexlink::ApplicationOptions options;
        options.virtualClock = true;
        vexlink::Application app(options);
        EXPECT_EQ(app.properties().size(), 83u);
        vexlink::Control& comm = app.form().add("Comm1");
        EXPECT_EQ(comm.getInt("CommPort"), 1);
        EXPECT_EQ(comm.getInt("InBufferSize"), 8192);
        EXPECT_EQ(comm.getInt("Interval"), 55);
        EXPECT_EQ(comm.getText("Settings"), "9600,n,8,1");
        comm.set("CommPort", V(3));
        EXPECT_EQ(comm.getInt("CommPort"), 3);
        EXPECT_EQ(comm.trySet("CommPort", V(0)), 380);
        EXPECT_EQ(comm.trySet("CommEvent", V(1)), 383);
        EXPECT_EQ(comm.send(WM_ERASEBKGND, 0, 0), 1);
        // The defaults of the left-out saved properties are applied on load.
        app.form().load(
            "Begin Vexlink Loaded\n    CommPort = 4\n    Settings = \"19200,e,7,1\"\nEnd\n");
        vexlink::Control& loaded = *app.form().find("Loaded");
        EXPECT_EQ(loaded.getInt("CommPort"), 4);
        EXPECT_EQ(loaded.getText("Settings"), "19200,e,7,1");
        EXPECT_EQ(loaded.getInt("InBufferSize"), 1024);
        EXPECT_EQ(loaded.getInt("Interval"), 0);
        EXPECT_EQ(comm.getInt("InBufferSize"), 8192);
    }
    vexplat::resetForTests();
}

// A file-size limit must not kill a program that captures: the write past it
// fails and the capture keeps what fitted. Exits 0 when it did.
[[noreturn]] void CaptureUnderAFileSizeLimit(const std::string& file) {
    vexlink::ApplicationOptions options;
    options.virtualClock = true;
    vexlink::Application app(options);
    vexlink::Control& term = app.form().add("Term");
    term.set("Emulation", V(1));
    term.set("CaptureMode", V(1));
    rlimit limited{};
    getrlimit(RLIMIT_FSIZE, &limited);
    limited.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &limited);
    term.set("CaptureFilename", V(file));
    term.set("Disp", V(std::string("0123456789abcdef")));
    term.set("CaptureFilename", V(std::string()));
    std::ifstream in(file, std::ios::binary);
    const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::remove(file.c_str());
    std::_Exit(kept == "01234567" ? 0 : 3);
}

TEST(HostModule, ACaptureUnderAFileSizeLimitKeepsTheProgramAlive) {
    const char* configured = std::getenv("VEXLINK_MODULE");
    std::string path = configured && *configured ? configured : moduleBesideTheHost();
    ASSERT_TRUE(std::ifstream(path)) << path;
    const std::string file = "/tmp/vexlink-fsize-" + std::to_string(getpid());
    EXPECT_EXIT(CaptureUnderAFileSizeLimit(file), ::testing::ExitedWithCode(0), "");
}

}  // namespace
