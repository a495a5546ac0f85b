// Device contexts, fonts and text.
//
// Fonts are bitmap fonts; the stock OEM fixed font is the code-page-437 VGA
// font (8 x 16), read at run time from the console font the system ships.
#pragma once

#include "vexplat/types.h"

constexpr std::int16_t OEM_FIXED_FONT = 10;
constexpr std::int16_t SYSTEM_FONT = 13;
constexpr std::int16_t SYSTEM_FIXED_FONT = 16;

constexpr UINT ETO_OPAQUE = 0x0002;
constexpr UINT ETO_CLIPPED = 0x0004;
constexpr std::int16_t NUMCOLORS = 24;
constexpr DWORD SRCCOPY = 0x00CC0020u;

struct BITMAP {
    std::int16_t bmType;
    std::int16_t bmWidth;
    std::int16_t bmHeight;
    std::int16_t bmWidthBytes;
    BYTE bmPlanes;
    BYTE bmBitsPixel;
    std::uint32_t bmBits;
};

extern "C" {

HGDIOBJ GetStockObject(std::int16_t object);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
// Low word: width in pixels of `count` characters; high word: the cell height.
DWORD GetTextExtent(HDC dc, const char* text, std::int16_t count);
BOOL ExtTextOut(HDC dc, std::int16_t x, std::int16_t y, UINT options, const RECT* rect,
                const char* text, UINT count, const std::int16_t* spacing);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
BOOL DrawIcon(HDC dc, std::int16_t x, std::int16_t y, HICON icon);
std::int16_t GetDeviceCaps(HDC dc, std::int16_t index);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
std::int16_t GetObject(HGDIOBJ object, std::int16_t size, void* out);
BOOL BitBlt(HDC dest, std::int16_t x, std::int16_t y, std::int16_t width, std::int16_t height,
            HDC source, std::int16_t sx, std::int16_t sy, DWORD rop);
}
