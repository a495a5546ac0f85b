// The About box and context help: the (About) property, the popup window that
// starts the About dialog, the dialog, and F1 help into the control reference.
//
// The host's property window sends the popup message for (About); the
// control answers a hidden popup window, and when the host shows it the popup
// posts itself WM_USER, so the modal dialog starts only once the host has
// finished showing it. The popup's class lives only as long as a popup does,
// which also keeps a second popup from opening while the first lives.
#pragma once

#include "vexplat/types.h"

// (About) get: a new host string with the invitation text; 7 without one.
LRESULT GetAboutText(HCTL control, LPARAM result);
// Host message 0x1009.
LRESULT AboutPopup(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Host message 0x1022.
LRESULT ContextHelp(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The multi-key help request for `key` in the key list `letter`.
void ShowContextHelp(const char* key, char letter);
