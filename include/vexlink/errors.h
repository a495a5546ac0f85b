// The host's run-time error numbers and their messages: what a property set
// or get answers (0 for success), what the control returns from its
// handlers, and what vexlink::Error carries. The one table of both; it needs
// nothing but the language, so the platform and the control share it.
#pragma once

#include <cstdint>

namespace vexlink {

enum ErrorNumber : std::int32_t {
    ERR_NONE = 0,
    ERR_OVERFLOW = 6,
    ERR_OUT_OF_MEMORY = 7,
    ERR_TYPE_MISMATCH = 13,
    ERR_ENGINE_NOT_STARTED = 48,
    ERR_DEVICE_UNAVAILABLE = 68,
    ERR_PERMISSION_DENIED = 70,
    ERR_NO_TIMER = 260,
    ERR_INVALID_VALUE = 380,
    ERR_READ_ONLY = 383,
    ERR_WRITE_ONLY = 394,
    ERR_NOT_APPLICABLE = 421,
    ERR_NO_SUCH_PROPERTY = 438,
};

struct ErrorText {
    ErrorNumber number;
    const char* message;
};

// The host's message for each number.
inline constexpr ErrorText ERROR_TEXTS[] = {
    {ERR_OVERFLOW, "Overflow"},
    {ERR_OUT_OF_MEMORY, "Out of memory"},
    {ERR_TYPE_MISMATCH, "Type mismatch"},
    {ERR_ENGINE_NOT_STARTED, "Error in loading DLL"},
    {ERR_DEVICE_UNAVAILABLE, "Device unavailable"},
    {ERR_PERMISSION_DENIED, "Permission denied"},
    {ERR_NO_TIMER, "No timer available"},
    {ERR_INVALID_VALUE, "Invalid property value"},
    {ERR_READ_ONLY, "Property is read-only"},
    {ERR_WRITE_ONLY, "Property is write-only"},
    {ERR_NOT_APPLICABLE, "Method not applicable for this object"},
    {ERR_NO_SUCH_PROPERTY, "Object doesn't support this property or method"},
};

// The message of any other number.
inline constexpr const char* OTHER_ERROR_TEXT = "Application-defined or object-defined error";

constexpr const char* errorText(int number) {
    for (const ErrorText& entry : ERROR_TEXTS) {
        if (entry.number == number) return entry.message;
    }
    return OTHER_ERROR_TEXT;
}

}  // namespace vexlink
