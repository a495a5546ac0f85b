// Terminal-screen tests: the recording host of control_fixture.h with a
// visible window whose procedure is the control's own, so that WM_PAINT,
// WM_SIZE and the scroll-bar messages the platform generates reach the
// control as they do under the real host. Counted strings, events and the
// pixel/twip conversions are served here as well.
#pragma once

#include <string>
#include <vector>

#include "control_fixture.h"
#include "host/model.h"
#include "vexplat/user.h"

namespace controltest {

constexpr COLORREF BLACK = 0x000000;
constexpr COLORREF DARK_BLUE = 0x000080;
constexpr COLORREF LIGHT_GREY = 0xC0C0C0;
constexpr COLORREF WHITE = 0xFFFFFF;
constexpr COLORREF NO_GRID_GREY = 0x7F7F7F;
constexpr BYTE FULL_BLOCK = 0xDB;  // every pixel of the cell in the foreground

class ScreenTest : public ControlTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A created control with this emulation and grid, its window sized to
    // `width` x `height` pixels.
    void MakeTerminal(std::int16_t columns, std::int16_t rows, int width = 640, int height = 400,
                      std::int16_t emulation = 1);
    // Through the Disp property, as counted bytes.
    void Write(const std::string& bytes);
    LRESULT SetCounted(WORD index, const std::string& bytes);
    std::string GetCounted(WORD index, LRESULT* error = nullptr);

    std::string Row(int row) const;  // untrimmed
    BYTE Attribute(int row, int column) const;
    void Poke(int row, int column, BYTE character, BYTE attribute);
    void Paint();  // the whole window, at once
    // 0x00RRGGBB of a client pixel, -1 outside.
    std::int64_t Pixel(int x, int y) const;
    std::pair<int, int> WindowSize() const;

public:
    static int firedEvents;
};

}  // namespace controltest
