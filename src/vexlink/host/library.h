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

// The running file transfer.
extern UINT TransferMessageId;  // 0 until registered; never matches a message
extern UINT LastStartResult;
extern std::int16_t SavedNotification;
extern WORD ProgressStarted;

// Driver notification.
extern WORD NotifyPending;
extern WORD DriverNotifyEnabled;
extern std::int16_t SavedRThreshold;
extern WORD SavedRThresholdHeld;

// FormatSettings writes here; callers copy it into a host string at once.
constexpr std::size_t SETTINGS_TEXT_SIZE = 16;
extern char SettingsText[SETTINGS_TEXT_SIZE];
