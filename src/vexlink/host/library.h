// Values shared by every control of the process. There is one UI thread, so
// they need no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexplat/types.h"

extern HINSTANCE ModuleHandle;
extern HICON ControlIcon;
extern std::int16_t IconWidth;  // 7/8 of the system icon, the size of an invisible control
extern std::int16_t IconHeight;
extern std::int16_t MaxCommPort;

// File transfer. The saved Notification and the progress mark are per
// control (TransferFlags in the record), so two transfers cannot mix them.
extern UINT TransferMessageId;  // 0 until registered; never matches a message
extern UINT LastStartResult;

// 1 after the Driver-mode timer has run its check; cleared by any
// WM_COMMNOTIFY. The saved RThreshold and the driver-notification mark are
// per control, in the record.
extern WORD NotifyPending;

// FormatSettings writes here; callers copy it into a host string at once.
constexpr std::size_t SETTINGS_TEXT_SIZE = 16;
extern char SettingsText[SETTINGS_TEXT_SIZE];
