// UUCP lock files (LCK..NAME holding the owner's pid, as ten digits and a
// newline), so that programs which lock this way and we keep off each
// other's devices. The directory is VEXLINK_LOCK_DIR, else /var/lock; where
// it is missing or not writable no lock is taken and the open goes on.
#pragma once

#include <string>

namespace vexplat::comm {

class UucpLock {
public:
    enum class Result { Locked, NotLocking, HeldByOther };

    // Takes the lock of `device` (a path; links are followed). A lock whose
    // process is gone is removed first.
    Result acquire(const std::string& device);
    // Removes the lock file if this object made it.
    void release();

    UucpLock() = default;
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;
    ~UucpLock() { release(); }

private:
    std::string path_;  // the lock file we made, or empty
};

// The lock file a device path is locked by ("" when none applies).
std::string uucpLockPath(const std::string& device);

}  // namespace vexplat::comm
