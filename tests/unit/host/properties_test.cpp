// Property routing by entry flags, the value forms per type and host
// version, the host's error numbers, and host strings.
#include <cstring>

#include "host_fixture.h"
#include "vexplat/fonts.h"
#include "vexplat/user.h"

using vexlink::Value;
using namespace std::string_literals;

namespace {

struct SetRoute {
    const char* property;
    Value value;
    int index;
    const char* messageDetail;  // null: no 0x1005 expected
    Value readBack;
};

TEST_F(HostTest, SetsAreRoutedByTheEntryFlags) {
    const SetRoute routes[] = {
        // 16-bit values reach the control as the low word, zero-extended.
        {"Short", V(7), fake::SHORT, "lParam=7", V(7)},
        {"Short", V(-1), fake::SHORT, "lParam=65535", V(-1)},
        // Host writes only: the control never hears of it.
        {"Long", V(123456), fake::LONG, nullptr, V(123456)},
        {"Mode", V(2), fake::MODE, nullptr, V(2)},
        // Record first, then 0x1005; booleans are stored as -1.
        {"Flag", V(5), fake::FLAG, "record=-1 lParam=65535", V(-1)},
        {"Flag", V(0x10000), fake::FLAG, "record=-1 lParam=65535", V(-1)},
        {"Flag", V(0), fake::FLAG, "record=0 lParam=0", V(0)},
        {"Caption", V("hi"s), fake::CAPTION, "hi|record=hi lParam=?", V("hi"s)},
        // Passed on by the control: the host already wrote it and answers 0.
        {"Keys", V(2), fake::KEYS, "lParam=2", V(2)},
        {"Width", V(100000), fake::WIDTH, "lParam=100000", V(100000)},
        {"Label", V("L"s), fake::LABEL, "lParam=?", V("L"s)},
        {"Color", V(9), fake::COLOR, "lParam=9", V(9)},
    };
    vexlink::Control& control = add();
    for (const SetRoute& route : routes) {
        SCOPED_TRACE(route.property);
        fake::log.clear();
        EXPECT_EQ(control.trySet(route.property, route.value), 0);
        EXPECT_EQ(lastSet(route.index), route.messageDetail ? route.messageDetail : "(none)");
        EXPECT_EQ(control.get(route.property), route.readBack);
    }
    // Host-written fields sit at the entry's offset, at the entry's width.
    auto* record = static_cast<const std::byte*>(
        fake::host<HostGetInstanceFn>(SLOT_GET_INSTANCE)(control.handle()));
    std::int32_t longValue;
    std::memcpy(&longValue, record + fake::OFF_LONG, 4);
    EXPECT_EQ(longValue, 123456);
    EXPECT_EQ(static_cast<int>(record[fake::OFF_MODE]), 2);
}

TEST_F(HostTest, NamesAreMatchedWithoutRegardToCase) {
    vexlink::Control& control = add();
    control.set("sHoRt", V(12));
    EXPECT_EQ(control.getInt("SHORT"), 12);
    EXPECT_EQ(control.getInt("hwnd"), control.window());
}

TEST_F(HostTest, CountedStringsTakeTheFormOfTheHostVersion) {
    struct Case {
        WORD version;
        const char* property;
        std::string value;
        std::string detail;
    };
    const Case cases[] = {
        {HOST_VERSION_300, "Data", "a\0b"s, "counted:a\0b lParam=?"s},
        {HOST_VERSION_300, "Output", "x\0y"s, "counted:x\0y lParam=?"s},
        {HOST_VERSION_300, "Disp", "d"s, "counted:d lParam=?"s},
        // A 1.00 host passes zero-ended texts: Output a pointer, the rest host strings.
        {HOST_VERSION_100, "Data", "a\0b"s, "hsz:a lParam=?"s},
        {HOST_VERSION_100, "Output", "xy"s, "text:xy lParam=?"s},
        {HOST_VERSION_100, "Disp", "d"s, "hsz:d lParam=?"s},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " on " + std::to_string(c.version));
        app->setHostVersion(c.version);
        vexlink::Control& control = add(("C" + std::to_string(n++)).c_str());
        std::size_t strings = runtime().liveStrings();
        ASSERT_EQ(control.trySet(c.property, V(c.value)), 0);
        EXPECT_EQ(control.trySet(c.property, V(c.value)), 0);
        const int index = std::string(c.property) == "Data"     ? fake::DATA
                          : std::string(c.property) == "Output" ? fake::OUTPUT
                                                                : fake::DISP;
        EXPECT_EQ(lastSet(index), c.detail);
        // Temporaries are gone once the set returns.
        EXPECT_EQ(runtime().liveCountedStrings(), 0u);
        EXPECT_EQ(runtime().liveStrings(), strings);
    }
}

