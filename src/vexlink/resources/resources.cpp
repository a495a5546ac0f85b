/*
 * Draws the module's icon, bitmaps, dialog and strings as constant data and publishes them in one
 * table. A picture starts as rows of letters; Paint combines the rows with a palette into a pixel
 * array while compiling, an ImageResource pairs that array with its size, and an entry of
 * ModuleResources points at the ImageResource under a type and a number. Several pictures share
 * one drawing and differ only in palette, so an edit to the rows changes each picture painted from
 * them. The parts sit in an unnamed namespace, which leaves the table as the way to reach them
 * from other files.
 */
#include "resources/pictures.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace {

// Icon 1: a nine-pin serial connector with its cable.
// clang-format off
constexpr const char* ConnectorIconRows[] = {
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "..KKKKKKKKKKKKKKKKKKKKKKKKKKKK..",
    "..KWWWWWWWWWWWWWWWWWWWWWWWWWWK..",
    "..KSSDDDDDDDDDDDDDDDDDDDDDDSSK..",
    "...KSSDDDDDDDDDDDDDDDDDDDDSSK...",
    "...KSSDGGDDGGDDGGDDGGDDGGDSSK...",
    "...KSSDGGDDGGDDGGDDGGDDGGDSSK...",
    "....KSSDDDDDDDDDDDDDDDDDDSSK....",
    "....KSSDDDDDDDDDDDDDDDDDDSSK....",
    "....KSSDDGGDDGGDDGGDDGGDDSSK....",
    ".....KSSDGGDDGGDDGGDDGGDSSK.....",
    ".....KSSDDDDDDDDDDDDDDDDSSK.....",
    ".....KSSDDDDDDDDDDDDDDDDSSK.....",
    "......KSSSSSSSSSSSSSSSSSSK......",
    "......KKKKKKKKKKKKKKKKKKKK......",
    ".......KBBBBBBBBBBBBBBBBK.......",
    "........KBBBBBBBBBBBBBBK........",
    ".........KBBBBBBBBBBBBK.........",
    "..........KBBBBBBBBBBK..........",
    "...........KBBBBBBBBK...........",
    "............KKKKKKKK............",
    ".............KBBBBK.............",
    ".............KBBBBK.............",
    ".............KBBBBK.............",
    ".............KBBBBK.............",
    ".............KBBBBK.............",
    ".............KBBBBK.............",
    ".............KBBBBK.............",
};
// clang-format on
constexpr std::uint32_t OPAQUE = 0xFF000000u;
// The visible colours carry 0xFF in the top byte and the clear cell is zero throughout, so 'G'
// comes to 0xFFE0B000. The bitmap palettes further down leave the top byte zero for every letter.
// The array length counts the entries and must grow with them when the drawing gains a letter.
constexpr std::array<PaletteEntry, 7> IconPalette{{
    {'.', 0x00000000u},         // clear
    {'K', OPAQUE | 0x000000u},  // outline
    {'W', OPAQUE | 0xFFFFFFu},  // shell highlight
    {'S', OPAQUE | 0xC0C0C0u},  // shell
    {'D', OPAQUE | 0x404040u},  // pin face
    {'G', OPAQUE | 0xE0B000u},  // pins
    {'B', OPAQUE | 0x0000A0u},  // hood and cable
}};
// The template arguments are width and height and have to match the drawing, here 32 rows of 32
// letters. The array has static lifetime, which the data() pointer stored in ConnectorIcon depends
// on.
constexpr auto ConnectorIconPixels = Paint<32, 32>(ConnectorIconRows, IconPalette);

// The toolbox pictures share one small connector; T takes each picture's tint.
// clang-format off
constexpr const char* ToolboxRows[] = {
    "........................",
    "........................",
    "........................",
    ".KKKKKKKKKKKKKKKKKKKKKK.",
    ".KSSSSSSSSSSSSSSSSSSSSK.",
    ".KSDDDDDDDDDDDDDDDDDDSK.",
    "..KSDGDDGDDGDDGDDGDDSK..",
    "..KSDGDDGDDGDDGDDGDDSK..",
    "..KSDDDDDDDDDDDDDDDDSK..",
    "...KSDGDDGDDGDDGDDDSK...",
    "...KSDGDDGDDGDDGDDDSK...",
    "...KSDDDDDDDDDDDDDDSK...",
    "....KSSSSSSSSSSSSSSK....",
    "....KKKKKKKKKKKKKKKK....",
    ".....KTTTTTTTTTTTTK.....",
    "......KTTTTTTTTTTK......",
    ".......KTTTTTTTTK.......",
    "........KKKKKKKK........",
    "..........KTTK..........",
    "..........KTTK..........",
    "..........KTTK..........",
    "..........KTTK..........",
    "..........KTTK..........",
    "..........KTTK..........",
};
// clang-format on
constexpr std::array<PaletteEntry, 6> ToolboxPalette(std::uint32_t tint) {
    // Five colours are fixed and only 'T' varies, so the six toolbox bitmaps differ in nothing but
    // the hood and the cable. The '.' cells are painted a solid grey here, where the icon leaves
    // them clear.
    return {{
        {'.', 0xC0C0C0u},  // button face
        {'K', 0x000000u},
        {'S', 0xE0E0E0u},
        {'D', 0x404040u},
        {'G', 0xE0B000u},
        {'T', tint},
    }};
}
// The pictures come in pairs, and the Down one takes a darker tint of the same hue: 0x0000A0 here
// becomes 0x000060 in the next line.
constexpr auto ToolboxUp = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x0000A0u));
constexpr auto ToolboxDown = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x000060u));
// With equal red, green and blue the tint is a pure grey. Its Down partner halves each channel,
// from 0x40 to 0x20.
constexpr auto ToolboxMono = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x404040u));
constexpr auto ToolboxMonoDown = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x202020u));
// The Large pair has the same 24 by 24 size and the same rows as the others; what sets it apart is
// the tint.
constexpr auto ToolboxLarge = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x2040C0u));
constexpr auto ToolboxLargeDown = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x102080u));

