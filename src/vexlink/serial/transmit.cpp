#include "serial/transmit.h"

#include <cstring>

#include "control/instance.h"
#include "control/properties.h"
#include "host/host_calls.h"
#include "host/model.h"
#include "serial/events.h"
#include "serial/port.h"
#include "terminal/dispatch.h"
#include "vexplat/comm.h"
#include "vexplat/kernel.h"

namespace {

// WriteComm counts are 16-bit signed; a longer block goes in pieces.
constexpr DWORD LONGEST_WRITE = 32767;

// Queues what fits; false when the driver did not take everything.
bool WriteAll(std::int16_t commId, const BYTE* bytes, DWORD length) {
    while (length > 0) {
        const DWORD piece = length < LONGEST_WRITE ? length : LONGEST_WRITE;
        if (WriteComm(commId, bytes, static_cast<std::int16_t>(piece)) < 0) return false;
        bytes += piece;
        length -= piece;
    }
    return true;
}

}  // namespace

LRESULT SendOutput(HCTL control, HWND window, LPARAM value) {
    const ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0) return ERR_DEVICE_UNAVAILABLE;
    const CountedBytes data = CountedValue(IndexOutput, value);
    if (data.length == 0) return ERR_NONE;
    const auto* bytes = reinterpret_cast<const BYTE*>(data.bytes);
    // Shown as if received, before it is queued. The terminal may answer
    // on the line, and so raise events, on the way.
    if (record->Echo != 0) {
        TerminalWrite(control, window, bytes, data.length);
        if (!ControlAlive(control, window)) return ERR_NONE;
        record = GetRecord(control);
        if (record->PortOpen == 0) return ERR_NONE;
    }
    if (WriteAll(record->CommID, bytes, data.length)) {
        RearmThresholds(control);
    } else {
        CheckCommErrors(control);
    }
    return ERR_NONE;
}

LRESULT SetOutBufferCount(HCTL control, std::int16_t value) {
    return EmptyQueue(control, value, TRANSMIT_QUEUE);
}

LRESULT GetOutBufferCount(HCTL control, LPARAM result) {
    return GetQueueCount(control, result, TRANSMIT_QUEUE);
}

std::int16_t ReadForEngine(HCTL control, void* buffer, WORD count) {
    const HWND window = HostGetControlWindow(control);
    const ControlInstance* record = GetRecord(control);
    if (record == nullptr || buffer == nullptr || count == 0) return 0;
    if (record->PortOpen == 0 || record->ReadBusy != 0) return 0;
    const std::int16_t commId = record->CommID;

    COMSTAT status{};
    const WORD flags = static_cast<WORD>(GetCommError(commId, &status));
    if (!RaiseErrorEvents(control, flags)) return 0;
    record = GetRecord(control);
    if (record->PortOpen == 0 || record->CommID != commId || record->ReadBusy != 0) return 0;

    DWORD wanted = record->InputLen != 0 ? static_cast<WORD>(record->InputLen) : status.cbInQue;
    if (static_cast<WORD>(record->InBufferSize) < wanted)
        wanted = static_cast<WORD>(record->InBufferSize);
    if (wanted == 0 || wanted > status.cbInQue) return 0;
    if (wanted > count) wanted = count;

    // A short or negative count still took its bytes from the queue.
    const std::int16_t got = ReadComm(commId, buffer, static_cast<std::int16_t>(wanted));
    DWORD taken = got < 0 ? static_cast<DWORD>(-got) : static_cast<DWORD>(got);
    if (taken > wanted) taken = wanted;
    const auto result = static_cast<std::int16_t>(taken);

    if (!CheckCommErrors(control)) return result;
    if (!RearmThresholds(control)) return result;
    if (FindEndOfFile(static_cast<const BYTE*>(buffer), taken) != 0) {
        RaiseCommEvent(control, window, EventEOF);
    }
    return result;
}

std::int16_t WriteForEngine(HCTL control, const void* buffer, WORD count) {
    const ControlInstance* record = GetRecord(control);
    if (record == nullptr || buffer == nullptr || count == 0 || record->PortOpen == 0) return 0;
    if (!WriteAll(record->CommID, static_cast<const BYTE*>(buffer), count)) {
        CheckCommErrors(control);
        return -1;
    }
    RearmThresholds(control);
    return 0;
}

namespace {

// The far-heap block a private request names, when it holds `size` bytes.
bool HoldsBytes(LPARAM handle, WPARAM size) {
    const auto block = static_cast<FARPTR>(handle);
    return size != 0 && FarDeref(block) != nullptr && FarSize(block) >= size;
}

// A global block of `size` bytes for the request's data, so that a handler
// that runs meanwhile and frees the caller's block cannot pull it away.
struct Staging {
    HGLOBAL block = 0;
    BYTE* bytes = nullptr;
};

Staging Stage(WPARAM size) {
    Staging staging;
    staging.block = GlobalAlloc(GHND, size);
    if (staging.block != 0) staging.bytes = static_cast<BYTE*>(GlobalLock(staging.block));
    return staging;
}

void Unstage(Staging& staging) {
    if (staging.block == 0) return;
    GlobalUnlock(staging.block);
    GlobalFree(staging.block);
}

}  // namespace

LRESULT HandlePrivateRead(HCTL control, WPARAM size, LPARAM buffer) {
    if (GetRecord(control)->TransferDirection != 0) return ERR_PERMISSION_DENIED;
    if (!HoldsBytes(buffer, size)) return 0;
    Staging staging = Stage(size);
    if (staging.bytes == nullptr) {
        Unstage(staging);
        return 0;
    }
    const std::int16_t got = ReadForEngine(control, staging.bytes, size);
    // Read bytes are the caller's only while its block still holds them.
    if (got > 0 && HoldsBytes(buffer, static_cast<WPARAM>(got))) {
        std::memcpy(FarDeref(static_cast<FARPTR>(buffer)), staging.bytes,
                    static_cast<std::size_t>(got));
    }
    Unstage(staging);
    return static_cast<WORD>(got);
}

LRESULT HandlePrivateWrite(HCTL control, HWND window, WPARAM size, LPARAM buffer) {
    const ControlInstance* record = GetRecord(control);
    if (record->TransferDirection != 0) return ERR_PERMISSION_DENIED;
    if (!HoldsBytes(buffer, size)) return 0;
    Staging staging = Stage(size);
    if (staging.bytes == nullptr) {
        Unstage(staging);
        return 0;
    }
    std::memcpy(staging.bytes, FarDeref(static_cast<FARPTR>(buffer)), size);
    LRESULT result = 0;
    if (record->Echo != 0) TerminalWrite(control, window, staging.bytes, size);
    if (ControlAlive(control, window))
        result = static_cast<WORD>(WriteForEngine(control, staging.bytes, size));
    Unstage(staging);
    return result;
}

VEXLINK_EXPORT std::int16_t COMINPUT(HWND window, void* buffer, WORD count) {
    const HCTL control = HostGetControlFromWindow(window);
    if (control == 0) return 0;
    return ReadForEngine(control, buffer, count);
}

VEXLINK_EXPORT std::int16_t COMOUTPUT(HWND window, const void* buffer, WORD count) {
    const HCTL control = HostGetControlFromWindow(window);
    if (control == 0) return 0;
    return WriteForEngine(control, buffer, count);
}
