// Forms as text: what is saved, the load order and its mends, and files the
// loader refuses without changing the form.
#include "host_fixture.h"

using vexlink::Value;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

namespace {

TEST_F(HostTest, SaveLeavesDefaultsOut) {
    add();
    // Short 8 and Label "created" are creation values, not defaults; Flag -1
    // means the same as its default 1.
    EXPECT_EQ(form().save(),
              "Begin FakeControl Comm1\n"
              "    Short = 8\n"
              "    Caption = \"\"\n"
              "    Label = \"created\"\n"
              "    Mode = 0\n"
              "    Columns = 80\n"
              "    Rows = 25\n"
              "    Width = 0\n"
              "    Color = 0\n"
              "    Keys = 0\n"
              "End\n");
    vexlink::Control& control = *form().find("Comm1");
    control.set("Short", V(5));
    control.set("Caption", V("abc"s));
    control.set("Label", V("dflt"s));
    control.set("Long", V(9));
    control.set("Tag", V("t"s));
    control.set("Left", V(150));
    control.set("TabStop", V(0));
    std::string saved = form().save();
    EXPECT_THAT(saved, Not(HasSubstr("Short")));
    EXPECT_THAT(saved, Not(HasSubstr("Caption")));
    EXPECT_THAT(saved, Not(HasSubstr("Label")));
    EXPECT_THAT(saved, HasSubstr("    Long = 9\n"));
    EXPECT_THAT(saved, HasSubstr("    Tag = \"t\"\n"));
    EXPECT_THAT(saved, HasSubstr("    Left = 150\n"));
    EXPECT_THAT(saved, HasSubstr("    TabStop = 0\n"));
    EXPECT_THAT(saved, Not(HasSubstr("FontName")));
}

TEST_F(HostTest, ALoadedFormReadsBackWhatWasSaved) {
    vexlink::Control& first = add("First");
    const std::pair<const char*, Value> values[] = {
        {"Short", V(-3)},    {"Long", V(-5)},
        {"Flag", V(0)},      {"Caption", V("q\"b\\s\x01\r\n\t\x1b\xff end"s)},
        {"Label", V(""s)},   {"Mode", V(2)},
        {"Columns", V(40)},  {"Rows", V(30)},
        {"Width", V(1500)},  {"Color", V(9)},
        {"Keys", V(1)},      {"Tag", V("tag\0x"s)},
        {"Left", V(300)},    {"Top", V(45)},
        {"FontBold", V(-1)},
    };
    for (const auto& [name, value] : values) first.set(name, value);
    add("Second").set("Short", V(11));
    std::string saved = form().save();

    form().remove("First");
    form().remove("Second");
    form().load(saved);
    vexlink::Control* loaded = form().find("First");
    ASSERT_NE(loaded, nullptr);
    for (const auto& [name, value] : values) EXPECT_EQ(loaded->get(name), value) << name;
    EXPECT_EQ(form().find("Second")->getInt("Short"), 11);
    EXPECT_EQ(form().save(), saved);
    // Creation order is kept.
    ASSERT_EQ(form().controls().size(), 2u);
    EXPECT_EQ(form().controls()[0]->name(), "First");
}

TEST_F(HostTest, LoadingAppliesValuesInIndexOrderThenFontThenLoaded) {
    form().load(
        "Begin FakeControl A\n"
        "    Color = 4\n"
        "    FontBold = -1\n"
        "    Short = 3\n"
        "End\n");
    vexlink::Control& control = *form().find("A");
    // Flag, Caption and Label are defaults the file leaves out.
    EXPECT_THAT(lifecycle(control.handle()),
                ElementsAre(Pair(WM_CREATE, 0), Pair(HM_SETPROPERTY, fake::SHORT),
                            Pair(HM_SETPROPERTY, fake::FLAG), Pair(HM_SETPROPERTY, fake::CAPTION),
                            Pair(HM_SETPROPERTY, fake::LABEL), Pair(HM_SETPROPERTY, fake::COLOR),
                            Pair(WM_SETFONT, 0), Pair(HM_LOADED, 0)));
}

TEST_F(HostTest, LoadingWithoutFontPropertiesSendsNoFont) {
    form().load("Begin FakeControl A\nEnd\n");
    for (auto [message, wParam] : lifecycle(form().find("A")->handle()))
        EXPECT_NE(message, WM_SETFONT);
}

TEST_F(HostTest, LoadingGivesMissingSavedPropertiesTheirDefaults) {
    vexlink::Control& drawn = add("Drawn");
    form().load("Begin FakeControl Loaded\n    Long = 4\nEnd\n");
    vexlink::Control& loaded = *form().find("Loaded");
    // A new control keeps its creation values; a loaded one gets the defaults.
    EXPECT_EQ(drawn.getInt("Short"), 8);
    EXPECT_EQ(loaded.getInt("Short"), 5);
    EXPECT_EQ(drawn.getText("Label"), "created");
    EXPECT_EQ(loaded.getText("Label"), "dflt");
    EXPECT_EQ(loaded.getText("Caption"), "abc");
    EXPECT_EQ(loaded.getInt("Flag"), -1);
    EXPECT_EQ(loaded.getInt("Long"), 4);
    // A defaulted value saves as nothing, so the form is stable.
    EXPECT_THAT(form().save(), HasSubstr("Begin FakeControl Loaded\n    Long = 4\n    Mode = 0\n"));
}

TEST_F(HostTest, RowsGoFirstWhenColumnsAloneWouldBeRefused) {
    vexlink::Control& control = add();
    // Program sets are checked against the current other value.
    EXPECT_EQ(control.trySet("Columns", V(100)), 380);
    form().load("Begin FakeControl Wide\n    Columns = 100\n    Rows = 10\nEnd\n");
    vexlink::Control& wide = *form().find("Wide");
    EXPECT_EQ(wide.getInt("Columns"), 100);
    EXPECT_EQ(wide.getInt("Rows"), 10);
    // A pair that is invalid together is still refused.
    EXPECT_THROW(form().load("Begin FakeControl Huge\n    Columns = 100\n    Rows = 30\nEnd\n"),
                 vexlink::Error);
    EXPECT_EQ(form().find("Huge"), nullptr);
}

struct Malformed {
    const char* text;
    int line;
};

TEST_F(HostTest, AMalformedFormChangesNothing) {
    const Malformed cases[] = {
        {"Begin Nope A\nEnd\n", 1},
        {"Begin FakeControl\nEnd\n", 1},
        {"Begin FakeControl 1st\nEnd\n", 1},
        {"Begin FakeControl Comm1\nEnd\n", 1},  // the form has one already
        {"Begin FakeControl A\nEnd\nBegin FakeControl a\nEnd\n", 3},
        {"Begin FakeControl A\nShort 5\nEnd\n", 2},
        {"Begin FakeControl A\nShort = five\nEnd\n", 2},
        {"Begin FakeControl A\nShort =\nEnd\n", 2},
        {"Begin FakeControl A\nShort = 40000\nEnd\n", 2},
        {"Begin FakeControl A\nLong = 99999999999\nEnd\n", 2},
        {"Begin FakeControl A\nCaption = 5\nEnd\n", 2},
        {"Begin FakeControl A\nShort = \"5\"\nEnd\n", 2},
        {"Begin FakeControl A\nCaption = \"open\nEnd\n", 2},
        {"Begin FakeControl A\nCaption = \"\\q\"\nEnd\n", 2},
        {"Begin FakeControl A\nCaption = \"a\" b\nEnd\n", 2},
        {"Begin FakeControl A\nNope = 1\nEnd\n", 2},
        {"Begin FakeControl A\nCount = 1\nEnd\n", 2},
        {"Begin FakeControl A\nhWnd = 1\nEnd\n", 2},
        {"Begin FakeControl A\nData = \"x\"\nEnd\n", 2},  // settable, not saved
        {"Begin FakeControl A\nShort = 1\nshort = 2\nEnd\n", 3},
        {"Begin FakeControl A\n\nShort = 1\n", 1},
        {"Begin FakeControl A\nBegin FakeControl B\nEnd\nEnd\n", 2},
        {"End\n", 1},
        {"# comment\nShort = 1\n", 2},
        {"Begin FakeControl A\nEnd\nBegin FakeControl B\nColor = 99\nEnd\n", 4},  // refused
    };
    add("Comm1");
    std::size_t logged = fake::log.size();
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            form().load(c.text);
            ADD_FAILURE() << "loaded";
        } catch (const vexlink::Error& error) {
            EXPECT_THAT(error.what(), HasSubstr("line " + std::to_string(c.line) + ":"));
        }
        EXPECT_EQ(form().controls().size(), 1u);
    }
    // Only the refused value got as far as making controls.
    std::size_t creates = 0;
    for (std::size_t i = logged; i < fake::log.size(); ++i)
        if (fake::log[i].message == WM_CREATE) ++creates;
    EXPECT_EQ(creates, 2u);
}

