// The file queue: one far-heap block of NUL-terminated names back to back.
#include <cstring>

#include "control/instance.h"
#include "transfer/transfer.h"
#include "vexplat/kernel.h"

bool AppendQueuedName(HCTL control, const char* name) {
    ControlInstance* record = GetRecord(control);
    const DWORD length = static_cast<DWORD>(strnlen(name, TRANSFER_NAME_MAX)) + 1;
    const DWORD used = record->FileQueue != 0 ? record->FileQueueBytes : 0;
    // The byte count is 16-bit, and so is a far block.
    if (used + length > FAR_BLOCK_MAX || record->FileQueueCount == 0xFFFF) return false;
    const FARPTR block = FarAlloc(used + length);
    if (block == 0) return false;
    auto* bytes = static_cast<char*>(FarDeref(block));
    if (used > 0) std::memcpy(bytes, FarDeref(record->FileQueue), used);
    std::memcpy(bytes + used, name, length - 1);
    bytes[used + length - 1] = '\0';
    if (record->FileQueue != 0) FarFree(record->FileQueue);
    record->FileQueue = block;
    record->FileQueueCount = static_cast<WORD>(record->FileQueueCount + 1);
    record->FileQueueBytes = static_cast<WORD>(used + length);
    return true;
}

void DropFirstQueuedName(HCTL control) {
    ControlInstance* record = GetRecord(control);
    if (record->FileQueue == 0 || record->FileQueueCount == 0) return;
    if (record->FileQueueCount == 1) {
        ClearQueue(control);
        return;
    }
    auto* bytes = static_cast<char*>(FarDeref(record->FileQueue));
    const DWORD first = static_cast<DWORD>(strnlen(bytes, record->FileQueueBytes)) + 1;
    std::memmove(bytes, bytes + first, record->FileQueueBytes - first);
    record->FileQueueCount = static_cast<WORD>(record->FileQueueCount - 1);
    record->FileQueueBytes = static_cast<WORD>(record->FileQueueBytes - first);
}

void ClearQueue(HCTL control) {
    ControlInstance* record = GetRecord(control);
    if (record->FileQueue != 0) FarFree(record->FileQueue);
    record->FileQueue = 0;
    record->FileQueueCount = 0;
    record->FileQueueBytes = 0;
}

const char* FirstQueuedName(HCTL control) {
    const ControlInstance* record = GetRecord(control);
    if (record->FileQueue == 0 || record->FileQueueCount == 0) return nullptr;
    return static_cast<const char*>(FarDeref(record->FileQueue));
}
