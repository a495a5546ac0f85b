// Creation, destruction and the message rows of the control procedure.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "control_fixture.h"
#include "vexplat/gdi.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace controltest {
namespace {

using ProcedureTest = ControlTest;

TEST_F(ProcedureTest, CreationWritesTheCreationValues) {
    Create();
    const ControlInstance& r = record();
    struct Value {
        const char* field;
        long actual;
        long expected;
    };
    const Value values[] = {
        {"BaudRate", r.BaudRate, 9600},
        {"Parity", r.Parity, 0},
        {"DataBits", r.DataBits, 8},
        {"StopBits", r.StopBits, 0},
        {"InBufferSize", r.InBufferSize, 8192},
        {"OutBufferSize", r.OutBufferSize, 8192},
        {"CommPort", r.CommPort, 1},
        {"Interval", r.Interval, 55},
        {"DTREnable", r.DTREnable, -1},
        {"RTSEnable", r.RTSEnable, -1},
        {"CaptureHandle", r.CaptureHandle, -1},
        {"ParityReplaceChar", r.ParityReplaceChar, -1},
        {"XferCarrierAbort", r.XferCarrierAbort, -1},
        {"CurrentAttribute", r.CurrentAttribute, 0x1f},
        {"Width", r.Width, 840},
        {"Height", r.Height, 840},
        {"ReverseAttribute", r.ReverseAttribute, 0x70},
        {"NormalAttribute", r.NormalAttribute, 7},
        {"FastScroll", r.FastScroll, 1},
        {"AutoWrap", r.AutoWrap, 1},
        {"G0Selected", r.G0Selected, 1},
        {"G0Charset", r.G0Charset, 1},
        {"G1Charset", r.G1Charset, 1},
        {"Columns", r.Columns, 80},
        {"Rows", r.Rows, 25},
        {"Emulation", r.Emulation, 0},
        {"ScreenText", static_cast<long>(r.ScreenText), 0},
        {"ScrollBackText", static_cast<long>(r.ScrollBackText), 0},
        {"FontHandle", r.FontHandle, GetStockObject(OEM_FIXED_FONT)},
    };
    for (const Value& value : values) EXPECT_EQ(value.actual, value.expected) << value.field;

    for (int column = 0; column < 133; ++column) {
        EXPECT_EQ(r.TabStops[column], column % 8 == 7 && column <= 127 ? 1 : 0) << column;
    }
}

TEST_F(ProcedureTest, CreationMeasuresTheCellInTheStockFont) {
    Create();
    const HDC dc = GetDC(window_);
    const HGDIOBJ previous = SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    const DWORD extent = GetTextExtent(dc, "x", 1);
    SelectObject(dc, previous);
    ReleaseDC(window_, dc);
    EXPECT_NE(extent, 0u);
    EXPECT_EQ(record().CellWidth, LOWORD(extent));
    EXPECT_EQ(record().CellHeight, HIWORD(extent));
}

TEST_F(ProcedureTest, CreationAndDestructionPassTheMessageOnOnce) {
    CREATESTRUCT create{};
    const auto lParam = reinterpret_cast<LPARAM>(&create);
    for (UINT message : {WM_CREATE, WM_DESTROY}) {
        host().passedOn.clear();
        EXPECT_EQ(Send(message, 7, lParam), HOST_RESULT);
        ASSERT_EQ(host().passedOn.size(), 1u);
        const PassedOn& call = host().passedOn[0];
        EXPECT_EQ(call.control, CONTROL);
        EXPECT_EQ(call.window, window_);
        EXPECT_EQ(call.message, message);
        EXPECT_EQ(call.wParam, 7);
        EXPECT_EQ(call.lParam, lParam);
    }
}

TEST_F(ProcedureTest, CreationTellsOnlyALaterHostOfItsSize) {
    for (WORD version : {HOST_VERSION_300, HOST_VERSION_100}) {
        host().version = version;
        host().notifyChangedCalls = 0;
        Send(WM_CREATE);
        EXPECT_EQ(host().notifyChangedCalls, version == HOST_VERSION_100 ? 0 : 1);
    }
}

TEST_F(ProcedureTest, DestructionReleasesWhatTheRecordOwns) {
    Create();
    const std::string path = ::testing::TempDir() + "control_capture.txt";
    const HFILE capture = _lcreat(path.c_str(), 0);
    ASSERT_NE(capture, HFILE_ERROR);
    record().CaptureHandle = capture;
    record().TimerId = static_cast<WORD>(SetTimer(window_, 1, 100, nullptr));
    ASSERT_NE(record().TimerId, 0);
    record().ScreenText = FarAlloc(16);
    record().ScrollBackAttributes = FarAlloc(16);

    Send(WM_DESTROY);
    EXPECT_EQ(record().TimerId, 0);
    EXPECT_FALSE(KillTimer(window_, 1)) << "the timer still runs";
    EXPECT_EQ(record().ScreenText, 0u);
    EXPECT_EQ(record().ScreenAttributes, 0u);
    EXPECT_EQ(record().ScrollBackText, 0u);
    EXPECT_EQ(record().ScrollBackAttributes, 0u);
    EXPECT_EQ(record().CaptureHandle, HFILE_ERROR);
    EXPECT_EQ(_lwrite(capture, "x", 1), static_cast<UINT>(HFILE_ERROR))
        << "the capture file is open";
    std::remove(path.c_str());
}

TEST_F(ProcedureTest, MessagesAnsweredByTheControl) {
    Create();
    struct Row {
        const char* what;
        UINT message;
        WPARAM wParam;
        LRESULT result;
        bool passedOn;
    };
    const Row rows[] = {
        {"erase background", WM_ERASEBKGND, 0, 1, false},
        {"font", WM_GETFONT, 0, record().FontHandle, false},
        {"dialog code: all keys", WM_GETDLGCODE, 0, 4, false},
        {"0x1011 wParam 2", HM_1011, 2, HOST_RESULT, true},
        {"0x1011 wParam 3", HM_1011, 3, 421, false},
        {"0x1011 wParam 4", HM_1011, 4, 421, false},
        {"0x1011 wParam 5", HM_1011, 5, 421, false},
        {"0x1011 wParam 6", HM_1011, 6, HOST_RESULT, true},
        {"message 0: no transfer has started", 0, 0, HOST_RESULT, true},
        {"a message the control has no row for", 0x7777, 9, HOST_RESULT, true},
    };
    for (const Row& row : rows) {
        host().passedOn.clear();
        EXPECT_EQ(Send(row.message, row.wParam, 0), row.result) << row.what;
        EXPECT_EQ(host().passedOn.size(), row.passedOn ? 1u : 0u) << row.what;
    }
}

TEST_F(ProcedureTest, AnInvisibleControlSnapsBackToItsIconSize) {
    Create();
    const std::int16_t iconWidth = static_cast<std::int16_t>(GetSystemMetrics(SM_CXICON) * 7 / 8);
    const std::int16_t iconHeight = static_cast<std::int16_t>(GetSystemMetrics(SM_CYICON) * 7 / 8);

    EXPECT_EQ(Send(WM_SIZE, 0, static_cast<LPARAM>(MAKELONG(150, 90))), 0);
    EXPECT_TRUE(host().passedOn.empty());
    RECT rect{};
    GetWindowRect(window_, &rect);
    EXPECT_EQ(rect.right - rect.left, iconWidth);
    EXPECT_EQ(rect.bottom - rect.top, iconHeight);

    EXPECT_EQ(Send(WM_SIZE, 0,
                   static_cast<LPARAM>(
                       MAKELONG(static_cast<WORD>(iconWidth), static_cast<WORD>(iconHeight)))),
              HOST_RESULT);
    EXPECT_EQ(host().passedOn.size(), 1u);
}

TEST_F(ProcedureTest, LoadedShowsTheIconAtDesignTimeOnly) {
    Create();
    for (WORD mode : {HOST_MODE_DESIGN, HOST_MODE_RUN, HOST_MODE_DESIGN}) {
        host().mode = mode;
        host().passedOn.clear();
        EXPECT_EQ(Send(HM_LOADED), HOST_RESULT);
        EXPECT_EQ(host().passedOn.size(), 1u);
        EXPECT_EQ(IsWindowVisible(window_) != 0, mode == HOST_MODE_DESIGN);
    }
}

}  // namespace
}  // namespace controltest
