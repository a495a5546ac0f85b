// What the module tells the host: model, property list, events, resources.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "control_fixture.h"
#include "vexplat/kernel.h"
#include "vexplat/module.h"

namespace controltest {
namespace {

class ModelTest : public ::testing::Test {
protected:
    void TearDown() override { unloadModule(); }
};

const ControlModel& Model() {
    const ModelInfo* info = module().modelInfo(0);
    return *info->models[0];
}

const PropertyInfo* Entry(int index) {
    const std::intptr_t entry = Model().properties[index];
    return entry > 0 ? reinterpret_cast<const PropertyInfo*>(entry) : nullptr;
}

TEST_F(ModelTest, ModelInformationAndRecord) {
    ASSERT_NE(module().modelInfo, nullptr);
    const ModelInfo* info = module().modelInfo(0);
    EXPECT_EQ(info->hostVersion, 0x0300);
    ASSERT_NE(info->models[0], nullptr);
    EXPECT_EQ(info->models[1], nullptr);

    const ControlModel& model = *info->models[0];
    EXPECT_EQ(model.hostVersion, 0x0300);
    EXPECT_EQ(model.flags, 0x23u);
    EXPECT_EQ(model.procedure, module().procedure);
    EXPECT_EQ(model.classStyle, 0);
    EXPECT_EQ(model.windowStyle, 0u);
    EXPECT_EQ(model.instanceSize, 832);
    EXPECT_EQ(model.toolboxBitmap, 8000);
    EXPECT_STREQ(model.defaultName, "Comm");
    EXPECT_STREQ(model.className, "Vexlink");
    EXPECT_EQ(model.parentClassName, nullptr);
    EXPECT_EQ(model.defaultProperty, 0);
    EXPECT_EQ(model.defaultEvent, 0);
    EXPECT_EQ(model.valueProperty, 17);
    EXPECT_EQ(model.controlVersion, 0);
}

TEST_F(ModelTest, InitializationRegistersTheModelAndAnswersTheHost) {
    for (BOOL answer : {BOOL{1}, BOOL{0}}) {
        host().registerResult = answer;
        host().registeredModel = nullptr;
        EXPECT_EQ(module().initialize(0x0300, 1), answer);
        EXPECT_EQ(host().registeredModel, &Model());
        EXPECT_EQ(host().registeredModule, module().handle);
    }
    host().registerResult = 1;
}

// The property table as written for the host: access columns in words.
struct ExpectedProperty {
    int index = 0;
    const char* name = nullptr;  // null: a host standard property
    std::intptr_t standardCode = 0;
    const char* type = "";
    const char* get = "";
    const char* set = "";
    bool saved = false;
    bool listed = false;
    const char* runtime = "";
    const char* defaultValue = "none";  // "none", a number, or "text"
    BYTE offset = 0;
    std::vector<std::string> texts = {};
};

DWORD TypeCode(std::string_view type) {
    if (type == "boolean") return 4;
    if (type == "short") return 2;
    if (type == "long") return 3;
    if (type == "enum") return 6;
    if (type == "hsz") return 1;
    if (type == "counted") return 13;
    if (type == "xtwips") return 8;
    if (type == "ytwips") return 10;
    ADD_FAILURE() << "type " << type;
    return 0;
}

DWORD FlagsOf(const ExpectedProperty& p) {
    DWORD flags = TypeCode(p.type);
    flags |= std::string_view(p.get) == "record" ? 0x2000 : 0x4000;
    const std::string_view set = p.set;
    if (set == "record") flags |= 0x200;
    if (set == "control") flags |= 0x400;
    if (set == "record, then control") flags |= 0x600;
    if (p.saved) flags |= 0x10000;
    if (!p.listed) flags |= 0x800;
    if (std::string_view(p.runtime) == "read-only") flags |= 0x1000;
    if (std::string_view(p.runtime) == "write-only") flags |= 0x2000000;
    if (std::string_view(p.defaultValue) != "none") flags |= 0x400000;
    // The runtime's own flags, for what the host cannot tell from the rest.
    if (std::string_view(p.name) == "Output") flags |= PF_OLD_HOST_PLAIN_TEXT;
    if (std::string_view(p.name) == "Columns") flags |= PF_CHECKED_WITH_NEXT;
    return flags;
}

const std::vector<ExpectedProperty>& ExpectedProperties() {
    // clang-format off
    static const std::vector<ExpectedProperty> table = {
        // index name           std   type       get        set        saved  listed run time   default offset
        {0, nullptr, -1},
        {1, "Break", 0, "boolean", "record", "control", false, false, "read/write", "none", 0x000},
        {2, "CDHolding", 0, "boolean", "control", "control", false, false, "read/write", "none", 0x002},
        {3, "CDTimeout", 0, "long", "record", "control", true, true, "read/write", "0", 0x004},
        {4, "CommID", 0, "short", "record", "none", false, false, "read-only", "none", 0x008},
        {5, "CommEvent", 0, "short", "record", "none", false, false, "read-only", "none", 0x00a},
        {6, "CommPort", 0, "short", "record", "control", true, true, "read/write", "1", 0x00c},
        {7, "CTSHolding", 0, "boolean", "control", "control", false, false, "read/write", "none", 0x00e},
        {8, "CTSTimeout", 0, "long", "record", "control", true, true, "read/write", "0", 0x010},
        {9, "DSRHolding", 0, "boolean", "control", "control", false, false, "read/write", "none", 0x014},
        {10, "DSRTimeout", 0, "long", "record", "control", true, true, "read/write", "0", 0x016},
        {11, "DTREnable", 0, "boolean", "record", "control", true, true, "read/write", "1", 0x01a},
        {12, "CommEvent", 0, "short", "record", "none", false, false, "read-only", "none", 0x00a},
        {13, "Handshaking", 0, "enum", "record", "control", true, true, "read/write", "0", 0x01c,
         {"0 - None", "1 - XON/XOFF", "2 - RTS", "3 - RTS and XON/XOFF"}},
        {14, "InBufferSize", 0, "short", "record", "control", true, true, "read/write", "1024", 0x01e},
        {15, "InBufferCount", 0, "short", "control", "control", false, false, "read/write", "none", 0x020},
        {16, nullptr, -2},
        {17, "Input", 0, "counted", "control", "control", false, false, "read-only", "none", 0},
        {18, "InputLen", 0, "short", "record", "control", true, true, "read/write", "0", 0x024},
        {19, "Interval", 0, "long", "record", "control", true, true, "read/write", "0", 0x026},
        {20, "InTimeOut", 0, "long", "record", "control", true, true, "read/write", "0", 0x02a},
        {21, "LineInput", 0, "hsz", "control", "control", false, false, "read-only", "none", 0},
        {22, nullptr, -3},
        {23, "NullDiscard", 0, "boolean", "record", "control", true, true, "read/write", "0", 0x02e},
        {24, "OutBufferSize", 0, "short", "record", "control", true, true, "read/write", "512", 0x030},
        {25, "OutBufferCount", 0, "short", "control", "control", false, false, "read/write", "none", 0x032},
        {26, "Output", 0, "counted", "control", "control", false, false, "write-only", "none", 0},
        {27, "ParityReplace", 0, "hsz", "control", "control", true, true, "read/write", "text", 0},
        {28, "PortOpen", 0, "boolean", "record", "control", false, false, "read/write", "none", 0x036},
        {29, "RThreshold", 0, "short", "record", "control", true, true, "read/write", "0", 0x038},
        {30, "RTSEnable", 0, "boolean", "record", "control", true, true, "read/write", "0", 0x03a},
        {31, "Settings", 0, "hsz", "control", "control", true, true, "read/write", "text", 0},
        {32, "SThreshold", 0, "short", "record", "control", true, true, "read/write", "0", 0x03c},
        {33, nullptr, -26},
        {34, nullptr, -6},
        {35, nullptr, -7},
        {36, "(About)", 0, "hsz", "control", "control", false, true, "read/write", "none", 0},
        {37, "Columns", 0, "short", "record", "control", true, true, "read/write", "none", 0x061},
        {38, "Rows", 0, "short", "record", "control", true, true, "read/write", "none", 0x063},
        {39, nullptr, -14},
        {40, nullptr, -19},
        {41, "CursorRow", 0, "short", "control", "control", false, false, "read/write", "none", 0x06b},
        {42, "CursorColumn", 0, "short", "control", "control", false, false, "read/write", "none", 0x069},
        {43, "ForeColor", 0, "short", "control", "control", true, true, "read/write", "none", 0},
        {44, "BackColor", 0, "short", "control", "control", true, true, "read/write", "none", 0},
        {45, "Disp", 0, "counted", "control", "control", false, false, "write-only", "none", 0},
        {46, "Text", 0, "counted", "control", "control", false, false, "read/write", "none", 0},
        {47, "Width", 0, "xtwips", "record", "control", true, true, "read/write", "none", 0x09d},
        {48, "Height", 0, "ytwips", "record", "control", true, true, "read/write", "none", 0x0a1},
        {49, "Emulation", 0, "enum", "record", "control", true, true, "read/write", "0", 0x093,
         {"0 - None (invisible)", "1 - TTY", "2 - Ansi", "3 - VT52", "4 - VT100"}},
        {50, "AutoProcess", 0, "enum", "record", "control", true, true, "read/write", "0", 0x097,
         {"0 - None", "1 - Serial Input", "2 - Keyboard Input", "3 - Both"}},
        {51, "Echo", 0, "boolean", "record", "record", true, true, "read/write", "none", 0x099},
        {52, "AutoSize", 0, "boolean", "record", "control", true, true, "read/write", "none", 0x09b},
        {53, "AutoScroll", 0, "enum", "record", "control", true, true, "read/write", "0", 0x095,
         {"0 - None", "1 - Vertical", "2 - Horizontal", "3 - Both", "4 - Vertical and on keypress"}},
        {54, nullptr, -15},
        {55, nullptr, -18},
        {56, "CaptureFilename", 0, "hsz", "record", "record, then control", false, false, "read/write", "none", 0x0a7},
        {57, "CaptureMode", 0, "enum", "record", "record", true, true, "read/write", "0", 0x0ab,
         {"0 - Standard", "1 - Binary", "2 - Visible"}},
        {58, "ScrollRows", 0, "short", "record", "control", true, true, "read/write", "none", 0x0b7},
        {59, "ScrollText", 0, "counted", "control", "control", false, false, "read/write", "none", 0},
        {60, nullptr, -16},
        {61, "ColorFilter", 0, "enum", "record", "control", true, true, "read/write", "0", 0x0b9,
         {"0 - Full color", "1 - Grayscale", "2 - Black & white"}},
        {62, "Download", 0, "hsz", "control", "control", false, false, "write-only", "none", 0},
        {63, "Upload", 0, "hsz", "control", "control", false, false, "write-only", "none", 0},
        {64, "XferStatus", 0, "short", "record", "control", false, false, "read/write", "none", 0x0df},
        {65, "XferSourceFilename", 0, "hsz", "control", "control", false, false, "read/write", "none", 0},
        {66, "XferTransferred", 0, "long", "record", "control", false, false, "read/write", "none", 0x0c1},
        {67, "XferFileSize", 0, "long", "record", "control", false, false, "read/write", "none", 0x0bd},
        {68, "XferProtocol", 0, "enum", "record", "control", true, true, "read/write", "0", 0x0cf,
         {"0 - XModem Checksum", "1 - XModem CRC", "2 - XModem 1K", "3 - YModem Batch",
          "4 - YModem G", "5 - ZModem", "6 - Kermit", "7 - Compuserve B+"}},
        {69, "XferStatusDialog", 0, "enum", "record", "control", true, true, "read/write", "0", 0x0d1,
         {"0 - No dialog", "1 - Modeless dialog box", "2 - Modal dialog box"}},
        {70, "SelLength", 0, "long", "control", "control", false, false, "read/write", "none", 0},
        {71, "SelStart", 0, "long", "control", "control", false, false, "read/write", "none", 0},
        {72, "SelText", 0, "counted", "control", "control", false, false, "read/write", "none", 0},
        {73, "XferMessage", 0, "hsz", "record", "none", false, false, "read-only", "none", 0x0e5},
        {74, "Backspace", 0, "enum", "record", "record", true, true, "read/write", "0", 0x0e9,
         {"0 - Destructive", "1 - Non-Destructive"}},
        {75, "XferDestFilename", 0, "hsz", "control", "control", false, false, "read/write", "none", 0},
        {76, "Notification", 0, "enum", "record", "record, then control", true, true, "read/write", "none", 0x05f,
         {"0 - Manual", "1 - Driver"}},
        {77, "XferCarrierAbort", 0, "boolean", "record", "record, then control", true, true, "read/write", "1", 0x03e},
        {78, nullptr, -25},
        {79, "FastScroll", 0, "boolean", "record", "record, then control", true, true, "read/write", "none", 0x044},
        {80, "SmoothScroll", 0, "boolean", "record", "record, then control", true, true, "read/write", "none", 0x046},
        {81, "CursorType", 0, "enum", "record", "control", true, true, "read/write", "0", 0x040,
         {"0 - Block", "1 - Left Bar"}},
        {82, "KeyTranslation", 0, "enum", "record", "record, then control", true, true, "read/write", "none", 0x089,
         {"0 - None", "1 - Manual", "2 - VT100"}},
    };
    // clang-format on
    return table;
}

TEST_F(ModelTest, PropertyListHas83EntriesAndEnds) {
    const std::vector<ExpectedProperty>& expected = ExpectedProperties();
    ASSERT_EQ(expected.size(), 83u);
    EXPECT_EQ(Model().properties[83], 0);
}

TEST_F(ModelTest, EveryPropertyEntryIsAsTheHostExpects) {
    ASSERT_TRUE(module().initialize(0, 0));
    for (const ExpectedProperty& p : ExpectedProperties()) {
        SCOPED_TRACE("index " + std::to_string(p.index));
        ASSERT_EQ(&p - ExpectedProperties().data(), p.index);
        if (p.name == nullptr) {
            EXPECT_EQ(Model().properties[p.index], p.standardCode);
            continue;
        }
        const PropertyInfo* entry = Entry(p.index);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, p.name);
        EXPECT_EQ(entry->flags, FlagsOf(p)) << std::hex << entry->flags;
        EXPECT_EQ(entry->offset, p.offset);
        EXPECT_EQ(entry->extra, 0);
        const std::string_view initial = p.defaultValue;
        if (initial == "text") {
            EXPECT_NE(entry->defaultValue, 0);
        } else if (initial != "none") {
            EXPECT_EQ(entry->defaultValue, std::stol(p.defaultValue));
        }
        if (p.texts.empty()) {
            EXPECT_EQ(entry->enumTexts, nullptr);
            EXPECT_EQ(entry->enumMax, 0);
            continue;
        }
        ASSERT_NE(entry->enumTexts, nullptr);
        ASSERT_EQ(entry->enumMax + 1u, p.texts.size());
        for (std::size_t value = 0; value < p.texts.size(); ++value) {
            EXPECT_EQ(entry->enumTexts[value], p.texts[value]);
            EXPECT_EQ(std::string(entry->enumTexts[value]).rfind(std::to_string(value) + " - ", 0),
                      0u)
                << entry->enumTexts[value];
        }
    }
}

TEST_F(ModelTest, IndexTwelveIsTheEntryOfIndexFive) {
    EXPECT_EQ(Model().properties[12], Model().properties[5]);
}

TEST_F(ModelTest, TextDefaultsAreFilledByInitialization) {
    ASSERT_TRUE(module().initialize(0, 0));
    EXPECT_STREQ(reinterpret_cast<const char*>(Entry(27)->defaultValue), "");
    EXPECT_STREQ(reinterpret_cast<const char*>(Entry(31)->defaultValue), "9600,n,8,1");
}

TEST_F(ModelTest, EventListIsOnCommThenTheHostEvents) {
    const EventListEntry* events = Model().events;
    ASSERT_GT(events[0], 0);
    const auto* onComm = reinterpret_cast<const EventInfo*>(events[0]);
    EXPECT_STREQ(onComm->name, "OnComm");
    EXPECT_EQ(onComm->paramCount, 0);
    EXPECT_EQ(onComm->paramWords, 0);
    EXPECT_EQ(onComm->paramTypes, nullptr);
    EXPECT_STREQ(onComm->profile, "");
    EXPECT_EQ(onComm->flags, 1u);
    for (int index = 1; index <= 12; ++index) EXPECT_EQ(events[index], -index);
    EXPECT_EQ(events[13], 0);
}

TEST_F(ModelTest, ModuleCarriesItsIconAndToolboxPictures) {
    struct Picture {
        WORD type;
        WORD id;
        WORD size;
    };
    for (const Picture& picture :
         {Picture{RESOURCE_ICON, 1, 32}, Picture{RESOURCE_BITMAP, 8000, 24},
          Picture{RESOURCE_BITMAP, 8001, 24}, Picture{RESOURCE_BITMAP, 8003, 24},
          Picture{RESOURCE_BITMAP, 8004, 24}, Picture{RESOURCE_BITMAP, 8006, 24},
          Picture{RESOURCE_BITMAP, 8007, 24}}) {
        SCOPED_TRACE(picture.id);
        const ResourceEntry* entry =
            vexplat::findResource(module().handle, picture.type, MAKEINTRESOURCE(picture.id));
        ASSERT_NE(entry, nullptr);
        const auto* image = static_cast<const ImageResource*>(entry->data);
        EXPECT_EQ(image->width, picture.size);
        EXPECT_EQ(image->height, picture.size);
    }
    EXPECT_NE(LoadIcon(module().handle, MAKEINTRESOURCE(1)), 0);
}

}  // namespace
}  // namespace controltest
