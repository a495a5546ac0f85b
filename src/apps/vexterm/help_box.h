// The menu's help: a box over the terminal listing every key of the menu,
// shown until a key closes it.
#pragma once

#include <vexplat/user.h>

#include <string>
#include <vector>

namespace vexterm {

class HelpBox {
public:
    HelpBox() = default;
    ~HelpBox() { close(); }
    HelpBox(const HelpBox&) = delete;
    HelpBox& operator=(const HelpBox&) = delete;

    // Shows `lines` under `title`, `footer` in the bottom edge, centred over `over`.
    bool show(HWND over, std::string title, std::vector<std::string> lines, std::string footer);
    void close();
    bool shown() const { return window_ != 0; }

private:
    void paint(HWND window);
    static LRESULT proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = 0;
    std::string title_;
    std::vector<std::string> lines_;
    std::string footer_;
    int cellWidth_ = 8;
    int cellHeight_ = 16;
};

}  // namespace vexterm