TEST_F(HostTest, AClassNameIsMatchedWhole) {
    for (const std::string& type : {"FakeControl\0\0"s, "FakeContro"s, "FakeControlX"s}) {
        SCOPED_TRACE(::testing::PrintToString(type));
        EXPECT_THROW(form().load("Begin " + type + " A\nEnd\n"), vexlink::Error);
    }
    EXPECT_TRUE(form().controls().empty());
    form().load("Begin fakecontrol A\nEnd\n");
    EXPECT_NE(form().find("A"), nullptr);
}

TEST_F(HostTest, ANotSavedPropertyIsRefusedLikeAnUnknownOne) {
    for (const char* line : {"Data = \"x\"", "Nope = 1"}) {
        try {
            form().load("Begin FakeControl A\n" + std::string(line) + "\nEnd\n");
            ADD_FAILURE() << line << " loaded";
        } catch (const vexlink::Error& error) {
            EXPECT_EQ(error.number(), 438) << line;
        }
    }
    EXPECT_TRUE(form().controls().empty());
}

TEST_F(HostTest, ARefusedValueNamesItsLineAndNumber) {
    try {
        form().load("Begin FakeControl A\n    Color = 99\nEnd\n");
        FAIL() << "loaded";
    } catch (const vexlink::Error& error) {
        EXPECT_EQ(error.number(), 380);
        EXPECT_THAT(error.what(), HasSubstr("line 2:"));
        EXPECT_THAT(error.what(), HasSubstr("Color"));
    }
}

TEST_F(HostTest, BlankLinesCommentsAndCaseAreAccepted) {
    form().load("\n# saved by hand\r\n  begin fakecontrol X  \r\n\tshort = 12\r\n  end\n\n");
    ASSERT_NE(form().find("X"), nullptr);
    EXPECT_EQ(form().find("X")->getInt("Short"), 12);
}

}  // namespace
