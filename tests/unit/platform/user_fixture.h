// A window class whose procedure records every message, with an optional
// per-test hook that can answer or act on a message before the default.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace usertest {

struct Seen {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD tick;
};

inline std::vector<Seen> seen;
inline std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> hook;

inline LRESULT recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    seen.push_back(Seen{window, message, wParam, lParam, GetTickCount()});
    if (hook) {
        if (auto answer = hook(window, message, wParam, lParam)) return *answer;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

constexpr const char* CLASS_NAME = "UserTestWindow";

class UserTest : public ::testing::Test {
protected:
    void SetUp() override {
        vexplat::resetForTests();
        WNDCLASS wc{};
        wc.lpfnWndProc = recordingProc;
        wc.lpszClassName = CLASS_NAME;
        RegisterClass(&wc);  // 0 when an earlier test registered it already
        seen.clear();
        hook = nullptr;
    }
    void TearDown() override {
        hook = nullptr;
        vexplat::resetForTests();
        seen.clear();
    }

    static HWND makeWindow(DWORD style = 0, HWND parent = 0, int x = 0, int y = 0, int width = 100,
                           int height = 50, void* param = nullptr) {
        return CreateWindow(CLASS_NAME, "", style, static_cast<std::int16_t>(x),
                            static_cast<std::int16_t>(y), static_cast<std::int16_t>(width),
                            static_cast<std::int16_t>(height), parent, 0, 0, param);
    }

    // The messages `window` received, in order, limited to `kinds` when given.
    static std::vector<UINT> messagesOf(HWND window, std::vector<UINT> kinds = {}) {
        std::vector<UINT> out;
        for (const Seen& s : seen) {
            if (s.window != window) continue;
            if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), s.message) == kinds.end())
                continue;
            out.push_back(s.message);
        }
        return out;
    }

    static std::vector<Seen> seenOf(UINT message) {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.message == message) out.push_back(s);
        return out;
    }

    // Retrieves and dispatches with PeekMessage(PM_REMOVE) until nothing waits;
    // answers the messages in the order they came.
    static std::vector<UINT> peekAll(int limit = 100) {
        std::vector<UINT> order;
        MSG msg{};
        while (limit-- > 0 && PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
            order.push_back(msg.message);
            if (msg.message == WM_QUIT) continue;
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
        return order;
    }
};

}  // namespace usertest
