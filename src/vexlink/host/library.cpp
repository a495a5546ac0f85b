/*
 * Defines the process-wide values and fills them at load: LibMain stores the module handle and
 * host table that later host calls depend on.
 */
#include "host/library.h"

#include "host/host_calls.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

const HostEntry* HostTable = nullptr;

HINSTANCE ModuleHandle = 0;
HICON ControlIcon = 0;
std::int16_t IconWidth = 0;
std::int16_t IconHeight = 0;
std::int16_t MaxCommPort = 0;

UINT TransferMessageId = 0;
UINT LastStartResult = 0;

WORD NotifyPending = 0;

char SettingsText[SETTINGS_TEXT_SIZE] = {};

VEXLINK_EXPORT BOOL LibMain(HINSTANCE module) {
    ModuleHandle = module;
    HostTable = HostFunctionTable();
    ControlIcon = LoadIcon(module, MAKEINTRESOURCE(1));
    // Multiplying before dividing keeps the fraction: a 32-pixel icon gives 224 / 8 = 28.
    IconWidth = static_cast<std::int16_t>(GetSystemMetrics(SM_CXICON) * 7 / 8);
    IconHeight = static_cast<std::int16_t>(GetSystemMetrics(SM_CYICON) * 7 / 8);
    MaxCommPort = 99;
    return 1;
}

VEXLINK_EXPORT int WEP(int) { return 1; }
