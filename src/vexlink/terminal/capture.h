// Capture to file. CaptureFilename names the file and switches the capture
// on or off; CaptureMode picks what is written, each at its own point of the
// pipeline: Standard, the text that reaches the teletype (TtyWrite); Binary,
// every byte handed to the terminal (TerminalWrite); Visible, the screen
// rows as text lines as they leave the top (RetireTopLines), and the rows
// still on the screen when the file is closed. Bytes are appended; an
// existing file is never truncated, and other writers are locked out while
// it is open.
#pragma once

#include "vexplat/types.h"

// 0, or 70 when the named file can be neither opened nor created.
LRESULT SetCaptureFilename(HCTL control);
