// The help engine: WinHelp and the reference files it reads.
//
// A help file is text: pages, each opened by a line `.page TITLE`, then its
// keys, one `.key LETTER KEY` line each (LETTER names the key list: any
// printable character), then the page's text as it is shown. Lines before the
// first page and lines starting with `.#` are comments. The first page is the
// contents page.
//
// A file name without a directory is looked for beside each loaded module,
// then beside the program. The page is shown in the display that runs: a
// window of its own with a scroll bar (Esc closes it, the arrows and page keys
// move it), on the desktop and on the terminal alike; the headless display
// shows nothing. Every request is recorded (vexplat/testing.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexplat/types.h"

constexpr UINT HELP_CONTEXT = 0x0001;
constexpr UINT HELP_QUIT = 0x0002;
constexpr UINT HELP_CONTENTS = 0x0003;
constexpr UINT HELP_KEY = 0x0101;
constexpr UINT HELP_MULTIKEY = 0x0201;

// HELP_MULTIKEY's record: 16-bit size of the whole record, the key list's
// letter, then the zero-ended key.
#pragma pack(push, 1)
struct MULTIKEYHELP {
    WORD mkSize;
    BYTE mkKeylist;
    char szKeyphrase[1];
};
#pragma pack(pop)

extern "C" {
// `data`: HELP_MULTIKEY a MULTIKEYHELP, HELP_KEY a zero-ended key (list 'K').
// FALSE16 when the file cannot be read or the command is not known.
BOOL WinHelp(HWND window, const char* helpFile, UINT command, std::uintptr_t data);
}

namespace vexplat::help {

struct Page {
    std::string title;
    std::vector<std::pair<char, std::string>> keys;
    std::vector<std::string> lines;
};

// The pages of a help file's text.
std::vector<Page> parse(const std::string& text);
// Where a help file name leads (see above); nullopt when nowhere.
std::optional<std::string> locate(const std::string& name);
// The page with `key` in the key list `letter` (keys compare without regard
// to case), or null.
const Page* find(const std::vector<Page>& pages, char letter, const std::string& key);

// The help window now shown, or 0, and the lines it shows.
HWND shownWindow();

}  // namespace vexplat::help
