#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vexplat/host.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace {

struct FormatCase {
    const char* expected;
    std::int16_t (*format)(char* buffer);
};

const FormatCase FORMAT_CASES[] = {
    // formats the control uses
    {"COM3", [](char* b) { return wsprintf(b, "COM%d", 3); }},
    {"9600,n,8,1", [](char* b) { return wsprintf(b, "%s,%s,%s,%s", "9600", "n", "8", "1"); }},
    {"\x1b[12;80R", [](char* b) { return wsprintf(b, "\x1b[%d;%dR", 12, 80); }},
    {"Vexlink Control Version 2.10.007",
     [](char* b) { return wsprintf(b, "Vexlink Control Version %1.1i.%02.2i.%03.3i", 2, 10, 7); }},
    {"  0012", [](char* b) { return wsprintf(b, "  %04u", 12); }},
    {"  1234", [](char* b) { return wsprintf(b, "  %04u", 1234); }},
    {"Error Code -3", [](char* b) { return wsprintf(b, "Error Code %d", -3); }},
    // 16-bit arguments unless 'l'
    {"4464", [](char* b) { return wsprintf(b, "%d", 70000); }},
    {"70000", [](char* b) { return wsprintf(b, "%ld", 70000); }},
    {"65535", [](char* b) { return wsprintf(b, "%u", -1); }},
    {"4294967295", [](char* b) { return wsprintf(b, "%lu", 0xFFFFFFFFu); }},
    {"-2147483648", [](char* b) { return wsprintf(b, "%li", INT32_MIN); }},
    {"2345", [](char* b) { return wsprintf(b, "%x", 0x12345); }},
    {"ABCDEF", [](char* b) { return wsprintf(b, "%lX", 0xABCDEF); }},
    // flags, width, precision
    {"0xff 0XFF 0", [](char* b) { return wsprintf(b, "%#x %#X %#x", 255, 255, 0); }},
    {"42   |", [](char* b) { return wsprintf(b, "%-5d|", 42); }},
    {"  -42", [](char* b) { return wsprintf(b, "%5d", -42); }},
    {"-0042", [](char* b) { return wsprintf(b, "%05d", -42); }},
    {"  007", [](char* b) { return wsprintf(b, "%5.3d", 7); }},
    {"hi  x", [](char* b) { return wsprintf(b, "%c%c%3c", 'h', 'i', 'x'); }},
    {"ab|ab  |", [](char* b) { return wsprintf(b, "%.2s|%-4s|", "abc", "ab"); }},
    {"(null)", [](char* b) { return wsprintf(b, "%s", static_cast<const char*>(nullptr)); }},
    // literal percent, unknown conversions, a format ending inside a conversion
    {"100% q", [](char* b) { return wsprintf(b, "100%% %q"); }},
    {"end", [](char* b) { return wsprintf(b, "end%-0"); }},
};

TEST(Wsprintf, FormatsByWin16Rules) {
    for (const auto& row : FORMAT_CASES) {
        char buffer[64];
        std::memset(buffer, 'X', sizeof buffer);
        const std::int16_t length = row.format(buffer);
        EXPECT_STREQ(buffer, row.expected);
        EXPECT_EQ(length, static_cast<std::int16_t>(std::strlen(row.expected))) << row.expected;
    }
}

TEST(Wsprintf, NeverWritesPast1024Bytes) {
    const std::string longText(2000, 'a');
    char buffer[2048];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(wsprintf(buffer, "%s%d", longText.c_str(), 5), 1023);
    EXPECT_EQ(buffer[1022], 'a');
    EXPECT_EQ(buffer[1023], '\0');
    EXPECT_EQ(buffer[1024], 'X');

    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(wsprintf(buffer, "%5000d", 1), 1023);
    EXPECT_EQ(buffer[1024], 'X');
}

