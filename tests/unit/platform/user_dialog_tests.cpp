// The dialog manager in the headless display: templates in dialog units,
// the keys and answers that end a dialog, owner drawing and the modal loop.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "user_fixture.h"
#include "vexplat/gdi.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace {

using usertest::UserTest;

constexpr std::int16_t FIRST = 10, SECOND = 11, SKIPPED = 12, DEFAULT = 7, PICTURE = 20, LABEL = 30;

// clang-format off
constexpr DialogItemTemplate ITEMS[] = {
    {FIRST,   "button", BS_PUSHBUTTON | WS_TABSTOP,               4,  4, 40, 14, "First"},
    {LABEL,   "static", SS_LEFT,                                  50, 4, 60, 8,  "&Label"},
    {SKIPPED, "button", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 4, 20, 40, 14, "Off"},
    {SECOND,  "button", BS_PUSHBUTTON | WS_TABSTOP,               4, 36, 40, 14, "Second"},
    {DEFAULT, "button", BS_DEFPUSHBUTTON,                         50, 36, 40, 14, "Default"},
    {PICTURE, "button", BS_OWNERDRAW,                             100, 4, 20, 16, ""},
};
// clang-format on
constexpr DialogTemplate FORM{WS_POPUP | WS_CAPTION, 5, 6, 160, 56, "Test", "Helv", 8, 6, ITEMS};

// What the procedure of the dialog under test does besides ending it with
// the command's id.
std::function<void(HWND)> onInit;
std::function<void(HWND, const DRAWITEMSTRUCT&)> onDraw;

BOOL endsWithCommand(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            if (onInit) onInit(dialog);
            return TRUE16;
        case WM_DRAWITEM:
            if (onDraw) onDraw(dialog, *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return TRUE16;
        case WM_COMMAND:
            EndDialog(dialog, static_cast<std::int16_t>(wParam));
            return TRUE16;
        default:
            return FALSE16;
    }
}

class DialogTest : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        vexplat::takeDialogs();
        onInit = nullptr;
        onDraw = nullptr;
    }
    void TearDown() override {
        onInit = nullptr;
        onDraw = nullptr;
        UserTest::TearDown();
    }
    static std::int16_t run() { return DialogBoxIndirectParam(0, &FORM, 0, endsWithCommand, 0); }
};

TEST_F(DialogTest, DialogUnitsGoThroughTheTemplateFontsBaseUnits) {
    // "Helv" 8 maps to the 8 x 9 face: x units are 2 pixels, y units 9/8.
    RECT dialogRect{}, itemRect{};
    onInit = [&](HWND dialog) {
        GetWindowRect(dialog, &dialogRect);
        GetWindowRect(GetDlgItem(dialog, SECOND), &itemRect);
    };
    run();
    EXPECT_EQ(dialogRect.right - dialogRect.left, 320);
    EXPECT_EQ(dialogRect.bottom - dialogRect.top, 63);
    EXPECT_EQ(itemRect.left - dialogRect.left, 8);
    EXPECT_EQ(itemRect.top - dialogRect.top, 41);  // 36 * 9 / 8 = 40.5, rounded
    EXPECT_EQ(itemRect.right - itemRect.left, 80);
    EXPECT_EQ(itemRect.bottom - itemRect.top, 16);  // 14 * 9 / 8 = 15.75
}

