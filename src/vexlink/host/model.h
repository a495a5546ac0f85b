// What the control tells the host about itself: the model, its property
// list (the index is wParam of the property get and set messages) and its
// event list.
#pragma once

#include "host/host_calls.h"
#include "vexplat/host.h"

// The values run from 0 to 82 without a gap and must match the row order in PropertyRows. The
// offset checks in model.cpp catch a mismatch only for rows with a record field, so take extra
// care with the others.
enum PropertyIndex : WORD {
    IndexName = 0,
    IndexBreak = 1,
    IndexCDHolding = 2,
    IndexCDTimeout = 3,
    IndexCommID = 4,
    IndexCommEvent = 5,
    IndexCommPort = 6,
    IndexCTSHolding = 7,
    IndexCTSTimeout = 8,
    IndexDSRHolding = 9,
    IndexDSRTimeout = 10,
    IndexDTREnable = 11,
    // A second position for CommEvent: its list element is the same entry address as at index 5,
    // so code that handles one index must handle both.
    IndexCommEventAgain = 12,
    IndexHandshaking = 13,
    IndexInBufferSize = 14,
    IndexInBufferCount = 15,
    IndexIndex = 16,
    IndexInput = 17,
    IndexInputLen = 18,
    IndexInterval = 19,
    IndexInTimeOut = 20,
    IndexLineInput = 21,
    IndexHwnd = 22,
    IndexNullDiscard = 23,
    IndexOutBufferSize = 24,
    IndexOutBufferCount = 25,
    IndexOutput = 26,
    IndexParityReplace = 27,
    IndexPortOpen = 28,
    IndexRThreshold = 29,
    IndexRTSEnable = 30,
    IndexSettings = 31,
    IndexSThreshold = 32,
    IndexTag = 33,
    IndexLeft = 34,
    IndexTop = 35,
    IndexAbout = 36,
    IndexColumns = 37,
    IndexRows = 38,
    // This is the host's standard property. The control's own FontName row sits at PROPERTY_COUNT,
    // outside the list.
    IndexFontName = 39,
    IndexFontSize = 40,
    IndexCursorRow = 41,
    IndexCursorColumn = 42,
    IndexForeColor = 43,
    IndexBackColor = 44,
    IndexDisp = 45,
    IndexText = 46,
    IndexWidth = 47,
    IndexHeight = 48,
    IndexEmulation = 49,
    IndexAutoProcess = 50,
    IndexEcho = 51,
    IndexAutoSize = 52,
    IndexAutoScroll = 53,
    IndexFontBold = 54,
    IndexFontUnderline = 55,
    IndexCaptureFilename = 56,
    IndexCaptureMode = 57,
    IndexScrollRows = 58,
    IndexScrollText = 59,
    IndexFontItalic = 60,
    IndexColorFilter = 61,
    IndexDownload = 62,
    IndexUpload = 63,
    IndexXferStatus = 64,
    IndexXferSourceFilename = 65,
    IndexXferTransferred = 66,
    IndexXferFileSize = 67,
    IndexXferProtocol = 68,
    IndexXferStatusDialog = 69,
    IndexSelLength = 70,
    IndexSelStart = 71,
    IndexSelText = 72,
    IndexXferMessage = 73,
    IndexBackspace = 74,
    IndexXferDestFilename = 75,
    IndexNotification = 76,
    IndexXferCarrierAbort = 77,
    IndexTabStop = 78,
    IndexFastScroll = 79,
    IndexSmoothScroll = 80,
    IndexCursorType = 81,
    IndexKeyTranslation = 82,
};
// One more than the last index, and also the list position of the terminator. It sizes the row
// table, so it must grow with the enum.
constexpr WORD PROPERTY_COUNT = 83;
// Leaves out the closing 0, so the array has 14 elements.
constexpr WORD EVENT_COUNT = 13;

// The model's property and event lists (entries: a PropertyInfo / EventInfo
// address, or a negative host standard code), ended by 0.
const PropertyListEntry* PropertyList();
// Points into static storage; callers must not free it.
const EventListEntry* EventList();

// Must run after LibMain.
VEXLINK_EXPORT BOOL VBINITCC(WORD version, WORD runtime);
VEXLINK_EXPORT const ModelInfo* VBGETMODELINFO(WORD version);
