// The desktop display on a real X server (Xvfb): what the screen shows is
// the headless picture, pixel for pixel.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "user_fixture.h"
#include "vexplat/display.h"
#include "vexplat/gdi.h"
#include "x_screenshot.h"
#include "xvfb.h"

namespace {

using usertest::UserTest;

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The root window of `display`.
std::optional<vexplat::Picture> screenshot(const std::string& display) {
    return testsupport::rootWindowPicture(display);
}

class DesktopDisplay : public UserTest {
protected:
    void SetUp() override {
        if (!vexplat::desktopDisplayBuilt()) GTEST_SKIP() << "built without SDL2";
        if (!installed("Xvfb") || !installed("xwd")) GTEST_SKIP() << "Xvfb or xwd is not installed";
        UserTest::SetUp();
        ASSERT_TRUE(server_.start("640x480x24")) << "Xvfb did not start";
        display_ = server_.display();
        setenv("DISPLAY", display_.c_str(), 1);
        std::string error;
        ASSERT_TRUE(vexplat::useDisplay(vexplat::DisplayKind::Desktop, {1, -1}, &error)) << error;
    }
    void TearDown() override {
        vexplat::closeDisplay();
        UserTest::TearDown();
        server_.stop();
    }
    testsupport::XvfbServer server_;
    std::string display_;
};

TEST_F(DesktopDisplay, ScreenShowsTheHeadlessPicture) {
    usertest::hook = [](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_PAINT) return std::nullopt;
        PAINTSTRUCT ps{};
        const HDC dc = BeginPaint(w, &ps);
        RECT client{};
        GetClientRect(w, &client);
        SetBkColor(dc, RGB(0, 0, 168));
        ExtTextOut(dc, 0, 0, ETO_OPAQUE, &client, nullptr, 0, nullptr);
        SetTextColor(dc, RGB(255, 255, 85));
        ExtTextOut(dc, 4, 4, 0, nullptr, "Vexlink \xC9\xCD\xBB", 11, nullptr);
        SetBkColor(dc, RGB(170, 0, 0));
        SetTextColor(dc, RGB(255, 255, 255));
        ExtTextOut(dc, 4, 24, ETO_OPAQUE, nullptr, "on the desktop", 14, nullptr);
        EndPaint(w, &ps);
        return 0;
    };
    const HWND window = makeWindow(WS_VISIBLE, 0, 20, 30, 200, 90);
    SetScrollRange(window, SB_VERT, 0, 5, TRUE16);
    const std::uint64_t before = vexplat::presentedFrames();
    vexplat::advance(300);
    EXPECT_GT(vexplat::presentedFrames(), before);
    EXPECT_LE(vexplat::presentedFrames() - before, 3u) << "frames only when something changed";

    const vexplat::Picture picture = vexplat::windowPicture(window);
    // On a loaded machine the X server may show the frame a little later.
    int different = -1;
    for (int attempt = 0; attempt < 50 && different != 0; ++attempt) {
        if (attempt > 0) vexplat::advance(100);
        const auto screen = screenshot(display_);
        ASSERT_TRUE(screen) << "no screenshot of " << display_;
        different = 0;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                if (screen->pixels[static_cast<std::size_t>(30 + y) * screen->width + 20 + x] !=
                    picture.pixels[static_cast<std::size_t>(y) * picture.width + x])
                    ++different;
    }
    EXPECT_EQ(different, 0);
    EXPECT_EQ(picture.pixels[static_cast<std::size_t>(40) * picture.width + 10], 0x0000A8u);
}

}  // namespace
