// Basic types of the flat platform interface the control is written against.
//
// The interface keeps the 16-bit widths the control relies on: window, GDI,
// file, global-memory and module handles are 16 bits; control handles, host
// strings, counted strings and far-heap blocks are 32-bit handles that the
// platform resolves. Where the 16-bit system passed a far pointer in lParam,
// LPARAM is wide enough to carry a native pointer; values that are 32 bits by
// contract are carried in its low 32 bits.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = std::int16_t;
using UINT = std::uint16_t;
using LONG = std::int32_t;

using WPARAM = std::uint16_t;
using LPARAM = std::intptr_t;
using LRESULT = std::int32_t;

using HWND = std::uint16_t;
using HDC = std::uint16_t;
using HGDIOBJ = std::uint16_t;
using HFONT = std::uint16_t;
using HBITMAP = std::uint16_t;
using HBRUSH = std::uint16_t;
using HICON = std::uint16_t;
using HCURSOR = std::uint16_t;
using HMENU = std::uint16_t;
using HINSTANCE = std::uint16_t;
using HMODULE = std::uint16_t;
using HGLOBAL = std::uint16_t;
using HFILE = std::int16_t;
using ATOM = std::uint16_t;
using COLORREF = std::uint32_t;

// 32-bit handles resolved by the platform.
using FARPTR = std::uint32_t;  // far-heap block
using HCTL = std::uint32_t;    // control; the high word is the owner word
using HSZ = std::uint32_t;     // host string (zero-ended text)
using HLSTR = std::uint32_t;   // counted string (bytes with a length)

constexpr BOOL TRUE16 = 1;
constexpr BOOL FALSE16 = 0;
constexpr HFILE HFILE_ERROR = -1;

struct RECT {
    std::int16_t left;
    std::int16_t top;
    std::int16_t right;
    std::int16_t bottom;
};

struct POINT {
    std::int16_t x;
    std::int16_t y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = BOOL (*)(HWND, UINT, WPARAM, LPARAM);

constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return c & 0xFF; }
constexpr int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }

constexpr WORD LOWORD(std::uint32_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uint32_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr BYTE LOBYTE(WORD v) { return static_cast<BYTE>(v & 0xFF); }
constexpr BYTE HIBYTE(WORD v) { return static_cast<BYTE>((v >> 8) & 0xFF); }
constexpr std::uint32_t MAKELONG(WORD lo, WORD hi) {
    return static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16);
}