TEST_F(DialogTest, TheUsersAnswerDecidesTheCommand) {
    struct Case {
        const char* title;
        std::vector<WPARAM> keys;  // typed first, then the queued answer
        std::optional<vexplat::DialogAnswer> answer;
        std::int16_t result;
    };
    using vexplat::AnswerKind;
    const Case cases[] = {
        {"Enter on the first tab stop, a push button: its id", {}, vexplat::DialogAnswer{}, FIRST},
        {"Esc", {}, vexplat::DialogAnswer{AnswerKind::Escape, 0}, IDCANCEL},
        {"a button by id", {}, vexplat::DialogAnswer{AnswerKind::Button, DEFAULT}, DEFAULT},
        {"nothing queued: Enter", {}, std::nullopt, FIRST},
        {"Tab passes the static and the disabled button",
         {VK_TAB, VK_RETURN},
         std::nullopt,
         SECOND},
        {"Tab past the last tab stop comes round to the first",
         {VK_TAB, VK_TAB, VK_RETURN},
         std::nullopt,
         FIRST},
        {"a disabled button is no answer: then Enter",
         {},
         vexplat::DialogAnswer{AnswerKind::Button, SKIPPED},
         FIRST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        onInit = [&](HWND dialog) {
            for (WPARAM key : c.keys) vexplat::postKey(dialog, key, 0);
        };
        if (c.answer) vexplat::queueDialogAnswer(*c.answer);
        EXPECT_EQ(run(), c.result);
    }
}

TEST_F(DialogTest, EnterWithoutAFocusedPushButtonGivesTheDefaultButton) {
    onInit = [](HWND dialog) { SetFocus(GetDlgItem(dialog, PICTURE)); };
    EXPECT_EQ(DialogBoxIndirectParam(
                  0, &FORM, 0,
                  [](HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) -> BOOL {
                      // FALSE from WM_INITDIALOG keeps the focus the procedure chose.
                      if (message == WM_INITDIALOG) {
                          endsWithCommand(dialog, message, wParam, lParam);
                          return FALSE16;
                      }
                      return endsWithCommand(dialog, message, wParam, lParam);
                  },
                  0),
              DEFAULT);
}

TEST_F(DialogTest, ItemsTextsShowAndAreRecordedWithoutPrefixProcessing) {
    onInit = [](HWND dialog) {
        SetDlgItemText(dialog, FIRST, "A&B");
        SetDlgItemText(dialog, 999, "no such item");  // harmless
        ShowWindow(GetDlgItem(dialog, SECOND), SW_HIDE);
        char text[16];
        EXPECT_EQ(GetDlgItemText(dialog, FIRST, text, sizeof text), 3);
        EXPECT_STREQ(text, "A&B");
        EXPECT_EQ(GetDlgItemText(dialog, 999, text, sizeof text), 0);
        EXPECT_EQ(GetDlgCtrlID(GetDlgItem(dialog, LABEL)), LABEL);
    };
    run();
    const auto dialogs = vexplat::takeDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    const auto& items = dialogs[0].items;
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(dialogs[0].caption, "Test");
    EXPECT_EQ(dialogs[0].result, FIRST);
    EXPECT_EQ(items[0].text, "A&B");
    EXPECT_EQ(items[0].kind, "button");
    EXPECT_EQ(items[1].kind, "static");
    EXPECT_EQ(items[1].text, "&Label");
    EXPECT_TRUE(items[2].disabled);
    EXPECT_TRUE(items[3].hidden);
    EXPECT_EQ(items[4].kind, "default-button");
    EXPECT_EQ(items[5].kind, "ownerdraw");
    EXPECT_EQ(items[5].picture, -1);
}

TEST_F(DialogTest, AnOwnerDrawnItemIsDrawnThroughItsOwnDeviceContext) {
    HWND drawnItem = 0;
    UINT drawnId = 0;
    onDraw = [&](HWND dialog, const DRAWITEMSTRUCT& draw) {
        drawnItem = draw.hwndItem;
        drawnId = draw.CtlID;
        EXPECT_EQ(draw.hwndItem, GetDlgItem(dialog, PICTURE));
        EXPECT_EQ(draw.CtlType, ODT_BUTTON);
        EXPECT_EQ(draw.rcItem.right, 40);
        SetBkColor(draw.hDC, RGB(0xFF, 0, 0));
        const RECT corner{0, 0, 3, 3};  // the item's own origin
        ExtTextOut(draw.hDC, 0, 0, ETO_OPAQUE, &corner, nullptr, 0, nullptr);
    };
    run();
    EXPECT_NE(drawnItem, 0);
    EXPECT_EQ(drawnId, static_cast<UINT>(PICTURE));
    const auto dialogs = vexplat::takeDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    const auto& shown = dialogs[0];
    const RECT place = shown.itemPlaces[5];
    auto pixel = [&](int x, int y) {
        return shown.pixels[static_cast<std::size_t>(y) * shown.pictureWidth + x];
    };
    EXPECT_EQ(pixel(place.left, place.top), 0xFF0000u);
    EXPECT_EQ(pixel(place.left + 2, place.top + 2), 0xFF0000u);
    EXPECT_NE(pixel(place.left - 1, place.top), 0xFF0000u);
}

TEST_F(DialogTest, OtherWindowsMessagesAreDispatchedWhileTheDialogRuns) {
    const HWND other = makeWindow();
    bool duringDialog = false;
    HWND shownDialog = 0;
    usertest::hook = [&](HWND window, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (window == other && message == WM_USER + 5)
            duringDialog = shownDialog != 0 && IsWindowVisible(shownDialog);
        return std::nullopt;
    };
    onInit = [&](HWND dialog) {
        shownDialog = dialog;
        PostMessage(other, WM_USER + 5, 0, 0);
    };
    run();
    EXPECT_TRUE(duringDialog);
    EXPECT_FALSE(IsWindow(shownDialog));
}

TEST_F(DialogTest, AMissingTemplateGivesMinusOne) {
    EXPECT_EQ(DialogBox(0, "NOSUCHDIALOG", 0, endsWithCommand), -1);
    EXPECT_EQ(DialogBoxIndirectParam(0, nullptr, 0, endsWithCommand, 0), -1);
}

TEST_F(DialogTest, ADialogThatIgnoresEveryAnswerEndsWithMinusOneHeadless) {
    EXPECT_EQ(DialogBoxIndirectParam(
                  0, &FORM, 0, [](HWND, UINT, WPARAM, LPARAM) -> BOOL { return FALSE16; }, 0),
              -1);
}

}  // namespace