TEST(AnsiCase, MapsCodePage1252InPlace) {
    char text[] = "Hello \xC0\xC9\xD6\xD7\xDE\xDF!";
    EXPECT_EQ(AnsiLower(text), text);
    EXPECT_STREQ(text, "hello \xE0\xE9\xF6\xD7\xFE\xDF!");
    EXPECT_EQ(AnsiUpper(text), text);
    EXPECT_STREQ(text, "HELLO \xC0\xC9\xD6\xD7\xDE\xDF!");
    char divide[] = "\xF7z";
    EXPECT_STREQ(AnsiUpper(divide), "\xF7Z");
    EXPECT_EQ(AnsiLower(nullptr), nullptr);
}

TEST(Lstrlen, CountsAndToleratesNull) {
    EXPECT_EQ(lstrlen("abc"), 3);
    EXPECT_EQ(lstrlen(""), 0);
    EXPECT_EQ(lstrlen(nullptr), 0);
    EXPECT_EQ(lstrlen(std::string(40000, 'x').c_str()), 0x7FFF);
}

TEST(RegisterWindowMessage, IsAPureFunctionOfTheName) {
    const UINT transfer = RegisterWindowMessage("TarnwellTransfer");
    // Fixed, so that separately started programs agree on it.
    EXPECT_EQ(transfer, 0xFAEA);
    EXPECT_EQ(RegisterWindowMessage("tarnwelltransfer"), transfer);
    EXPECT_EQ(RegisterWindowMessage("TarnwellTransfer"), transfer);
    EXPECT_NE(RegisterWindowMessage("OtherMessage"), transfer);
    EXPECT_EQ(RegisterWindowMessage(""), 0);
    EXPECT_EQ(RegisterWindowMessage(nullptr), 0);
}

TEST(RegisterWindowMessage, CollidingNamesGetDistinctNumbers) {
    // These two names hash to the same number.
    const UINT first = RegisterWindowMessage("msg162");
    const UINT second = RegisterWindowMessage("msg212");
    EXPECT_EQ(first, 0xCB24);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(RegisterWindowMessage("msg212"), second);
}

TEST(SystemMetrics, DescribeTheFixedScreen) {
    const std::pair<std::int16_t, std::int16_t> metrics[] = {
        {SM_CXSCREEN, 1024},     {SM_CYSCREEN, 768},     {SM_CXVSCROLL, 17},
        {SM_CYHSCROLL, 17},      {SM_CXICON, 32},        {SM_CYICON, 32},
        {SM_CXFULLSCREEN, 1024}, {SM_CYFULLSCREEN, 748}, {99, 0},
    };
    for (auto [index, value] : metrics) EXPECT_EQ(GetSystemMetrics(index), value) << index;
}

TEST(MessageBoxes, AreRecordedAndAnsweredOk) {
    vexplat::takeMessageBoxes();
    const int beeps = vexplat::messageBeepCount();
    EXPECT_EQ(
        MessageBox(7, "Error starting file transfer\nError Code 2", "Vexlink", MB_ICONSTOP | MB_OK),
        IDOK);
    EXPECT_EQ(MessageBox(0, nullptr, nullptr, MB_OK), IDOK);
    EXPECT_TRUE(MessageBeep(static_cast<UINT>(-1)));
    EXPECT_EQ(vexplat::messageBeepCount(), beeps + 1);

    const auto boxes = vexplat::takeMessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, 7);
    EXPECT_EQ(boxes[0].text, "Error starting file transfer\nError Code 2");
    EXPECT_EQ(boxes[0].caption, "Vexlink");
    EXPECT_EQ(boxes[0].type, MB_ICONSTOP);
    EXPECT_EQ(boxes[1].text, "");
    EXPECT_TRUE(vexplat::takeMessageBoxes().empty());
}

void hostEntry() {}

TEST(HostFunctionTable, IsWhatWasInstalled) {
    const HostEntry* before = HostFunctionTable();
    const HostEntry table[HOST_TABLE_ENTRIES] = {hostEntry};
    HostInstallFunctionTable(table);
    EXPECT_EQ(HostFunctionTable(), table);
    HostInstallFunctionTable(before);
}

}  // namespace
