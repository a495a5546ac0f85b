// Memory, files, ticks, modules and resources.
#pragma once

#include "vexplat/types.h"

constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

constexpr std::int16_t OF_READ = 0x0000;
constexpr std::int16_t OF_WRITE = 0x0001;
constexpr std::int16_t OF_READWRITE = 0x0002;
constexpr std::int16_t OF_SHARE_DENY_WRITE = 0x0020;

// Largest far-heap block, as on the segmented original.
constexpr DWORD FAR_BLOCK_MAX = 65534;

// Resources a module carries. A control module exports a table named
// `ModuleResources`, ended by an entry of type 0.
enum ResourceType : WORD {
    RESOURCE_END = 0,
    RESOURCE_ICON = 1,
    RESOURCE_BITMAP = 2,
    RESOURCE_DIALOG = 5,
    RESOURCE_STRING = 6,
};

// Icons and bitmaps: width x height pixels, rows top first, 0x00RRGGBB;
// pixels of icons with alpha 0 (0xFF000000 clear) are transparent.
struct ImageResource {
    WORD width;
    WORD height;
    const std::uint32_t* pixels;
};

struct ResourceEntry {
    WORD type;
    WORD id;           // numeric id, or 0 when named
    const char* name;  // matched without regard to case; null when numbered
    const void* data;  // ImageResource for icons and bitmaps, text for strings
};

extern "C" {

DWORD GetTickCount();

HGLOBAL GlobalAlloc(UINT flags, DWORD size);
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);

// The far heap: blocks of 0..FAR_BLOCK_MAX bytes (a 0-byte block is usable),
// zero-filled, named by 32-bit handles. 0 on failure.
FARPTR FarAlloc(DWORD size);
void FarFree(FARPTR block);
void* FarDeref(FARPTR block);
DWORD FarSize(FARPTR block);
// Drops the first `count` bytes of the block (all of it when `count` is its size
// or more): the rest moves to its start and zero bytes fill its end, the size
// unchanged. Done often on one block (a scroll-back retiring rows), this costs
// about `count` bytes, not the block's size. Pointers from FarDeref of that
// block are stale afterwards. FALSE16 when the handle names no block.
BOOL FarDropFront(FARPTR block, DWORD count);

HFILE _lopen(const char* path, std::int16_t mode);
HFILE _lcreat(const char* path, std::int16_t attributes);
LONG _llseek(HFILE file, LONG offset, std::int16_t origin);
UINT _lread(HFILE file, void* buffer, UINT count);
UINT _lwrite(HFILE file, const void* buffer, UINT count);
HFILE _lclose(HFILE file);

// Modules: LoadLibrary opens a shared object, gives it a 16-bit handle and
// calls its `LibMain(handle)` when it has one; a zero answer fails the load.
// A failed load answers 0 (module handles are 32 and above); see
// vexplat/module.h for the reason and for the program's own handle.
HINSTANCE LoadLibrary(const char* path);
void FreeLibrary(HINSTANCE module);
void* GetProcAddress(HINSTANCE module, const char* name);
std::int16_t GetModuleFileName(HINSTANCE module, char* buffer, std::int16_t size);
UINT WinExec(const char* commandLine, UINT show);

HICON LoadIcon(HINSTANCE module, const char* name);
HBITMAP LoadBitmap(HINSTANCE module, const char* name);
std::int16_t LoadString(HINSTANCE module, UINT id, char* buffer, std::int16_t size);
}

// MAKEINTRESOURCE: a numeric resource id passed where a name is expected.
inline const char* MAKEINTRESOURCE(WORD id) {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(id));
}
inline bool IS_INTRESOURCE(const char* name) {
    return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF;
}
