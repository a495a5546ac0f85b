// What received bytes become before the screen: picocom's maps (a table of
// bytes and what each map makes of them), UTF-8 in code page 437, tio's hex
// display and timestamps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "byte_maps.h"
#include "receive_view.h"

namespace {

using namespace vexterm;
using namespace std::chrono_literals;

ByteMaps maps(const char* names) {
    std::string unknown;
    return parseByteMaps(names, unknown).value();
}

std::string mapped(ByteMaps m, std::string_view bytes) {
    std::string out;
    for (char b : bytes) applyByteMaps(m, b, out);
    return out;
}

TEST(ByteMaps, AsPicocomMapsEachByte) {
    struct Case {
        const char* maps;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", "a\r\n\b\x7F", "a\r\n\b\x7F"},
        {"crlf", "a\rb\n", "a\nb\n"},
        {"crcrlf", "a\rb\n", "a\r\nb\n"},
        {"igncr", "a\r\nb", "a\nb"},
        {"lfcr", "a\r\n", "a\r\r"},
        {"lfcrlf", "a\nb", "a\r\nb"},
        {"ignlf", "a\r\nb", "a\rb"},
        {"delbs", "\x7F\b", "\b\b"},
        {"bsdel", "\x7F\b", "\x7F\x7F"},
        {"spchex", "\x01\t\r\n\x1B\x7F ", "[01]\t\r\n[1b][7f] "},
        {"tabhex,crhex,lfhex", "\t\r\n", "[09][0d][0a]"},
        {"8bithex", "\xC3\xA9z", "[c3][a9]z"},
        {"nrmhex", "A~\r", "[41][7e]\r"},
        // The first map that takes a byte wins, in picocom's order.
        {"crcrlf,crlf", "\r", "\n"},
        {"igncr,crhex", "\r", ""},
        {"delbs,spchex", "\x7F\x02", "\b[02]"},
        {"CRLF,,LfCr", "\r\n", "\n\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(mapped(maps(c.maps), c.in), c.out) << c.maps;
    std::string unknown;
    EXPECT_FALSE(parseByteMaps("crlf,nosuch", unknown));
    EXPECT_EQ(unknown, "nosuch");
}

const auto NOON = WallClock::time_point(std::chrono::seconds(1798286400)) + 123456us;

class ReceiveViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(ReceiveViewTest, Utf8ShowsInCodePage437AcrossReads) {
    ReceiveView view({0, Charset::Utf8, false, Timestamps::Off, 0});
    EXPECT_TRUE(view.active());
    EXPECT_EQ(view.received("caf\xC3", NOON), "caf");
    EXPECT_TRUE(view.holding());
    EXPECT_EQ(view.received("\xA9 \xE2\x94", NOON), "\x82 ");
    EXPECT_EQ(view.received("\x80\x1b[1m\xE6\xBC\xA2|\xC0", NOON),
              "\xC4\x1b[1m" + std::string{REPLACEMENT} + " |" + REPLACEMENT);
    // Combining marks join the letter before; a cut-short end shows once flushed.
    EXPECT_EQ(view.received("e\xCC\x81\xF0\x9F", NOON), "e");
    EXPECT_EQ(view.flush(NOON), std::string{REPLACEMENT});
    EXPECT_FALSE(view.holding());
    // Code page 437 and no maps: nothing to do.
    EXPECT_FALSE(ReceiveView({0, Charset::Cp437, false, Timestamps::Off, 0}).active());
    ReceiveView raw({maps("crcrlf"), Charset::Cp437, false, Timestamps::Off, 0});
    EXPECT_EQ(raw.received("\x82\r", NOON), "\x82\r\n");
}

TEST_F(ReceiveViewTest, TimestampsStartEachLine) {
    ReceiveView view({maps("crcrlf"), Charset::Utf8, false, Timestamps::Clock, 0});
    EXPECT_EQ(view.received("one\rtw", NOON), "[12:00:00.123] one\r\n[12:00:00.123] tw");
    EXPECT_EQ(view.received("o\r\r", NOON + 2s), "o\r\n\r\n");
    EXPECT_EQ(view.received("x", NOON + 3s), "[12:00:03.123] x");

    struct Case {
        Timestamps format;
        const char* first;
        const char* second;  // 1.5 s later
    };
    const Case cases[] = {
        {Timestamps::SinceStart, "[00:00:00.000] ", "[00:00:01.500] "},
        {Timestamps::SincePrevious, "[00:00:00.000] ", "[00:00:01.500] "},
        {Timestamps::Iso8601, "[2026-12-26T12:00:00.123] ", "[2026-12-26T12:00:01.623] "},
        {Timestamps::Epoch, "[1798286400.123] ", "[1798286401.623] "},
        {Timestamps::EpochMicroseconds, "[1798286400.123456] ", "[1798286401.623456] "},
    };
    for (const Case& c : cases) {
        ReceiveView formatted({0, Charset::Cp437, false, c.format, 0});
        EXPECT_EQ(formatted.received("a\n", NOON), std::string(c.first) + "a\n");
        EXPECT_EQ(formatted.received("b", NOON + 1500ms), std::string(c.second) + "b");
    }
}

TEST_F(ReceiveViewTest, HexShowsEveryByteAndStampsAfterAPause) {
    ReceiveView hex({maps("crlf"), Charset::Utf8, true, Timestamps::Off, 0});
    EXPECT_EQ(hex.received("A\r\n\xFF", NOON), "41 0d 0a ff ");
    EXPECT_EQ(hex.echoed("z"), "7a ");
    ReceiveView stamped({0, Charset::Cp437, true, Timestamps::Clock, 0});
    EXPECT_EQ(stamped.received("\x01", NOON), "[12:00:00.123] 01 ");
    EXPECT_EQ(stamped.received("\x02", NOON + 100ms), "02 ");
    EXPECT_EQ(stamped.received("\x03", NOON + 400ms), "\r\n[12:00:00.523] 03 ");
    // tio's hexN: a new line every N bytes, however the reads are cut.
    ReceiveView wide({0, Charset::Cp437, true, Timestamps::Off, 3});
    std::string shown = wide.received("ab", NOON);
    shown += wide.received("cde", NOON);
    shown += wide.received("fg", NOON);
    EXPECT_EQ(shown, "61 62 63 \r\n64 65 66 \r\n67 ");
    ReceiveView wideStamped({0, Charset::Cp437, true, Timestamps::Clock, 2});
    EXPECT_EQ(wideStamped.received("abc", NOON), "[12:00:00.123] 61 62 \r\n[12:00:00.123] 63 ");
}

TEST_F(ReceiveViewTest, EchoIsDecodedApartFromTheLine) {
    ReceiveView view({maps("crcrlf"), Charset::Utf8, false, Timestamps::Clock, 0});
    EXPECT_EQ(view.received("\xC3", NOON), "");
    EXPECT_EQ(view.echoed("\xC3\xA9\r"), "\x82\r") << "no maps, no timestamps on the echo";
    EXPECT_EQ(view.received("\xA9", NOON), "[12:00:00.123] \x82");
}

}  // namespace
