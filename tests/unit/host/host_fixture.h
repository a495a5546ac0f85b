// An Application running the fake model, on the virtual clock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "fake_model.h"
#include "host_testing.h"
#include "runtime.h"
#include "vexlink/vexlink.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        vexlink::testing::useModelForNextApplication(fake::model());
        vexlink::ApplicationOptions options;
        options.virtualClock = true;
        app = std::make_unique<vexlink::Application>(options);
    }

    void TearDown() override {
        app.reset();
        vexplat::resetForTests();
    }

    vexlink::Form& form() { return app->form(); }
    vexlink::Control& add(const char* name = "Comm1") { return form().add(name); }
    vexlink::host::Runtime& runtime() { return *vexlink::host::Runtime::active(); }

    // The host messages and the creation, font and loaded messages a control got.
    std::vector<std::pair<UINT, WPARAM>> lifecycle(HCTL control) const {
        std::vector<std::pair<UINT, WPARAM>> out;
        for (const fake::Logged& entry : fake::log)
            if (entry.control == control &&
                (entry.message == WM_CREATE || entry.message == HM_SETPROPERTY ||
                 entry.message == WM_SETFONT || entry.message == HM_LOADED))
                out.emplace_back(entry.message, entry.message == WM_SETFONT ? 0 : entry.wParam);
        return out;
    }

    // Detail of the last 0x1005 for `index`, or "(none)".
    std::string lastSet(int index) const {
        for (auto it = fake::log.rbegin(); it != fake::log.rend(); ++it)
            if (it->message == HM_SETPROPERTY && it->wParam == index) return it->detail;
        return "(none)";
    }

    std::unique_ptr<vexlink::Application> app;
};

inline vexlink::Value V(std::int32_t number) { return vexlink::Value{number}; }
inline vexlink::Value V(std::string text) { return vexlink::Value{std::move(text)}; }