// Width and height are stated again because the pixel pointer carries no length. They must equal
// the Paint arguments, or a reader that trusts them would walk the array with the wrong row
// length.
constexpr ImageResource ConnectorIcon{32, 32, ConnectorIconPixels.data()};
// The digits in each name are the number the table gives the picture. The run skips 8002 and 8005,
// which have no entry in the table.
constexpr ImageResource Toolbox8000{24, 24, ToolboxUp.data()};
constexpr ImageResource Toolbox8001{24, 24, ToolboxDown.data()};
constexpr ImageResource Toolbox8003{24, 24, ToolboxMono.data()};
constexpr ImageResource Toolbox8004{24, 24, ToolboxMonoDown.data()};
constexpr ImageResource Toolbox8006{24, 24, ToolboxLarge.data()};
constexpr ImageResource Toolbox8007{24, 24, ToolboxLargeDown.data()};

// Pictures 5000, 5003 and 5006 of the About dialog: a terminal, its cable
// and a nine-pin plug, with bits on the line. One drawing in three palettes:
// full colour, the sixteen colours of a 350-line screen, and two colours.
// It fills the picture item (27 x 23 dialog units of the dialog's font).
// clang-format off
constexpr const char* AboutPictureRows[] = {
    "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK",
    "K....................................................K",
    "K.KKKKKKKKKKKKKKKKKKKKKKKK...........................K",
    "K.KDDDDDDDDDDDDDDDDDDDDDDK...........................K",
    "K.KDBBBBBBBBBBBBBBBBBBBBDK...Y.......................K",
    "K.KDBBGGGGBGGGGBGGGGBBBBDK..Y.Y.....Y..KKKKKKKKKKKK..K",
    "K.KDBBBBBBBBBBBBBBBBBBBBDK.Y...Y...YKKKKSSSSSSSSSSK..K",
    "K.KDBBGGGBGGGGBGBBBBBBBBDK......Y.Y.KKKKSSSSSSSSSSK..K",
    "K.KDBBBBBBBBBBBBBBBBBBBBDK.......Y..KKKKSYSYSYSYSYK..K",
    "K.KDBBGGBGGGGBGGGGBGGGBBDK..........KKKKSSSSSSSSSSK..K",
    "K.KDBBBBBBBBBBBBBBBBBBBBDKKKKKKKKKKKKKKKSSSSSSSSSK...K",
    "K.KDBBGBGGGGBBBBBBBBBBBBDK..........KKKKSSSSSSSSSK...K",
    "K.KDBBBBBBBBBBBBBBBBBBBBDK..........KKKKSSYSYSYSYK...K",
    "K.KDBBGGBWWBBBBBBBBBBBBBDK..........KKKKSSSSSSSSSK...K",
    "K.KDBBBBBWWBBBBBBBBBBBBBDK..........KKKKSSSSSSSSSK...K",
    "K.KDBBBBBBBBBBBBBBBBBBBBDK.............KKKKKKKKKK....K",
    "K.KDDDDDDDDDDDDDDDDDDDDDDK...........................K",
    "K.KKKKKKKKKKKKKKKKKKKKKKKK...........................K",
    "K..........DDDDDD....................................K",
    "K..........DDDDDD..........B..BBB...B...B..BBB.......K",
    "K......KKKKKKKKKKKKKK.....BB..B.B..BB..BB..B.B.......K",
    "K......KSSSSSSSSSSSSK......B..B.B...B...B..B.B.......K",
    "K......KKKKKKKKKKKKKK......B..B.B...B...B..B.B.......K",
    "K..........................B..BBB...B...B..BBB.......K",
    "K....................................................K",
    "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK",
};
// clang-format on

