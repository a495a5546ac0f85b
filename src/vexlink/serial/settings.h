// The line parameters: the Settings text ("rate,parity,data,stop"), parsed
// by prefix against ordered tables into four codes in the record, formatted
// back from the same tables, and turned into the driver's configuration.
#pragma once

#include "vexplat/types.h"

// 0, or 380 for a text with an unknown value or anything left over (the
// record is then unchanged); otherwise the result of ApplyPortConfiguration.
LRESULT ParseSettings(HCTL control, const char* text);

// The shared SettingsText buffer, valid until the next call.
const char* FormatSettings(HCTL control);

// Hands the record's line configuration to the driver; a closed port keeps
// it for the next open.
LRESULT ApplyPortConfiguration(HCTL control);
