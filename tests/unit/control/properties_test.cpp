// Property sets and gets through the control procedure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "control_fixture.h"
#include "host/model.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace controltest {
namespace {

class PropertiesTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        if (!HasFatalFailure()) Create();
    }
    // Whether a refused set left the record exactly as it was.
    bool Unchanged(const ControlInstance& before) {
        return std::memcmp(&before, &record(), sizeof before) == 0;
    }
};

TEST_F(PropertiesTest, SettingsTexts) {
    struct Case {
        const char* text;
        LRESULT result;
        const char* reads;  // Settings afterwards, from "9600,n,8,1"
    };
    const Case cases[] = {
        {"9600,N,8,1", 0, "9600,n,8,1"},
        {" 19200 , e , 7 , 2 ", 0, "19200,e,7,2"},
        {"\t19200\t,m,5,1.5", 0, "19200,m,5,1.5"},
        {"2400", 0, "2400,n,8,1"},
        {",,7", 0, "9600,n,7,1"},
        {",,,1.5", 0, "9600,n,8,1.5"},
        {"", 0, "9600,n,8,1"},
        {"9600n81", 0, "9600,n,8,1"},
        {"110,o,4,2", 0, "110,o,4,2"},
        {"1200,s,6,1", 0, "1200,s,6,1"},
        {"115200", 0, "115200,n,8,1"},
        {"230400,n,8,1.5", 0, "230400,n,8,1.5"},
        {"57600", 0, "57600,n,8,1"},
        {"38400", 0, "38400,n,8,1"},
        {"14400,,,2", 0, "14400,n,8,2"},
        {"4800,n,8", 0, "4800,n,8,1"},
        {"600", 0, "600,n,8,1"},
        {"300", 0, "300,n,8,1"},
        // Refused: nothing changes.
        {"96000,n,8,1", 380, "9600,n,8,1"},  // "9600" matches, the 0 fails the parity
        {"9600,x,8,1", 380, "9600,n,8,1"},
        {"2400,x", 380, "9600,n,8,1"},  // the good rate is not kept either
        {"9600,n,8,1.2", 380, "9600,n,8,1"},
        {"9600,n,9,1", 380, "9600,n,8,1"},
        {"9600,n,8,1,", 380, "9600,n,8,1"},
        {"9600,n,8,1 x", 380, "9600,n,8,1"},
        {"1300", 380, "9600,n,8,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetText(IndexSettings, "9600,n,8,1");
        EXPECT_EQ(SetText(IndexSettings, c.text), c.result);
        std::string reads;
        EXPECT_EQ(GetText(IndexSettings, reads), 0);
        EXPECT_EQ(reads, c.reads);
    }
}

TEST_F(PropertiesTest, SettingsStoresDriverCodesAndLeavesTheTextAlone) {
    char text[] = "115200,E,7,1.5";
    EXPECT_EQ(SetText(IndexSettings, text), 0);
    EXPECT_STREQ(text, "115200,E,7,1.5");
    EXPECT_EQ(record().BaudRate, 0xFF23);
    EXPECT_EQ(record().Parity, 2);
    EXPECT_EQ(record().DataBits, 7);
    EXPECT_EQ(record().StopBits, 1);
}

TEST_F(PropertiesTest, TextGetsAreHostStringsOwnedByTheControlsOwner) {
    std::string settings;
    EXPECT_EQ(GetText(IndexSettings, settings), 0);
    ASSERT_EQ(host().stringOwners.size(), 1u);
    EXPECT_EQ(host().stringOwners[0], HIWORD(CONTROL));
}

TEST_F(PropertiesTest, ParityReplace) {
    struct Case {
        const char* text;
        std::int16_t stored;
        std::string reads;
    };
    const Case cases[] = {
        {"", -1, ""},
        {"?", '?', "?"},
        {"xyz", 'x', "x"},
        {"\xe9", 0xe9, "\xe9"},  // a byte above 127 is a character, not a negative number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads);
        EXPECT_EQ(SetText(IndexParityReplace, c.text), 0);
        EXPECT_EQ(record().ParityReplaceChar, c.stored);
        std::string reads;
        EXPECT_EQ(GetText(IndexParityReplace, reads), 0);
        EXPECT_EQ(reads, c.reads);
    }
    std::string reads;
    Create();
    GetText(IndexParityReplace, reads);
    EXPECT_EQ(reads, "") << "a new control has no replacement character";
}

// Sets that check the value, then store it as it came or as a boolean.
TEST_F(PropertiesTest, CheckedSetsOnAClosedPort) {
    struct Row {
        const char* what;
        WORD index;
        LPARAM value;
        LRESULT result;
        long stored;  // the field afterwards; unchanged when refused
        long (*field)(const ControlInstance&);
    };
    auto commPort = [](const ControlInstance& r) -> long { return r.CommPort; };
    auto inBuffer = [](const ControlInstance& r) -> long { return r.InBufferSize; };
    auto outBuffer = [](const ControlInstance& r) -> long { return r.OutBufferSize; };
    auto handshaking = [](const ControlInstance& r) -> long { return r.Handshaking; };
    auto cdTimeout = [](const ControlInstance& r) -> long { return r.CDTimeout; };
    auto ctsTimeout = [](const ControlInstance& r) -> long { return r.CTSTimeout; };
    auto dsrTimeout = [](const ControlInstance& r) -> long { return r.DSRTimeout; };
    auto inTimeOut = [](const ControlInstance& r) -> long { return r.InTimeOut; };
    auto inputLen = [](const ControlInstance& r) -> long { return r.InputLen; };
    auto interval = [](const ControlInstance& r) -> long { return r.Interval; };
    auto rThreshold = [](const ControlInstance& r) -> long { return r.RThreshold; };
    auto sThreshold = [](const ControlInstance& r) -> long { return r.SThreshold; };
    auto dtr = [](const ControlInstance& r) -> long { return r.DTREnable; };
    auto rts = [](const ControlInstance& r) -> long { return r.RTSEnable; };
    auto nullDiscard = [](const ControlInstance& r) -> long { return r.NullDiscard; };
    auto autoProcess = [](const ControlInstance& r) -> long { return r.AutoProcess; };
    auto cursorType = [](const ControlInstance& r) -> long { return r.CursorType; };
    auto fastScroll = [](const ControlInstance& r) -> long { return r.FastScroll; };
    auto smoothScroll = [](const ControlInstance& r) -> long { return r.SmoothScroll; };
    auto protocol = [](const ControlInstance& r) -> long { return r.XferProtocol; };
    auto dialog = [](const ControlInstance& r) -> long { return r.XferStatusDialog; };
    const Row rows[] = {
        {"CommPort 0", IndexCommPort, 0, 380, 1, commPort},
        {"CommPort 100", IndexCommPort, 100, 380, 1, commPort},
        {"CommPort -1", IndexCommPort, 0xFFFF, 380, 1, commPort},
        {"CommPort 99", IndexCommPort, 99, 0, 99, commPort},
        {"InBufferSize -1", IndexInBufferSize, 0xFFFF, 380, 8192, inBuffer},
        {"InBufferSize 0", IndexInBufferSize, 0, 0, 0, inBuffer},
        {"OutBufferSize 32767", IndexOutBufferSize, 32767, 0, 32767, outBuffer},
        {"OutBufferSize 32768 is negative in 16 bits", IndexOutBufferSize, 32768, 380, 8192,
         outBuffer},
        {"Handshaking 4", IndexHandshaking, 4, 380, 0, handshaking},
        {"Handshaking -1 (unsigned test)", IndexHandshaking, 0xFFFF, 380, 0, handshaking},
        {"Handshaking 3", IndexHandshaking, 3, 0, 3, handshaking},
        {"CDTimeout -1", IndexCDTimeout, 0xFFFFFFFF, 380, 0, cdTimeout},
        {"CDTimeout 70000 (32 bits)", IndexCDTimeout, 70000, 0, 70000, cdTimeout},
        {"CTSTimeout -5", IndexCTSTimeout, -5, 380, 0, ctsTimeout},
        {"CTSTimeout 1", IndexCTSTimeout, 1, 0, 1, ctsTimeout},
        {"DSRTimeout 65536", IndexDSRTimeout, 65536, 0, 65536, dsrTimeout},
        {"InTimeOut -1", IndexInTimeOut, 0xFFFFFFFF, 380, 0, inTimeOut},
        {"InTimeOut 100000", IndexInTimeOut, 100000, 0, 100000, inTimeOut},
        {"InputLen -1", IndexInputLen, 0xFFFF, 380, 0, inputLen},
        {"InputLen 10", IndexInputLen, 10, 0, 10, inputLen},
        {"Interval -1", IndexInterval, 0xFFFFFFFF, 380, 55, interval},
        {"Interval 100000", IndexInterval, 100000, 0, 100000, interval},
        {"RThreshold -1", IndexRThreshold, 0xFFFF, 380, 0, rThreshold},
        {"RThreshold 64", IndexRThreshold, 64, 0, 64, rThreshold},
        {"SThreshold -1", IndexSThreshold, 0xFFFF, 380, 0, sThreshold},
        {"SThreshold 16", IndexSThreshold, 16, 0, 16, sThreshold},
        {"DTREnable 5 is True", IndexDTREnable, 5, 0, -1, dtr},
        {"DTREnable 0", IndexDTREnable, 0, 0, 0, dtr},
        {"RTSEnable 0", IndexRTSEnable, 0, 0, 0, rts},
        {"RTSEnable 2 is True", IndexRTSEnable, 2, 0, -1, rts},
        {"NullDiscard 1 is True", IndexNullDiscard, 1, 0, -1, nullDiscard},
        {"AutoProcess 3", IndexAutoProcess, 3, 0, 3, autoProcess},
        {"CursorType 1", IndexCursorType, 1, 0, 1, cursorType},
        {"FastScroll -1", IndexFastScroll, 0xFFFF, 0, -1, fastScroll},
        {"SmoothScroll -1", IndexSmoothScroll, 0xFFFF, 0, -1, smoothScroll},
        {"XferProtocol 5", IndexXferProtocol, 5, 0, 5, protocol},
        {"XferStatusDialog 2", IndexXferStatusDialog, 2, 0, 2, dialog},
    };
    for (const Row& row : rows) {
        Create();
        const ControlInstance before = record();
        EXPECT_EQ(Set(row.index, row.value), row.result) << row.what;
        EXPECT_EQ(row.field(record()), row.stored) << row.what;
        if (row.result != 0) {
            EXPECT_TRUE(Unchanged(before)) << row.what;
        }
    }
}

// A port that is open refuses what only a closed port may change; a running
// transfer refuses its options.
TEST_F(PropertiesTest, RefusedWhileOpenOrTransferring) {
    struct Row {
        const char* what;
        bool open;
        WORD direction;
        WORD index;
        LPARAM value;
    };
    const Row rows[] = {
        {"CommPort", true, 0, IndexCommPort, 5},
        {"InBufferSize", true, 0, IndexInBufferSize, 100},
        {"OutBufferSize", true, 0, IndexOutBufferSize, 100},
        {"XferProtocol during an upload", false, 1, IndexXferProtocol, 3},
        {"XferStatusDialog during a download", false, 2, IndexXferStatusDialog, 1},
    };
    for (const Row& row : rows) {
        Create();
        record().PortOpen = row.open ? -1 : 0;
        record().TransferDirection = row.direction;
        const ControlInstance before = record();
        EXPECT_EQ(Set(row.index, row.value), 70) << row.what;
        EXPECT_TRUE(Unchanged(before)) << row.what;
    }
}

TEST_F(PropertiesTest, AcceptedAndIgnored) {
    for (WORD index : {IndexCDHolding, IndexCTSHolding, IndexDSRHolding, IndexAbout,
                       IndexXferTransferred, IndexXferFileSize}) {
        const ControlInstance before = record();
        EXPECT_EQ(Set(index, -1), 0) << index;
        EXPECT_TRUE(Unchanged(before)) << index;
        EXPECT_TRUE(host().passedOn.empty()) << index;
    }
}

TEST_F(PropertiesTest, RefusedOutright) {
    const ControlInstance before = record();
    EXPECT_EQ(SetText(IndexXferSourceFilename, "a.txt"), 70);
    EXPECT_EQ(Set(IndexSelText, 0), 70);
    EXPECT_EQ(Set(IndexOutput, 0), 68) << "Output on a closed port";
    EXPECT_EQ(Set(IndexPortOpen, 0), 68) << "closing a closed port";
    EXPECT_EQ(Set(IndexInBufferCount, 1), 380);
    EXPECT_EQ(Set(IndexOutBufferCount, 0xFFFF), 380);
    EXPECT_TRUE(Unchanged(before));
    EXPECT_EQ(Set(IndexInBufferCount, 0), 0);
    EXPECT_EQ(Set(IndexOutBufferCount, 0), 0);
    EXPECT_EQ(Set(IndexEmulation, 0), 0) << "the value it has";
    EXPECT_TRUE(Unchanged(before));
}

TEST_F(PropertiesTest, SetsPassedOnToTheHost) {
    for (WORD index : {0,  4,  5,  12, 16, 17, 21, 22, 33, 34, 35, 39, 40,
                       51, 54, 55, 57, 59, 60, 73, 74, 77, 78, 82, 83, 200}) {
        host().passedOn.clear();
        EXPECT_EQ(Set(index, 0x4321), HOST_RESULT) << index;
        ASSERT_EQ(host().passedOn.size(), 1u) << index;
        const PassedOn& call = host().passedOn[0];
        EXPECT_EQ(call.message, HM_SETPROPERTY);
        EXPECT_EQ(call.wParam, index);
        EXPECT_EQ(call.lParam, 0x4321);
    }
}

TEST_F(PropertiesTest, GetsPassedOnToTheHost) {
    std::int16_t value = 0;
    for (WORD index : {0, 1, 3, 16, 28, 39, 45, 49, 64, 82, 83}) {
        host().passedOn.clear();
        EXPECT_EQ(GetWord(index, value), HOST_RESULT) << index;
        ASSERT_EQ(host().passedOn.size(), 1u) << index;
        EXPECT_EQ(host().passedOn[0].message, HM_GETPROPERTY);
        EXPECT_EQ(host().passedOn[0].wParam, index);
    }
}

TEST_F(PropertiesTest, LineStatesAndQueueCountsOfAClosedPort) {
    for (WORD index : {IndexCDHolding, IndexCTSHolding, IndexDSRHolding, IndexInBufferCount,
                       IndexOutBufferCount}) {
        std::int16_t value = 0;
        EXPECT_EQ(GetWord(index, value), 0) << index;
        EXPECT_EQ(value, 0) << index;
    }
}

TEST_F(PropertiesTest, WriteOnlyGetsAreRefused) {
    for (WORD index : {IndexOutput, IndexDownload, IndexUpload}) {
        std::int16_t value = 0;
        EXPECT_EQ(GetWord(index, value), 70) << index;
        EXPECT_EQ(value, 0x5555) << "nothing stored for " << index;
    }
}

TEST_F(PropertiesTest, CursorReadsOneBased) {
    std::int16_t value = 0;
    EXPECT_EQ(GetWord(IndexCursorRow, value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(GetWord(IndexCursorColumn, value), 0);
    EXPECT_EQ(value, 1);
    record().CursorRow = 24;
    record().CursorColumn = 79;
    GetWord(IndexCursorRow, value);
    EXPECT_EQ(value, 25);
    GetWord(IndexCursorColumn, value);
    EXPECT_EQ(value, 80);
}

TEST_F(PropertiesTest, ColoursMakeTheAttributes) {
    struct Step {
        WORD index;
        LPARAM value;
        LRESULT result;
        WORD current;  // NormalAttribute follows; ReverseAttribute has the nibbles swapped
    };
    const Step steps[] = {
        {IndexForeColor, 4, 0, 0x14},    {IndexBackColor, 14, 0, 0xE4},
        {IndexForeColor, 16, 380, 0xE4}, {IndexBackColor, 0xFFFF, 380, 0xE4},
        {IndexForeColor, 15, 0, 0xEF},   {IndexBackColor, 0, 0, 0x0F},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(Set(step.index, step.value), step.result);
        EXPECT_EQ(record().CurrentAttribute, step.current);
        if (step.result == 0) {
            EXPECT_EQ(record().NormalAttribute, step.current);
            EXPECT_EQ(record().ReverseAttribute,
                      ((step.current & 0x0F) << 4) | (step.current >> 4));
        }
        std::int16_t fore = 0;
        std::int16_t back = 0;
        EXPECT_EQ(GetWord(IndexForeColor, fore), 0);
        EXPECT_EQ(GetWord(IndexBackColor, back), 0);
        EXPECT_EQ(fore, step.current & 0x0F);
        EXPECT_EQ(back, step.current >> 4);
    }
}

TEST_F(PropertiesTest, ColumnsAndRowsOfAControlWithoutEmulation) {
    struct Case {
        const char* what;
        std::int16_t scrollRows;
        WORD index;
        LPARAM value;
        LRESULT result;
        std::int16_t columns;
        std::int16_t rows;
    };
    const Case cases[] = {
        {"Rows 819: 65520 cells", 0, IndexRows, 819, 0, 80, 819},
        {"Columns 0", 0, IndexColumns, 0, 380, 80, 25},
        {"Rows -1", 0, IndexRows, 0xFFFF, 380, 80, 25},
        {"Columns 2622: 65550 cells", 0, IndexColumns, 2622, 380, 80, 25},
        {"Columns 40000 is negative", 0, IndexColumns, 40000, 380, 80, 25},
        {"Columns 132", 0, IndexColumns, 132, 0, 132, 25},
        {"scroll-back 400 x 81 fits", 400, IndexColumns, 81, 0, 81, 25},
        {"scroll-back 400 x 200 would overflow its block", 400, IndexColumns, 200, 380, 80, 25},
    };
    for (const Case& c : cases) {
        Create();
        ASSERT_EQ(Set(IndexScrollRows, c.scrollRows), 0);
        record().SelStartRow = 3;
        record().SelEndColumn = 7;
        EXPECT_EQ(Set(c.index, c.value), c.result) << c.what;
        EXPECT_EQ(record().Columns, c.columns) << c.what;
        EXPECT_EQ(record().Rows, c.rows) << c.what;
        EXPECT_EQ(record().SelStartRow, 0) << c.what << ": the selection is emptied";
        EXPECT_EQ(record().SelEndColumn, 0) << c.what;
        EXPECT_EQ(record().ScreenText, 0u) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(record().ScrollBackText, 0u) << c.what << ": no grid without an emulation";
        }
    }
}

TEST_F(PropertiesTest, CellLimitIsExact) {
    EXPECT_EQ(Set(IndexColumns, 2), 0);
    EXPECT_EQ(Set(IndexRows, 32767), 0) << "65534 cells";
    EXPECT_EQ(Set(IndexColumns, 3), 380);
    EXPECT_EQ(Set(IndexRows, 21845), 0);
    EXPECT_EQ(Set(IndexColumns, 3), 380) << "65535 cells";
}

TEST_F(PropertiesTest, ResizingClampsTheCursorAndTellsTheHost) {
    record().CursorRow = 24;
    record().CursorColumn = 79;
    EXPECT_EQ(Set(IndexColumns, 40), 0);
    EXPECT_EQ(Set(IndexRows, 10), 0);
    EXPECT_EQ(record().CursorColumn, 39);
    EXPECT_EQ(record().CursorRow, 9);
    EXPECT_EQ(host().notifyChangedCalls, 2);
    host().version = HOST_VERSION_100;
    EXPECT_EQ(Set(IndexRows, 12), 0);
    EXPECT_EQ(host().notifyChangedCalls, 2);
}

TEST_F(PropertiesTest, NotificationAsWrittenByTheHost) {
    struct Case {
        bool open;
        std::int16_t written;
        std::int16_t stored;
    };
    for (const Case& c : {Case{false, 5, 1}, Case{false, 0, 0}, Case{true, 5, 5}}) {
        record().PortOpen = c.open ? -1 : 0;
        record().Notification = c.written;
        EXPECT_EQ(Set(IndexNotification, c.written), 0);
        EXPECT_EQ(record().Notification, c.stored);
    }
}

TEST_F(PropertiesTest, TransferFileNames) {
    EXPECT_EQ(SetText(IndexXferDestFilename, "out.bin"), 70) << "only while preparing a file";
    EXPECT_EQ(record().XferDestName[0], '\0');

    record().XferStatus = 2;
    EXPECT_EQ(SetText(IndexXferDestFilename, "out.bin"), 0);
    std::string name;
    EXPECT_EQ(GetText(IndexXferDestFilename, name), 0);
    EXPECT_EQ(name, "out.bin");

    const std::string longName(129, 'n');
    EXPECT_EQ(SetText(IndexXferDestFilename, longName.c_str()), 380)
        << "the field holds 128 characters";
    GetText(IndexXferDestFilename, name);
    EXPECT_EQ(name, "out.bin") << "a refused name stores nothing";
    EXPECT_EQ(record().ReverseScreen, 0) << "the field after the name is untouched";

    std::strcpy(record().XferSourceName, "in.bin");
    EXPECT_EQ(GetText(IndexXferSourceFilename, name), 0);
    EXPECT_EQ(name, "in.bin");
}

TEST_F(PropertiesTest, ScrollRowsMakesAnEmptyScrollBack) {
    const ControlInstance before = record();
    EXPECT_EQ(Set(IndexScrollRows, 0xFFFF), 380);
    EXPECT_EQ(Set(IndexScrollRows, 410), 380) << "410 x 80 cells";
    EXPECT_TRUE(Unchanged(before));

    EXPECT_EQ(Set(IndexScrollRows, 400), 0) << "400 x 80 cells";
    EXPECT_EQ(record().ScrollRows, 400);
    const FARPTR text = record().ScrollBackText;
    const FARPTR attributes = record().ScrollBackAttributes;
    ASSERT_NE(text, 0u);
    ASSERT_NE(attributes, 0u);
    ASSERT_EQ(FarSize(text), 32000u);
    ASSERT_EQ(FarSize(attributes), 32000u);
    const auto* characters = static_cast<const unsigned char*>(FarDeref(text));
    const auto* colours = static_cast<const unsigned char*>(FarDeref(attributes));
    EXPECT_EQ(characters[0], ' ');
    EXPECT_EQ(characters[31999], ' ');
    EXPECT_EQ(colours[0], 0x1f);
    EXPECT_EQ(colours[31999], 0x1f);

    EXPECT_EQ(Set(IndexScrollRows, 400), 0);
    EXPECT_EQ(record().ScrollBackText, text) << "the same value keeps the blocks";
    EXPECT_EQ(Set(IndexScrollRows, 0), 0);
    EXPECT_NE(record().ScrollBackText, 0u) << "0 rows still have a block";
    EXPECT_EQ(FarDeref(text), nullptr) << "the old block is freed";
}

TEST_F(PropertiesTest, WidthAndHeightSizeTheWindow) {
    const auto windowSize = [this] {
        RECT rect{};
        GetWindowRect(window_, &rect);
        return std::pair<int, int>(rect.right - rect.left, rect.bottom - rect.top);
    };
    EXPECT_EQ(Set(IndexWidth, 1500), 0);
    EXPECT_EQ(record().Width, 1500);
    EXPECT_EQ(windowSize(), std::make_pair(100, 56));
    EXPECT_EQ(Set(IndexHeight, 300), 0);
    EXPECT_EQ(windowSize(), std::make_pair(100, 20));

    SetWindowPos(window_, 0, 0, 0, 10, 10, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(Set(IndexWidth, 0), 0);
    EXPECT_EQ(record().Width, 1500) << "0 keeps the stored width";
    EXPECT_EQ(windowSize(), std::make_pair(100, 20)) << "and applies the size again";
}

TEST_F(PropertiesTest, ViewOptionsOfAControlWithoutEmulation) {
    EXPECT_EQ(Set(IndexAutoSize, 0xFFFF), 0);
    EXPECT_EQ(record().AutoSize, -1);
    EXPECT_EQ(Set(IndexAutoScroll, 0), 0);
    EXPECT_EQ(Set(IndexColorFilter, 2), 0);
    EXPECT_EQ(record().ColorFilter, 2);
    EXPECT_EQ(Set(IndexColorFilter, 2), 0);
    // Without a terminal view there is nothing to follow; the value is kept.
    EXPECT_EQ(Set(IndexAutoScroll, 3), 0);
    EXPECT_EQ(record().AutoScroll, 3);
}

// Rows whose subsystem is not built answer "no such property", never success.
}  // namespace
}  // namespace controltest
