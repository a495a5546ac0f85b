/*
 * Implements the two waiting reads and the message pump they share. Each puts an empty string in
 * the slot, raises ReadBusy, polls the queue while pumping messages, then replaces the string and
 * raises the events that follow. After a pump or an event they check that the control lives before
 * touching its record, and the waits also check that the port is the same. ReadBusy has to come
 * down on each exit where the control still exists.
 */
#include "serial/receive.h"

#include <cstring>

#include "control/instance.h"
#include "control/properties.h"
#include "serial/events.h"
#include "serial/port.h"
#include "vexplat/comm.h"
#include "vexplat/kernel.h"
#include "vexplat/user.h"

namespace {

constexpr DWORD LINE_LENGTH = 256;
constexpr BYTE CARRIAGE_RETURN = 13;
constexpr BYTE LINE_FEED = 10;

bool OldHost() { return HostGetVersion() == HOST_VERSION_100; }

template <typename Handle>
void PutSlot(LPARAM slot, Handle value) {
    std::memcpy(reinterpret_cast<void*>(slot), &value, sizeof value);
}
template <typename Handle>
Handle TakeSlot(LPARAM slot) {
    Handle value{};
    std::memcpy(&value, reinterpret_cast<const void*>(slot), sizeof value);
    return value;
}

// Subtracting wraps with the tick count, so a wait that spans the wrap ends
// on time.
bool TimedOut(DWORD start, LONG timeout) {
    // A timeout of -1 becomes the largest DWORD, which no elapsed time exceeds, so the wait has no
    // end of its own.
    return GetTickCount() - start > static_cast<DWORD>(timeout);
}

// After a pump: the read goes on only while the port it started on is open.
bool PortUnchanged(HCTL control, std::int16_t commId) {
    const ControlInstance* record = GetRecord(control);
    return record->PortOpen != 0 && record->CommID == commId;
}

// To be called only while the control exists; exits taken after its destruction skip it.
void EndRead(HCTL control) { --GetRecord(control)->ReadBusy; }

// Either both members are set or both are null, so a caller of Allocate need test only one.
struct Block {
    HGLOBAL handle = 0;
    BYTE* bytes = nullptr;
};

Block Allocate(DWORD size) {
    Block block;
    // GHND fills the block with zeros. A block one byte longer than its data therefore ends in a
    // zero, which StoreInput relies on for the old host.
    block.handle = GlobalAlloc(GHND, size);
    if (block.handle == 0) return block;
    block.bytes = static_cast<BYTE*>(GlobalLock(block.handle));
    if (block.bytes == nullptr) {
        GlobalFree(block.handle);
        block.handle = 0;
    }
    return block;
}

void Release(Block& block) {
    if (block.handle == 0) return;
    GlobalUnlock(block.handle);
    GlobalFree(block.handle);
    // Emptying the block makes a second Release do nothing.
    block = Block{};
}

void StoreInput(HCTL control, LPARAM slot, const BYTE* bytes, DWORD length) {
    // The old host gets no length, so a zero byte ends the text: 65, 0, 66 arrives there as one
    // character and as three in a counted string. The slot's previous string is destroyed first,
    // so it must hold a valid one.
    if (OldHost()) {
        HostDestroyString(TakeSlot<HSZ>(slot));
        PutSlot(slot, HostCreateString(HIWORD(control), reinterpret_cast<const char*>(bytes)));
    } else {
        HostDestroyCountedString(TakeSlot<HLSTR>(slot));
        PutSlot(slot, HostCreateTempCountedString(bytes, length));
    }
}

// A short or negative count still took |count| bytes out of the queue.
DWORD BytesTaken(std::int16_t result, DWORD asked) {
    // A result of -5 for 10 bytes asked gives 5. The cap keeps the length inside the block the
    // caller allocated.
    const DWORD taken = result < 0 ? static_cast<DWORD>(-result) : static_cast<DWORD>(result);
    return taken < asked ? taken : asked;
}

}  // namespace