constexpr std::array<PaletteEntry, 8> AboutPaletteFull = {{
    {'.', 0xD4D0C8u},
    {'K', 0x000000u},
    {'D', 0x505868u},
    {'S', 0xA8B0B8u},
    {'B', 0x10308Cu},
    {'G', 0x40E070u},
    {'W', 0xF8F8F8u},
    {'Y', 0xF0C020u},
}};
// 'S' and '.' share 0xC0C0C0 here, so the plug and the keyboard have the same grey as the ground,
// and their 'K' outline alone keeps them visible.
constexpr std::array<PaletteEntry, 8> AboutPaletteSixteen = {{
    {'.', 0xC0C0C0u},
    {'K', 0x000000u},
    {'D', 0x808080u},
    {'S', 0xC0C0C0u},
    {'B', 0x000080u},
    {'G', 0x00FF00u},
    {'W', 0xFFFFFFu},
    {'Y', 0xFFFF00u},
}};
// Letters that touch need opposite values to stay apart. The screen 'B' is black, so its text 'G'
// and 'W' is white; the bits on the line, drawn in 'B' and 'Y', are black on the white ground.
constexpr std::array<PaletteEntry, 8> AboutPaletteTwo = {{
    {'.', 0xFFFFFFu},
    {'K', 0x000000u},
    {'D', 0x000000u},
    {'S', 0xFFFFFFu},
    {'B', 0x000000u},
    {'G', 0xFFFFFFu},
    {'W', 0xFFFFFFu},
    {'Y', 0x000000u},
}};
// All three calls use the same 26 rows of 54 letters, so shape and size stay equal whichever
// picture is shown, and a changed row must still read well in the two-colour palette.
constexpr auto AboutFull = Paint<54, 26>(AboutPictureRows, AboutPaletteFull);
constexpr auto AboutSixteen = Paint<54, 26>(AboutPictureRows, AboutPaletteSixteen);
constexpr auto AboutTwo = Paint<54, 26>(AboutPictureRows, AboutPaletteTwo);
// As with the toolbox images, 54 and 26 repeat the Paint arguments and have to change together
// with them.
constexpr ImageResource About5000{54, 26, AboutFull.data()};
constexpr ImageResource About5003{54, 26, AboutSixteen.data()};
constexpr ImageResource About5006{54, 26, AboutTwo.data()};

// The About dialog.
// clang-format off
constexpr DialogItemTemplate AboutItems[] = {
    {1, "button", BS_DEFPUSHBUTTON | WS_TABSTOP, 170, 50, 40, 14, "OK"},
    {1000, "button", BS_OWNERDRAW | WS_DISABLED, 9, 6, 27, 23, ""},
    {-1, "static", SS_LEFT | SS_NOPREFIX, 43, 6, 179, 10, "Vexlink Serial Communications Control "},
    {2000, "static", SS_LEFT | SS_NOPREFIX, 43, 21, 167, 8, "Copyright (c) the vexlink developers"},
    {2001, "static", SS_LEFT | SS_NOPREFIX, 43, 48, 109, 8, "Version 2.10.006"},
};
// clang-format on
// clang-format off
constexpr DialogTemplate AboutDialog{
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 18, 20, 222, 70,
    "About Vexlink Custom Control", "Helv", 8, 5, AboutItems};
// clang-format on

constexpr char CreditLine[] = "Written by the vexlink developers";
// In the table a string is given by the address of its first character, while pictures and the
// dialog are given by the address of a struct. A reader must therefore look at an entry's type
// before it uses the last field.
constexpr char MakerName[] = "The vexlink project";

}  // namespace

// A const array at namespace scope would have internal linkage; extern "C" makes it external, and
// the visibility attribute keeps it exported even when the build hides symbols by default. Entries
// go by number, except the dialog, which has number 0 and goes by its name. The table holds no
// count, so the RESOURCE_END entry has to stay last, and new entries belong before it.
extern "C" __attribute__((visibility("default"))) const ResourceEntry ModuleResources[] = {
    {RESOURCE_ICON, 1, nullptr, &ConnectorIcon},    {RESOURCE_BITMAP, 8000, nullptr, &Toolbox8000},
    {RESOURCE_BITMAP, 8001, nullptr, &Toolbox8001}, {RESOURCE_BITMAP, 8003, nullptr, &Toolbox8003},
    {RESOURCE_BITMAP, 8004, nullptr, &Toolbox8004}, {RESOURCE_BITMAP, 8006, nullptr, &Toolbox8006},
    {RESOURCE_BITMAP, 8007, nullptr, &Toolbox8007}, {RESOURCE_BITMAP, 5000, nullptr, &About5000},
    {RESOURCE_BITMAP, 5003, nullptr, &About5003},   {RESOURCE_BITMAP, 5006, nullptr, &About5006},
    {RESOURCE_DIALOG, 0, "ABOUTDLG", &AboutDialog}, {RESOURCE_STRING, 100, nullptr, CreditLine},
    {RESOURCE_STRING, 101, nullptr, MakerName},     {RESOURCE_END, 0, nullptr, nullptr},
};
