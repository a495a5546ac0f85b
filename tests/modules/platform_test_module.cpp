// A module for the loader tests: resources, LibMain and WEP. Built twice; the
// REFUSE_LOAD build answers 0 from LibMain.
#include "vexplat/kernel.h"

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uint32_t OPAQUE = 0xFF000000u;
const std::uint32_t ICON_PIXELS[] = {OPAQUE | 0xFF0000, 0x00000000, OPAQUE | 0x00FF00,
                                     OPAQUE | 0x000001};
const ImageResource ICON{2, 2, ICON_PIXELS};
const std::uint32_t BITMAP_PIXELS[] = {1, 2, 3, 4, 5, 6};
const ImageResource BITMAP_IMAGE{3, 2, BITMAP_PIXELS};

HINSTANCE self = 0;
HICON iconAtStartup = 0;
int* unloadFlag = nullptr;

}  // namespace

TEST_EXPORT const ResourceEntry ModuleResources[] = {
    {RESOURCE_ICON, 1, nullptr, &ICON},
    {RESOURCE_BITMAP, 5000, nullptr, &BITMAP_IMAGE},
    {RESOURCE_BITMAP, 0, "Picture", &BITMAP_IMAGE},
    {RESOURCE_DIALOG, 0, "ABOUTDLG", "dialog template"},
    {RESOURCE_STRING, 100, nullptr, "Hello"},
    {RESOURCE_STRING, 101, nullptr, "Second string"},
    {RESOURCE_END, 0, nullptr, nullptr},
};

TEST_EXPORT BOOL LibMain(HINSTANCE module) {
    self = module;
    iconAtStartup = LoadIcon(module, MAKEINTRESOURCE(1));
#ifdef REFUSE_LOAD
    return 0;
#else
    return 1;
#endif
}

TEST_EXPORT int WEP(int) {
    if (unloadFlag) *unloadFlag += 1;
    return 1;
}

TEST_EXPORT HINSTANCE TestModuleHandle() { return self; }
TEST_EXPORT HICON TestStartupIcon() { return iconAtStartup; }
TEST_EXPORT void TestSetUnloadFlag(int* flag) { unloadFlag = flag; }
