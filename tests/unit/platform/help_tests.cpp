// The help engine: reading reference files, key lists, the fallback to the
// contents page, and the multi-key record as a caller builds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "vexplat/help.h"
#include "vexplat/loop.h"
#include "vexplat/testing.h"

namespace {

constexpr const char* FILE_TEXT =
    ".# a comment\n"
    "before the first page: ignored\n"
    ".page Contents\n"
    ".key C TOP\n"
    "The contents.\n"
    "\n"
    ".page Speed\n"
    ".key P SPEED\n"
    ".key K rate\n"
    "How fast.\n"
    ".key P not a key: the text has begun\n"
    "\n\n";

class HelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Empties the request log that earlier tests in the process may have filled, so the tests
        // can count from zero.
        vexplat::takeHelpRequests();
        char name[] = "/tmp/helptestXXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        std::ofstream(path_) << FILE_TEXT;
    }
    void TearDown() override { unlink(path_.c_str()); }

    // A HELP_MULTIKEY record as the control builds it.
    BOOL multiKey(char letter, const std::string& key, const std::string& file) {
        unsigned char record[64] = {};
        // The size counts its own two bytes, the letter and the closing zero: "SPEED" gives 5 + 4
        // = 9. With 64 bytes in the record a key may have up to 60 characters.
        const auto size = static_cast<WORD>(key.size() + 4);
        std::memcpy(record, &size, 2);
        record[2] = static_cast<unsigned char>(letter);
        std::memcpy(record + 3, key.c_str(), key.size() + 1);
        return WinHelp(0, file.c_str(), HELP_MULTIKEY, reinterpret_cast<std::uintptr_t>(record));
    }

    std::string path_;
};

TEST_F(HelpTest, PagesTheirKeysAndTheirText) {
    const auto pages = vexplat::help::parse(FILE_TEXT);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].title, "Contents");
    EXPECT_EQ(pages[0].lines, std::vector<std::string>{"The contents."});
    EXPECT_EQ(pages[1].keys.size(), 2u);
    EXPECT_EQ(pages[1].lines,
              (std::vector<std::string>{"How fast.", ".key P not a key: the text has begun"}));
    // find returns a pointer into pages, so the result is good only as long as that vector lives
    // unchanged.
    EXPECT_EQ(vexplat::help::find(pages, 'P', "speed"), &pages[1]) << "keys ignore case";
    EXPECT_EQ(vexplat::help::find(pages, 'V', "SPEED"), nullptr) << "each letter its own list";
}

TEST_F(HelpTest, AKeyFindsItsPageAndAMissingKeyTheContents) {
    struct Case {
        char letter;
        const char* key;
        const char* page;
        bool fallback;
    };
    const Case cases[] = {
        {'P', "SPEED", "Speed", false},
        {'C', "TOP", "Contents", false},
        {'P', "NOSUCH", "Contents", true},
        {'K', "SPEED", "Contents", true},
    };
    // 'K' with SPEED falls back because that key is listed under 'P' only; the fallback still
    // counts as success.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(multiKey(c.letter, c.key, path_), TRUE16);
        // Taking the requests also clears them, so each case sees just its own.
        const auto requests = vexplat::takeHelpRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].file, path_);
        EXPECT_EQ(requests[0].command, HELP_MULTIKEY);
        EXPECT_EQ(requests[0].letter, c.letter);
        EXPECT_EQ(requests[0].key, c.key);
        EXPECT_EQ(requests[0].page, c.page);
        EXPECT_EQ(requests[0].fallback, c.fallback);
    }
}

TEST_F(HelpTest, ARecordsKeyEndsWithinTheRecord) {
    // A size that stops short of the key's zero: the key is cut there.
    unsigned char record[16] = {8, 0, 'P', 'S', 'P', 'E', 'E', 'D', 'X', 'Y', 0};
    // Size 8 leaves 8 - 2 - 1 = 5 bytes for the key, so "SPEED" ends before the X although no zero
    // stands there.
    WinHelp(0, path_.c_str(), HELP_MULTIKEY, reinterpret_cast<std::uintptr_t>(record));
    const auto requests = vexplat::takeHelpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].key, "SPEED");
    EXPECT_EQ(requests[0].page, "Speed");
}

TEST_F(HelpTest, AFileThatIsNowhereFailsAndIsStillRecorded) {
    EXPECT_EQ(multiKey('P', "SPEED", "no-such-help-file.hlp"), FALSE16);
    // The file exists, but the command is unknown, so this fails for another reason and is logged
    // all the same.
    EXPECT_EQ(WinHelp(0, path_.c_str(), 0x7777, 0), FALSE16);
    const auto requests = vexplat::takeHelpRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].page.empty());
}

}  // namespace
