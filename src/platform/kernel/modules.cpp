// Modules as shared objects, and the resources they carry.
//
// A module's entry points (LibMain, WEP, ModuleResources) are looked up in
// the module itself only: dlsym on a handle also searches the module's
// dependencies, and a dependency's symbol is not the module's.
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "gdi/objects.h"
#include "kernel/handle_table.h"
#include "vexplat/kernel.h"
#include "vexplat/module.h"

namespace vexplat {
namespace {

using LibMainFn = BOOL (*)(HINSTANCE);
using WepFn = int (*)(int);
constexpr int WEP_FREE_DLL = 0;
// Below 32 a Win16 loader answered an error code; handles stay above it.
constexpr std::uint32_t FIRST_MODULE_HANDLE = 32;
constexpr std::size_t MAX_RESOURCE_ENTRIES = 0x10000;

struct Module {
    void* library = nullptr;
    std::string path;
    std::string linkName;  // the loader's name for it, as dladdr reports
    int references = 1;
    bool program = false;
    const ResourceEntry* resources = nullptr;
    std::map<const ResourceEntry*, HICON> icons;
};

struct ModuleTable {
    std::mutex mutex;
    HandleTable<Module> modules{FIRST_MODULE_HANDLE, 0xFFFF};
    HINSTANCE program = 0;
};

ModuleTable& moduleTable() {
    static ModuleTable table;
    return table;
}

thread_local std::string lastError;

std::string absolutePath(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

std::string programPath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

void* ownSymbol(const Module& module, const char* name) {
    if (!module.library) return nullptr;  // a named module has no code
    void* symbol = dlsym(module.library, name);
    if (!symbol || module.program) return symbol;
    Dl_info info{};
    if (!dladdr(symbol, &info) || !info.dli_fname || module.linkName != info.dli_fname) {
        return nullptr;
    }
    return symbol;
}

bool nameMatches(const ResourceEntry& entry, const char* name) {
    if (IS_INTRESOURCE(name)) {
        return !entry.name && entry.id == static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
    }
    return entry.name && strcasecmp(entry.name, name) == 0;
}

const ResourceEntry* lookup(const Module& module, WORD type, const char* name) {
    if (!module.resources) return nullptr;
    for (std::size_t i = 0; i < MAX_RESOURCE_ENTRIES; ++i) {
        const ResourceEntry& entry = module.resources[i];
        if (entry.type == RESOURCE_END) break;
        if (entry.type == type && nameMatches(entry, name)) return &entry;
    }
    return nullptr;
}

void releaseIcons(Module& module) {
    for (auto& [entry, icon] : module.icons) destroyIconObject(icon);
    module.icons.clear();
}

}  // namespace

HINSTANCE programModule() {
    auto& table = moduleTable();
    std::lock_guard lock(table.mutex);
    if (table.program == 0) {
        Module module;
        module.library = dlopen(nullptr, RTLD_NOW);
        module.path = programPath();
        module.program = true;
        module.resources =
            static_cast<const ResourceEntry*>(dlsym(module.library, "ModuleResources"));
        table.program = static_cast<HINSTANCE>(table.modules.add(std::move(module)));
    }
    return table.program;
}

HINSTANCE namedModule(const std::string& path) {
    auto& table = moduleTable();
    std::lock_guard lock(table.mutex);
    HINSTANCE handle = 0;
    table.modules.forEach([&](std::uint32_t existing, Module& module) {
        if (!handle && module.program && !module.library && module.path == path)
            handle = static_cast<HINSTANCE>(existing);
    });
    if (handle) return handle;
    Module module;
    module.path = path;
    module.program = true;
    return static_cast<HINSTANCE>(table.modules.add(std::move(module)));
}

namespace {
BitmapLoad bitmapLoads;
}

BitmapLoad lastBitmapLoad() { return bitmapLoads; }

std::vector<std::string> loadedModulePaths() {
    auto& table = moduleTable();
    std::lock_guard lock(table.mutex);
    std::vector<std::string> paths;
    table.modules.forEach([&](std::uint32_t, Module& module) {
        if (!module.program) paths.push_back(module.path);
    });
    return paths;
}

std::string lastModuleError() { return lastError; }

const ResourceEntry* findResource(HINSTANCE handle, WORD type, const char* name) {
    auto& table = moduleTable();
    std::lock_guard lock(table.mutex);
    const Module* module = table.modules.find(handle);
    return module ? lookup(*module, type, name) : nullptr;
}

}  // namespace vexplat

using namespace vexplat;

extern "C" {

HINSTANCE LoadLibrary(const char* path) {
    if (!path || !*path) {
        lastError = "no module path";
        return 0;
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        lastError = why ? why : "cannot load module";
        return 0;
    }
    auto& table = moduleTable();
    HINSTANCE handle = 0;
    {
        std::lock_guard lock(table.mutex);
        table.modules.forEach([&](std::uint32_t existing, Module& module) {
            if (!handle && module.library == library) {
                ++module.references;
                handle = static_cast<HINSTANCE>(existing);
            }
        });
        if (handle) {
            dlclose(library);  // the table holds one loader reference per module
            return handle;
        }
        Module module;
        module.library = library;
        link_map* map = nullptr;
        if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
            module.linkName = map->l_name;
        }
        module.path = absolutePath(module.linkName.empty() ? path : module.linkName.c_str());
        module.resources = static_cast<const ResourceEntry*>(ownSymbol(module, "ModuleResources"));
        handle = static_cast<HINSTANCE>(table.modules.add(std::move(module)));
        if (!handle) {
            dlclose(library);
            lastError = "too many modules";
            return 0;
        }
    }
    // LibMain runs outside the lock: it loads its own resources.
    LibMainFn libMain = nullptr;
    {
        std::lock_guard lock(table.mutex);
        libMain = reinterpret_cast<LibMainFn>(ownSymbol(*table.modules.find(handle), "LibMain"));
    }
    if (libMain && libMain(handle) == 0) {
        {
            std::lock_guard lock(table.mutex);
            releaseIcons(*table.modules.find(handle));
            table.modules.remove(handle);
        }
        dlclose(library);
        lastError = std::string(path) + ": LibMain refused the load";
        return 0;
    }
    return handle;
}

void FreeLibrary(HINSTANCE handle) {
    auto& table = moduleTable();
    WepFn wep = nullptr;
    {
        std::lock_guard lock(table.mutex);
        Module* module = table.modules.find(handle);
        if (!module || module->program) return;
        if (--module->references > 0) return;
        wep = reinterpret_cast<WepFn>(ownSymbol(*module, "WEP"));
    }
    if (wep) wep(WEP_FREE_DLL);
    void* library = nullptr;
    {
        std::lock_guard lock(table.mutex);
        Module* module = table.modules.find(handle);
        if (!module) return;
        library = module->library;
        releaseIcons(*module);
        table.modules.remove(handle);
    }
    dlclose(library);
}

void* GetProcAddress(HINSTANCE handle, const char* name) {
    if (!name || IS_INTRESOURCE(name)) return nullptr;
    auto& table = moduleTable();
    std::lock_guard lock(table.mutex);
    const Module* module = table.modules.find(handle);
    return module ? ownSymbol(*module, name) : nullptr;
}

std::int16_t GetModuleFileName(HINSTANCE handle, char* buffer, std::int16_t size) {
    if (!buffer || size <= 0) return 0;
    std::string path;
    if (handle == programModule()) {
        path = programPath();
    } else {
        auto& table = moduleTable();
        std::lock_guard lock(table.mutex);
        const Module* module = table.modules.find(handle);
        if (module) path = module->path;
    }
    const std::size_t length = std::min(path.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, path.data(), length);
    buffer[length] = '\0';
    return static_cast<std::int16_t>(length);
}

// Icons are shared: every load of one resource gives the same handle, freed
// with the module.
HICON LoadIcon(HINSTANCE handle, const char* name) {
    auto& table = moduleTable();
    std::lock_guard lock(table.mutex);
    Module* module = table.modules.find(handle);
    if (!module || !name) return 0;
    const ResourceEntry* entry = lookup(*module, RESOURCE_ICON, name);
    if (!entry || !entry->data) return 0;
    if (auto cached = module->icons.find(entry); cached != module->icons.end()) {
        return cached->second;
    }
    const HICON icon = createIconObject(*static_cast<const ImageResource*>(entry->data));
    if (icon) module->icons.emplace(entry, icon);
    return icon;
}

HBITMAP LoadBitmap(HINSTANCE handle, const char* name) {
    const ResourceEntry* entry = findResource(handle, RESOURCE_BITMAP, name);
    if (!entry || !entry->data) return 0;
    const HBITMAP bitmap = createBitmapObject(*static_cast<const ImageResource*>(entry->data));
    if (bitmap)
        bitmapLoads = BitmapLoad{bitmapLoads.count + 1, IS_INTRESOURCE(name) ? entry->id : WORD{0}};
    return bitmap;
}

std::int16_t LoadString(HINSTANCE handle, UINT id, char* buffer, std::int16_t size) {
    if (!buffer || size <= 0) return 0;
    const ResourceEntry* entry =
        id ? findResource(handle, RESOURCE_STRING, MAKEINTRESOURCE(id)) : nullptr;
    const char* text = entry && entry->data ? static_cast<const char*>(entry->data) : "";
    std::size_t length = 0;
    while (length + 1 < static_cast<std::size_t>(size) && text[length]) ++length;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return static_cast<std::int16_t>(length);
}
}
