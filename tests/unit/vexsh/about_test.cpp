// The About dialog's picture and the control reference, with the real module.
#include <gtest/gtest.h>
#include <vexlink/vexlink.h>
#include <vexplat/help.h>
#include <vexplat/testing.h>

#include <fstream>
#include <sstream>

#include "vexsh/interpreter.h"

namespace {

// Runs one script in a fresh interpreter and returns the dialogs recorded meanwhile. Its EXPECT
// only marks the test failed, so callers still check the number of dialogs before indexing.
std::vector<vexplat::RecordedDialog> aboutDialogsOf(const std::string& script) {
    // Discards what earlier tests recorded, so that the list returned below holds this script's
    // dialogs alone.
    vexplat::takeDialogs();
    std::ostringstream out, err;
    {
        // The inner scope ends the interpreter before the screen override is cleared and the
        // dialogs are collected.
        vexsh::Interpreter interpreter(out, err);
        std::istringstream in(script);
        interpreter.runStream(in, "t.vsh");
        EXPECT_EQ(interpreter.exitStatus(), 0) << err.str();
    }
    // Keeps one case's display line from carrying over into the next script.
    vexplat::clearScreenOverride();
    return vexplat::takeDialogs();
}

// The picture item shows the bitmap blitted at its origin: the frame's black
// corner, then the background of the palette the screen chose.
TEST(AboutDialog, ThePictureIsBlittedIntoItsItem) {
    struct Case {
        const char* display;
        std::uint32_t background;
    };
    const Case cases[] = {
        {"display 1024x768 16", 0xD4D0C8u},  // 5000, full colour
        {"display 640x350 16", 0xC0C0C0u},   // 5003, sixteen colours
        {"display 1024x768 2", 0xFFFFFFu},   // 5006, two colours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        const auto dialogs = aboutDialogsOf(std::string("host mode design\nnew D\n") + c.display +
                                            "\npopup D (About)\n");
        ASSERT_EQ(dialogs.size(), 1u);
        const auto& shown = dialogs[0];
        ASSERT_EQ(shown.items.size(), 5u);
        ASSERT_EQ(shown.items[1].id, 1000);
        const RECT place = shown.itemPlaces[1];
        EXPECT_EQ(place.right - place.left, 54);
        EXPECT_EQ(place.bottom - place.top, 26);
        auto pixel = [&](int x, int y) {
            // The pixels lie row by row across the whole dialog picture, so the item's own x and y
            // are shifted by its left and top before indexing.
            return shown.pixels[static_cast<std::size_t>(place.top + y) * shown.pictureWidth +
                                place.left + x];
        };
        EXPECT_EQ(pixel(0, 0), 0x000000u);
        EXPECT_EQ(pixel(1, 1), c.background);
        // The item is 54 by 26, so this is its last pixel, in the corner opposite the origin.
        EXPECT_EQ(pixel(53, 25), 0x000000u);
        EXPECT_EQ(shown.result, 1);
    }
}

TEST(AboutDialog, UnderARunningProgramNoPictureIsDrawn) {
    // Unlike the scripts above, this one has no "host mode design" line.
    const auto dialogs = aboutDialogsOf("new R\npopup R (About)\n");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0].items[1].hidden);
    EXPECT_EQ(dialogs[0].items[1].picture, -1);
}

std::vector<vexplat::help::Page> installedReference() {
    const std::string module = VEXLINK_TEST_MODULE;
    // Swaps the module's file name for the reference's: "/lib/m.so" gives "/lib/ctrlref.hlp".
    const std::string path = module.substr(0, module.rfind('/')) + "/ctrlref.hlp";
    std::ifstream in(path);
    // ASSERT needs a void function, so a file that won't open is only recorded here.
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return vexplat::help::parse(text.str());
}

// Every key F1 can ask for has its page beside the module.
TEST(ControlReference, EveryPropertyTheEventAndTheControlHaveAPage) {
    const auto pages = installedReference();
    ASSERT_FALSE(pages.empty());
    vexlink::Application application;
    int custom = 0;
    for (const vexlink::PropertyDescription& property : application.properties()) {
        // Standard properties need no page here and stay out of the count.
        if (property.type == vexlink::PropertyType::Standard) continue;
        ++custom;
        EXPECT_NE(vexplat::help::find(pages, 'P', "ZURIDO" + property.name), nullptr)
            << property.name;
    }
    // Without a lower bound the loop would pass even if it had looked up next to nothing.
    EXPECT_GT(custom, 60);
    EXPECT_NE(vexplat::help::find(pages, 'V', "ZURIDOOnComm"), nullptr);
    const auto* control = vexplat::help::find(pages, 'C', "ZURIDO");
    ASSERT_NE(control, nullptr);
    // Compares addresses, not text: the page found must be the first element itself.
    EXPECT_EQ(control, &pages.front()) << "the control's page is the contents";
    for (const auto& page : pages)
        for (const std::string& line : page.lines)
            EXPECT_LE(line.size(), 76u) << page.title << ": " << line;
}

}  // namespace
