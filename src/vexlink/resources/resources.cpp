#include "resources/pictures.h"
#include "vexplat/kernel.h"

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
constexpr std::array<PaletteEntry, 7> IconPalette{{
    {'.', 0x00000000u},         // clear
    {'K', OPAQUE | 0x000000u},  // outline
    {'W', OPAQUE | 0xFFFFFFu},  // shell highlight
    {'S', OPAQUE | 0xC0C0C0u},  // shell
    {'D', OPAQUE | 0x404040u},  // pin face
    {'G', OPAQUE | 0xE0B000u},  // pins
    {'B', OPAQUE | 0x0000A0u},  // hood and cable
}};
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
    return {{
        {'.', 0xC0C0C0u},  // button face
        {'K', 0x000000u},
        {'S', 0xE0E0E0u},
        {'D', 0x404040u},
        {'G', 0xE0B000u},
        {'T', tint},
    }};
}
constexpr auto ToolboxUp = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x0000A0u));
constexpr auto ToolboxDown = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x000060u));
constexpr auto ToolboxMono = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x404040u));
constexpr auto ToolboxMonoDown = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x202020u));
constexpr auto ToolboxLarge = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x2040C0u));
constexpr auto ToolboxLargeDown = Paint<24, 24>(ToolboxRows, ToolboxPalette(0x102080u));

constexpr ImageResource ConnectorIcon{32, 32, ConnectorIconPixels.data()};
constexpr ImageResource Toolbox8000{24, 24, ToolboxUp.data()};
constexpr ImageResource Toolbox8001{24, 24, ToolboxDown.data()};
constexpr ImageResource Toolbox8003{24, 24, ToolboxMono.data()};
constexpr ImageResource Toolbox8004{24, 24, ToolboxMonoDown.data()};
constexpr ImageResource Toolbox8006{24, 24, ToolboxLarge.data()};
constexpr ImageResource Toolbox8007{24, 24, ToolboxLargeDown.data()};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ResourceEntry ModuleResources[] = {
    {RESOURCE_ICON, 1, nullptr, &ConnectorIcon},    {RESOURCE_BITMAP, 8000, nullptr, &Toolbox8000},
    {RESOURCE_BITMAP, 8001, nullptr, &Toolbox8001}, {RESOURCE_BITMAP, 8003, nullptr, &Toolbox8003},
    {RESOURCE_BITMAP, 8004, nullptr, &Toolbox8004}, {RESOURCE_BITMAP, 8006, nullptr, &Toolbox8006},
    {RESOURCE_BITMAP, 8007, nullptr, &Toolbox8007}, {RESOURCE_END, 0, nullptr, nullptr},
};
