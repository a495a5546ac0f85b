// The control module under a recording host: the module is loaded once per
// process with a host function table of our own, whose instance record,
// default procedure and strings a test can inspect.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/instance.h"
#include "vexplat/host.h"
#include "vexplat/types.h"

namespace controltest {

// The owner word is the high half.
constexpr HCTL CONTROL = 0x00120034;
constexpr LRESULT HOST_RESULT = 0x1234;
constexpr LONG TWIPS_PER_PIXEL = 15;

struct PassedOn {
    HCTL control;
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct RecordingHost {
    ControlInstance record{};
    std::vector<PassedOn> passedOn;
    WORD mode = HOST_MODE_RUN;
    WORD version = HOST_VERSION_300;
    HWND window = 0;
    int notifyChangedCalls = 0;
    BOOL registerResult = 1;
    HINSTANCE registeredModule = 0;
    const ControlModel* registeredModel = nullptr;
    std::vector<std::string> strings;  // HSZ n is strings[n - 1]
    std::vector<WORD> stringOwners;
};
RecordingHost& host();

struct LoadedModule {
    HINSTANCE handle = 0;
    CONTROLPROC procedure = nullptr;
    BOOL (*initialize)(WORD, WORD) = nullptr;
    const ModelInfo* (*modelInfo)(WORD) = nullptr;
};
// Loads the module on first use; fails the test when it cannot.
const LoadedModule& module();
// Called at the end of each test that used module().
void unloadModule();

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // WM_CREATE, then forgets what creation passed on.
    void Create();
    LRESULT Set(WORD index, LPARAM value);
    LRESULT SetText(WORD index, const char* text);
    LRESULT GetWord(WORD index, std::int16_t& out);
    LRESULT GetText(WORD index, std::string& out);

    ControlInstance& record() { return host().record; }
    HWND window_ = 0;
};

}  // namespace controltest