TEST_F(HostTest, GetResultsAreDecodedAndFreed) {
    vexlink::Control& modern = add("Modern");
    modern.set("Data", V("a\0b\0"s));
    EXPECT_EQ(modern.getText("Data"), "a\0b\0"s);
    modern.set("Label", V("text"s));
    EXPECT_EQ(modern.getText("Label"), "text");

    app->setHostVersion(HOST_VERSION_100);
    vexlink::Control& old = add("Old");
    old.set("Data", V("a\0b"s));
    EXPECT_EQ(old.getText("Data"), "a");

    modern.set("Color", V(-3 & 0xF));
    EXPECT_EQ(modern.getInt("Color"), 13);
    EXPECT_EQ(runtime().liveCountedStrings(), 0u);
    EXPECT_EQ(runtime().liveStrings(), 0u);  // neither control has a Caption yet
}

struct ErrorCase {
    vexlink::Mode mode;
    bool isSet;
    const char* property;
    Value value;
    int error;
};

TEST_F(HostTest, PropertyErrorsCarryTheHostNumbers) {
    using vexlink::Mode;
    const ErrorCase cases[] = {
        {Mode::Run, true, "Nope", V(1), 438},
        {Mode::Run, false, "Nope", V(0), 438},
        {Mode::Run, true, "Count", V(1), 383},     // read-only at run time
        {Mode::Design, true, "Count", V(1), 383},  // and never settable
        {Mode::Run, false, "Count", V(0), 0},
        {Mode::Run, false, "Output", V(0), 394},    // write-only at run time
        {Mode::Design, false, "Output", V(0), 70},  // at design time the control answers
        {Mode::Design, false, "Disp", V(0), 394},   // passed on: the host cannot read it
        {Mode::Run, true, "Short", V("x"s), 13},
        {Mode::Run, true, "Caption", V(5), 13},
        {Mode::Run, true, "Tag", V(5), 13},
        {Mode::Run, true, "Short", V(40000), 6},
        {Mode::Run, true, "Short", V(-32769), 6},
        {Mode::Run, true, "Short", V(32767), 0},
        {Mode::Run, true, "Short", V(-32768), 0},
        {Mode::Run, true, "Mode", V(70000), 6},
        {Mode::Run, true, "Flag", V(100000), 0},  // booleans take any integer
        {Mode::Run, true, "Long", V(-2147483647 - 1), 0},
        {Mode::Run, true, "Short", V(999), 380},  // the control's own refusal
        {Mode::Run, true, "Name", V("Other"s), 383},
        {Mode::Design, true, "Name", V("Other"s), 0},
        {Mode::Design, true, "Name", V("bad name"s), 380},
        {Mode::Run, true, "hWnd", V(1), 383},
        {Mode::Run, true, "Index", V(1), 383},
        {Mode::Run, true, "FontSize", V(0), 380},
        {Mode::Run, true, "Left", V(15 * 40000), 6},
    };
    int n = 0;
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(std::string(c.isSet ? "set " : "get ") + c.property + " #" +
                     std::to_string(n));
        app->setMode(c.mode);
        vexlink::Control& control = add(("C" + std::to_string(n++)).c_str());
        Value out;
        int error = c.isSet ? control.trySet(c.property, c.value) : control.tryGet(c.property, out);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(HostTest, ErrorsAreThrownWithTheirMessages) {
    vexlink::Control& control = add();
    try {
        control.set("Count", V(1));
        FAIL() << "no error";
    } catch (const vexlink::Error& error) {
        EXPECT_EQ(error.number(), 383);
        EXPECT_STREQ(error.what(), "error 383: Property is read-only");
    }
    EXPECT_THROW(control.getText("Short"), vexlink::Error);
    EXPECT_EQ(vexlink::errorMessage(438), "Object doesn't support this property or method");
    EXPECT_EQ(vexlink::errorMessage(12345), "Application-defined or object-defined error");
}

TEST_F(HostTest, RefusedSetsLeaveTheValue) {
    vexlink::Control& control = add();
    control.set("Short", V(3));
    EXPECT_EQ(control.trySet("Short", V(40000)), 6);
    EXPECT_EQ(lastSet(fake::SHORT), "lParam=3");  // the host refused it before the control
    EXPECT_EQ(control.trySet("Short", V(999)), 380);
    EXPECT_EQ(control.getInt("Short"), 3);
}

TEST_F(HostTest, PassedOnMessagesAreAnsweredFromTheRecord) {
    vexlink::Control& control = add();
    control.set("Long", V(-7));
    alignas(8) std::byte slot[8] = {};
    auto* defaultProc = fake::host<HostDefaultProcFn>(SLOT_DEFAULT_PROC);
    HCTL handle = control.handle();
    HWND window = control.window();
    LPARAM at = reinterpret_cast<LPARAM>(slot);
    EXPECT_EQ(defaultProc(handle, window, HM_GETPROPERTY, fake::LONG, at), 0);
    std::int32_t value;
    std::memcpy(&value, slot, 4);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(defaultProc(handle, window, HM_GETPROPERTY, fake::DISP, at), 394);
    EXPECT_EQ(defaultProc(handle, window, HM_GETPROPERTY, fake::PROPERTY_COUNT, at), 438);
    EXPECT_EQ(defaultProc(handle, window, HM_GETPROPERTY, fake::LONG, 0), 380);
    EXPECT_EQ(defaultProc(handle, window, HM_SETPROPERTY, fake::KEYS, 1), 0);
    EXPECT_EQ(defaultProc(handle, window, HM_SETPROPERTY, fake::DATA, 1), 383);
    EXPECT_EQ(defaultProc(handle, window, HM_SETPROPERTY, 200, 1), 438);
    for (UINT message : {HM_PROPERTYPOPUP, HM_1011, HM_CONTEXTHELP})
        EXPECT_EQ(defaultProc(handle, window, message, 3, 0), 0);
}

// --- host strings -------------------------------------------------------------

TEST_F(HostTest, HostStringsAreCopiedAndStaleHandlesAreHarmless) {
    auto create = fake::host<HostCreateStringFn>(SLOT_CREATE_STRING);
    auto deref = fake::host<HostDerefStringFn>(SLOT_DEREF_STRING);
    auto destroy = fake::host<HostDestroyStringFn>(SLOT_DESTROY_STRING);
    char text[] = "abc";
    HSZ first = create(1, text);
    text[0] = 'X';
    EXPECT_STREQ(deref(first), "abc");
    destroy(first);
    EXPECT_STREQ(deref(first), "");
    destroy(first);
    HSZ second = create(1, "def");
    EXPECT_NE(second, first);
    EXPECT_STREQ(deref(first), "");
    EXPECT_STREQ(deref(second), "def");
    EXPECT_STREQ(deref(0), "");
    destroy(0);
}

TEST_F(HostTest, CountedStringsKeepEveryByte) {
    auto create = fake::host<HostCreateTempCountedStringFn>(SLOT_CREATE_TEMP_COUNTED_STRING);
    auto deref = fake::host<HostDerefCountedStringFn>(SLOT_DEREF_COUNTED_STRING);
    auto length = fake::host<HostGetCountedStringLengthFn>(SLOT_GET_COUNTED_STRING_LENGTH);
    auto destroy = fake::host<HostDestroyCountedStringFn>(SLOT_DESTROY_COUNTED_STRING);
    std::string bytes(70000, 'x');
    bytes[0] = '\0';
    bytes[69999] = '\0';
    HLSTR string = create(bytes.data(), static_cast<DWORD>(bytes.size()));
    EXPECT_EQ(length(string), 70000u);
    EXPECT_EQ(std::string(deref(string), length(string)), bytes);
    // A host string handle is not a counted string.
    HSZ hsz = fake::host<HostCreateStringFn>(SLOT_CREATE_STRING)(1, "abc");
    EXPECT_EQ(length(hsz), 0u);
    destroy(string);
    EXPECT_EQ(length(string), 0u);
    EXPECT_STREQ(deref(string), "");
    destroy(string);
    HLSTR empty = create(nullptr, 0);
    EXPECT_NE(empty, 0u);
    EXPECT_EQ(length(empty), 0u);
    EXPECT_NE(empty, string);
}

TEST_F(HostTest, ReplacingAHostWrittenTextFreesTheOldString) {
    vexlink::Control& control = add();
    control.set("Caption", V("one"s));
    std::size_t live = runtime().liveStrings();
    control.set("Caption", V("two"s));
    control.set("Caption", V("three"s));
    EXPECT_EQ(runtime().liveStrings(), live);
    EXPECT_EQ(control.getText("Caption"), "three");
    form().remove("Comm1");
    EXPECT_EQ(runtime().liveStrings(), 0u);
}

// --- standard properties -------------------------------------------------------

TEST_F(HostTest, StandardPropertiesHaveTheirDefaults) {
    vexlink::Control& control = add();
    EXPECT_EQ(control.getText("Name"), "Comm1");
    EXPECT_EQ(control.getInt("Index"), 0);
    EXPECT_EQ(control.getInt("hWnd"), control.window());
    EXPECT_EQ(control.getText("Tag"), "");
    EXPECT_EQ(control.getInt("Left"), 0);
    EXPECT_EQ(control.getText("FontName"), vexplat::stockFontFace());
    EXPECT_EQ(control.getInt("FontSize"), vexplat::stockFontPointSize());
    EXPECT_EQ(control.getInt("FontBold"), 0);
    EXPECT_EQ(control.getInt("TabStop"), -1);
    control.set("TabStop", V(3));
    EXPECT_EQ(control.getInt("TabStop"), -1);
    control.set("TabStop", V(0));
    EXPECT_EQ(control.getInt("TabStop"), 0);
}

TEST_F(HostTest, LeftAndTopMoveTheWindowInTwips) {
    vexlink::Control& control = add();
    control.set("Left", V(150));
    control.set("Top", V(37));
    EXPECT_EQ(control.getInt("Left"), 150);
    EXPECT_EQ(control.getInt("Top"), 37);
    RECT formRect, controlRect;
    GetWindowRect(form().window(), &formRect);
    GetWindowRect(control.window(), &controlRect);
    EXPECT_EQ(controlRect.left - formRect.left, 10);
    EXPECT_EQ(controlRect.top - formRect.top, 2);  // 37 twips round to 2 pixels
}

TEST_F(HostTest, FontPropertiesHandTheControlANewFont) {
    vexlink::Control& control = add();
    EXPECT_TRUE(lifecycle(control.handle()).back().first == HM_LOADED);
    control.set("FontBold", V(-1));
    auto messages = lifecycle(control.handle());
    ASSERT_EQ(messages.back().first, WM_SETFONT);
    HFONT font = 0;
    for (const fake::Logged& entry : fake::log)
        if (entry.message == WM_SETFONT) font = entry.wParam;
    EXPECT_NE(font, 0);
    EXPECT_EQ(control.getInt("FontBold"), -1);
}

TEST_F(HostTest, TwipsConversions) {
    auto toTwips = fake::host<HostPixelsToTwipsFn>(SLOT_X_PIXELS_TO_TWIPS);
    auto toPixels = fake::host<HostTwipsToPixelsFn>(SLOT_Y_TWIPS_TO_PIXELS);
    EXPECT_EQ(toTwips(0), 0);
    EXPECT_EQ(toTwips(56), 840);
    EXPECT_EQ(toTwips(-2), -30);
    const std::pair<LONG, int> pixels[] = {
        {0, 0},
        {7, 0},
        {8, 1},
        {15, 1},
        {22, 1},
        {23, 2},
        {840, 56},
        {-7, 0},
        {-8, -1},
        {-23, -2},
        {15 * 40000, 32767},
        {-15 * 40000, -32768},
    };
    for (auto [twips, expected] : pixels) EXPECT_EQ(toPixels(twips), expected) << twips;
}

TEST_F(HostTest, PropertyDescriptionsFollowTheList) {
    auto properties = app->properties();
    ASSERT_EQ(properties.size(), static_cast<std::size_t>(fake::PROPERTY_COUNT));
    EXPECT_EQ(properties[0].name, "Name");
    EXPECT_EQ(properties[0].type, vexlink::PropertyType::Standard);
    EXPECT_EQ(properties[fake::SHORT].name, "Short");
    EXPECT_EQ(properties[fake::SHORT].type, vexlink::PropertyType::Integer16);
    EXPECT_TRUE(properties[fake::SHORT].saved);
    EXPECT_EQ(properties[fake::DATA].type, vexlink::PropertyType::CountedText);
    EXPECT_FALSE(properties[fake::DATA].saved);
    EXPECT_THAT(properties[fake::MODE].enumTexts,
                ::testing::ElementsAre("0 - Off", "1 - On", "2 - Both"));
    EXPECT_EQ(properties[fake::WIDTH].type, vexlink::PropertyType::XTwips);
}

}  // namespace
