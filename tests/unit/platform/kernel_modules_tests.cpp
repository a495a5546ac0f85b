#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gdi/surface.h"
#include "vexplat/gdi.h"
#include "vexplat/kernel.h"
#include "vexplat/module.h"

namespace {

bool isLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

std::string realPath(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? resolved : "";
}

template <typename Fn>
Fn entry(HINSTANCE module, const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

class KernelModules : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibrary(PLATFORM_TEST_MODULE);
        ASSERT_NE(module_, 0) << vexplat::lastModuleError();
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
    }
    HINSTANCE module_ = 0;
};

TEST_F(KernelModules, LibMainRunsWithTheHandleAndCanLoadResources) {
    EXPECT_GE(module_, 32);
    EXPECT_EQ(entry<HINSTANCE (*)()>(module_, "TestModuleHandle")(), module_);
    const HICON icon = entry<HICON (*)()>(module_, "TestStartupIcon")();
    EXPECT_NE(icon, 0);
    EXPECT_EQ(LoadIcon(module_, MAKEINTRESOURCE(1)), icon);  // icons are shared
    EXPECT_EQ(GetProcAddress(module_, "NoSuchEntry"), nullptr);
    // The module's own symbols only, not those of the libraries it uses.
    EXPECT_EQ(GetProcAddress(module_, "GlobalAlloc"), nullptr);
}

TEST_F(KernelModules, FileNameIsTheAbsolutePath) {
    char buffer[PATH_MAX];
    const std::string expected = realPath(PLATFORM_TEST_MODULE);
    EXPECT_EQ(GetModuleFileName(module_, buffer, sizeof buffer),
              static_cast<std::int16_t>(expected.size()));
    EXPECT_EQ(buffer, expected);

    char small[5] = "zzzz";
    EXPECT_EQ(GetModuleFileName(module_, small, sizeof small), 4);
    EXPECT_EQ(std::string(small), expected.substr(0, 4));

    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    EXPECT_GT(GetModuleFileName(vexplat::programModule(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, self);
    EXPECT_EQ(GetModuleFileName(0, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(KernelModules, ResourcesByNumberAndByNameWithoutCase) {
    const HBITMAP numbered = LoadBitmap(module_, MAKEINTRESOURCE(5000));
    ASSERT_NE(numbered, 0);
    BITMAP description{};
    EXPECT_EQ(GetObject(numbered, 14, &description), 14);
    EXPECT_EQ(description.bmWidth, 3);
    EXPECT_EQ(description.bmHeight, 2);
    const HBITMAP named = LoadBitmap(module_, "PICTURE");
    EXPECT_NE(named, 0);
    EXPECT_NE(named, numbered);  // each bitmap load is the caller's to delete
    EXPECT_EQ(LoadBitmap(module_, MAKEINTRESOURCE(5003)), 0);
    EXPECT_EQ(LoadBitmap(module_, "Picture2"), 0);
    EXPECT_TRUE(DeleteObject(numbered));
    EXPECT_TRUE(DeleteObject(named));

    EXPECT_NE(vexplat::findResource(module_, RESOURCE_DIALOG, "AboutDlg"), nullptr);
    EXPECT_EQ(vexplat::findResource(module_, RESOURCE_BITMAP, "AboutDlg"), nullptr);
    EXPECT_EQ(LoadIcon(module_, MAKEINTRESOURCE(2)), 0);
    EXPECT_EQ(LoadIcon(0, MAKEINTRESOURCE(1)), 0);
}

TEST_F(KernelModules, LoadStringCopiesAtMostSizeMinusOne) {
    char buffer[250];
    EXPECT_EQ(LoadString(module_, 100, buffer, 250), 5);
    EXPECT_STREQ(buffer, "Hello");
    EXPECT_EQ(LoadString(module_, 101, buffer, 4), 3);
    EXPECT_STREQ(buffer, "Sec");
    std::strcpy(buffer, "stale");
    EXPECT_EQ(LoadString(module_, 104, buffer, 250), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(LoadString(module_, 100, buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(KernelModules, IconDrawsAtNaturalSizeWithTransparency) {
    const HICON icon = LoadIcon(module_, MAKEINTRESOURCE(1));
    vexplat::Surface surface;
    surface.resize(3, 3);
    surface.fill(RECT{0, 0, 3, 3}, 0x777777u);
    vexplat::DrawTarget target{0, &surface, 1, 1, RECT{0, 0, 3, 3}};
    const HDC dc = vexplat::createDeviceContext(target);
    EXPECT_TRUE(DrawIcon(dc, 0, 0, icon));
    vexplat::destroyDeviceContext(dc);
    EXPECT_EQ(surface.at(1, 1), 0xFF0000u);
    EXPECT_EQ(surface.at(2, 1), 0x777777u);  // transparent pixel
    EXPECT_EQ(surface.at(1, 2), 0x00FF00u);
    EXPECT_EQ(surface.at(2, 2), 0x000001u);
    EXPECT_EQ(surface.at(0, 0), 0x777777u);
}

TEST_F(KernelModules, LoadsAreCountedAndWepRunsAtTheLastFree) {
    int unloads = 0;
    entry<void (*)(int*)>(module_, "TestSetUnloadFlag")(&unloads);
    EXPECT_EQ(LoadLibrary(PLATFORM_TEST_MODULE), module_);
    FreeLibrary(module_);
    EXPECT_EQ(unloads, 0);
    EXPECT_TRUE(isLoaded(PLATFORM_TEST_MODULE));
    FreeLibrary(module_);
    EXPECT_EQ(unloads, 1);
    EXPECT_FALSE(isLoaded(PLATFORM_TEST_MODULE));
    EXPECT_EQ(GetProcAddress(module_, "TestModuleHandle"), nullptr);
    EXPECT_EQ(LoadString(module_, 100, nullptr, 0), 0);
    FreeLibrary(module_);  // a stale handle is harmless
    module_ = 0;
}

TEST(KernelModuleLoad, RefusedOrMissingModulesFail) {
    EXPECT_EQ(LoadLibrary(PLATFORM_REFUSING_MODULE), 0);
    EXPECT_NE(vexplat::lastModuleError().find("LibMain"), std::string::npos);
    EXPECT_FALSE(isLoaded(PLATFORM_REFUSING_MODULE));

    EXPECT_EQ(LoadLibrary("/nonexistent/libnothing.so"), 0);
    EXPECT_FALSE(vexplat::lastModuleError().empty());
    EXPECT_EQ(LoadLibrary(nullptr), 0);
}

}  // namespace