void PumpMessages() {
    MSG msg{};
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Posted again for the task's main loop. Pumping on after that would find the same
            // message again without end.
            PostQuitMessage(static_cast<std::int16_t>(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
}

LRESULT ReadInput(HCTL control, HWND window, LPARAM resultSlot) {
    // Gives every early return a valid string, and gives StoreInput one to destroy.
    if (OldHost()) {
        PutSlot(resultSlot, HostCreateString(HIWORD(control), ""));
    } else {
        PutSlot(resultSlot, HostCreateTempCountedString("", 0));
    }
    ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0 || record->ReadBusy != 0) return ERR_DEVICE_UNAVAILABLE;
    const DWORD start = GetTickCount();
    const std::int16_t commId = record->CommID;
    ++record->ReadBusy;

    // Errors pending now or arriving during the wait are taken, not reported.
    COMSTAT status{};
    GetCommError(commId, &status);
    // InputLen 0 does not wait at all. With InputLen 10 and 4 bytes queued, the loop pumps until
    // 10 are there or the time is up; the shortage is dealt with below.
    while (static_cast<WORD>(GetRecord(control)->InputLen) > status.cbInQue) {
        if (TimedOut(start, GetRecord(control)->InTimeOut)) break;
        PumpMessages();
        // The record went with the control, so ReadBusy is left alone.
        if (!ControlAlive(control, window)) return ERR_NONE;
        if (!PortUnchanged(control, commId)) {
            EndRead(control);
            return ERR_DEVICE_UNAVAILABLE;
        }
        GetCommError(commId, &status);
    }

    const WORD flags = static_cast<WORD>(GetCommError(commId, &status));
    if (!RaiseErrorEvents(control, flags)) return ERR_NONE;
    if (!PortUnchanged(control, commId)) {
        EndRead(control);
        return ERR_DEVICE_UNAVAILABLE;
    }
    record = GetRecord(control);
    // InputLen 0 takes whatever is waiting. InputLen 2000 with an InBufferSize of 1024 asks for
    // 1024.
    DWORD count = record->InputLen != 0 ? static_cast<WORD>(record->InputLen) : status.cbInQue;
    if (static_cast<WORD>(record->InBufferSize) < count)
        count = static_cast<WORD>(record->InBufferSize);
    // All or nothing: with 10 wanted and 4 waiting, the 4 stay queued, the result stays empty and
    // event 1005 tells the program.
    if (count == 0 || count > status.cbInQue) {
        if (RaiseCommEvent(control, window, ErrorReceiveTimeout)) EndRead(control);
        return ERR_NONE;
    }

    Block block = Allocate(count + 1);
    if (block.bytes == nullptr) {
        EndRead(control);
        return ERR_OUT_OF_MEMORY;
    }
    const DWORD length =
        BytesTaken(ReadComm(commId, block.bytes, static_cast<std::int16_t>(count)), count);
    if (!CheckCommErrors(control)) {
        Release(block);
        return ERR_NONE;
    }
    StoreInput(control, resultSlot, block.bytes, length);
    if (!RearmThresholds(control)) {
        Release(block);
        return ERR_NONE;
    }
    // The string is already in the slot, and both nonzero answers count alike here. ReadBusy is
    // still up, so a handler that tries to read is refused.
    if (FindEndOfFile(block.bytes, length) != 0 && !RaiseCommEvent(control, window, EventEOF)) {
        Release(block);
        return ERR_NONE;
    }
    Release(block);
    EndRead(control);
    return ERR_NONE;
}

LRESULT ReadLine(HCTL control, HWND window, LPARAM resultSlot) {
    PutSlot(resultSlot, HostCreateString(HIWORD(control), ""));
    ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0 || record->ReadBusy != 0) return ERR_PERMISSION_DENIED;
    // Allocated before ReadBusy is raised, so a failure here has nothing to undo.
    Block line = Allocate(LINE_LENGTH + 1);
    if (line.bytes == nullptr) return ERR_OUT_OF_MEMORY;
    const DWORD start = GetTickCount();
    const std::int16_t commId = record->CommID;
    ++record->ReadBusy;

    DWORD length = 0;
    BYTE last = 0;
    COMSTAT status{};
    while (last != CARRIAGE_RETURN) {
        // A line of 256 bytes without a carriage return ends like a time-out: the text is
        // returned, but event 1005 is raised first.
        if (TimedOut(start, GetRecord(control)->InTimeOut) || length == LINE_LENGTH) break;
        last = 0;
        GetCommError(commId, &status);
        if (status.cbInQue == 0) {
            PumpMessages();
            if (!ControlAlive(control, window)) {
                Release(line);
                return ERR_NONE;
            }
            if (!PortUnchanged(control, commId)) {
                EndRead(control);
                Release(line);
                return ERR_PERMISSION_DENIED;
            }
            continue;
        }
        BYTE byte = 0;
        if (ReadComm(commId, &byte, 1) == 1) {
            last = byte;
            if (byte != CARRIAGE_RETURN) line.bytes[length++] = byte;
            continue;
        }
        if (!CheckCommErrors(control)) {
            Release(line);
            return ERR_NONE;
        }
        if (!PortUnchanged(control, commId)) {
            EndRead(control);
            Release(line);
            return ERR_PERMISSION_DENIED;
        }
        // A failed read ends the line as if a carriage return had come, so what was collected is
        // returned without a time-out event.
        last = CARRIAGE_RETURN;
    }
    const bool ended = last == CARRIAGE_RETURN;

    // A line feed right behind the line belongs to it.
    GetCommError(commId, &status);
    // Only a byte already queued is looked at, without waiting. For "AT", 13, 10, "OK" the 10 is
    // dropped here; if "O" followed the 13 directly, it would be put back for the next read.
    if (status.cbInQue != 0) {
        BYTE byte = 0;
        if (ReadComm(commId, &byte, 1) == 1 && byte != LINE_FEED) {
            UngetCommChar(commId, static_cast<char>(byte));
        }
    }
    // Unlike in ReadInput, this comes before the events, so their handlers may start a new read.
    EndRead(control);
    // The block has LINE_LENGTH + 1 bytes, so index 256 of a full line is still inside it.
    line.bytes[length] = 0;

    if (!ended && !RaiseCommEvent(control, window, ErrorReceiveTimeout)) {
        Release(line);
        return ERR_NONE;
    }
    HostDestroyString(TakeSlot<HSZ>(resultSlot));
    PutSlot(resultSlot,
            HostCreateString(HIWORD(control), reinterpret_cast<const char*>(line.bytes)));
    if (RearmThresholds(control) && FindEndOfFile(line.bytes, length) != 0) {
        RaiseCommEvent(control, window, EventEOF);
    }
    Release(line);
    return ERR_NONE;
}

LRESULT SetInBufferCount(HCTL control, std::int16_t value) {
    return EmptyQueue(control, value, RECEIVE_QUEUE);
}

LRESULT GetInBufferCount(HCTL control, LPARAM result) {
    return GetQueueCount(control, result, RECEIVE_QUEUE);
}
