#include "comm/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vexplat::comm {
namespace {

std::string lockDirectory() {
    const char* chosen = std::getenv("VEXLINK_LOCK_DIR");
    return chosen != nullptr && *chosen != '\0' ? chosen : "/var/lock";
}

// The pid a lock file names: ASCII (HDB, what current programs write) or a
// binary int (old UUCP); 0 when unreadable.
pid_t ownerOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return 0;
    if (length == static_cast<ssize_t>(sizeof(int))) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && pid < INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string uucpLockPath(const std::string& device) {
    char resolved[PATH_MAX];
    const std::string real = realpath(device.c_str(), resolved) ? resolved : device;
    const std::size_t slash = real.find_last_of('/');
    const std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
    if (name.empty()) return {};
    return lockDirectory() + "/LCK.." + name;
}

UucpLock::Result UucpLock::acquire(const std::string& device) {
    release();
    const std::string path = uucpLockPath(device);
    if (path.empty() || access(lockDirectory().c_str(), W_OK) != 0) return Result::NotLocking;
    char line[16];
    std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(getpid()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            const bool written = write(fd, line, 11) == 11;
            close(fd);
            if (!written) {
                unlink(path.c_str());
                return Result::NotLocking;
            }
            path_ = path;
            return Result::Locked;
        }
        if (errno != EEXIST) return Result::NotLocking;
        const pid_t owner = ownerOf(path);
        if (owner == getpid()) return Result::HeldByOther;  // another port of ours has it
        if (owner > 0 && alive(owner)) return Result::HeldByOther;
        // Stale (its process is gone) or unreadable garbage: take it over.
        if (unlink(path.c_str()) != 0) return Result::NotLocking;
    }
    return Result::NotLocking;
}

void UucpLock::release() {
    if (path_.empty()) return;
    if (ownerOf(path_) == getpid()) unlink(path_.c_str());
    path_.clear();
}

}  // namespace vexplat::comm
