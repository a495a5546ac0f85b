// DOS-style file handles over POSIX descriptors.
//
// Sharing modes become open-file-description locks on the whole file: an
// open for writing holds a write lock, a read-only open that denies writing
// holds a read lock. OFD locks belong to the open itself, not the process,
// so two opens in this program exclude each other as two programs do. The
// locks are advisory: programs that take none are not kept out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kernel/handle_table.h"
#include "vexplat/kernel.h"

namespace vexplat {
namespace {

constexpr std::int16_t ACCESS_MASK = 0x0003;
constexpr std::int16_t SHARE_MASK = 0x0070;
constexpr std::int16_t SHARE_EXCLUSIVE = 0x0010;
constexpr std::int16_t ATTRIBUTE_READONLY = 0x0001;

struct FileTable {
    std::mutex mutex;
    HandleTable<int> descriptors{1, 0x7FFF};
};

FileTable& fileTable() {
    static FileTable table;
    return table;
}

bool lockWholeFile(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

int openDescriptor(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

HFILE adopt(int fd) {
    auto& table = fileTable();
    std::lock_guard lock(table.mutex);
    const auto handle = static_cast<HFILE>(table.descriptors.add(fd));
    if (handle == 0) {
        ::close(fd);
        return HFILE_ERROR;
    }
    return handle;
}

int descriptorOf(HFILE file) {
    auto& table = fileTable();
    std::lock_guard lock(table.mutex);
    const int* fd = file > 0 ? table.descriptors.find(static_cast<std::uint32_t>(file)) : nullptr;
    return fd ? *fd : -1;
}

}  // namespace
}  // namespace vexplat

using namespace vexplat;

extern "C" {

HFILE _lopen(const char* path, std::int16_t mode) {
    if (!path) return HFILE_ERROR;
    const std::int16_t access = mode & ACCESS_MASK;
    const std::int16_t share = mode & SHARE_MASK;
    int flags;
    switch (access) {
        case OF_READ:
            flags = O_RDONLY;
            break;
        case OF_WRITE:
            flags = O_WRONLY;
            break;
        case OF_READWRITE:
            flags = O_RDWR;
            break;
        default:
            return HFILE_ERROR;
    }
    const int fd = openDescriptor(path, flags);
    if (fd < 0) return HFILE_ERROR;
    bool locked = true;
    if (access != OF_READ) {
        locked = lockWholeFile(fd, F_WRLCK);
    } else if (share == OF_SHARE_DENY_WRITE || share == SHARE_EXCLUSIVE) {
        locked = lockWholeFile(fd, F_RDLCK);
    }
    if (!locked) {
        ::close(fd);
        return HFILE_ERROR;
    }
    return adopt(fd);
}

HFILE _lcreat(const char* path, std::int16_t attributes) {
    if (!path) return HFILE_ERROR;
    const mode_t mode = (attributes & ATTRIBUTE_READONLY) ? 0444 : 0666;
    const int fd = openDescriptor(path, O_RDWR | O_CREAT, mode);
    if (fd < 0) return HFILE_ERROR;
    // Truncate only once the lock is ours, so a file another open is
    // writing keeps its contents.
    if (!lockWholeFile(fd, F_WRLCK) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return HFILE_ERROR;
    }
    return adopt(fd);
}

LONG _llseek(HFILE file, LONG offset, std::int16_t origin) {
    const int fd = descriptorOf(file);
    int whence;
    switch (origin) {
        case 0:
            whence = SEEK_SET;
            break;
        case 1:
            whence = SEEK_CUR;
            break;
        case 2:
            whence = SEEK_END;
            break;
        default:
            return HFILE_ERROR;
    }
    if (fd < 0) return HFILE_ERROR;
    const off_t position = ::lseek(fd, offset, whence);
    if (position < 0 || position > 0x7FFFFFFF) return HFILE_ERROR;
    return static_cast<LONG>(position);
}

UINT _lread(HFILE file, void* buffer, UINT count) {
    const int fd = descriptorOf(file);
    if (fd < 0 || (!buffer && count)) return static_cast<UINT>(HFILE_ERROR);
    auto* bytes = static_cast<char*>(buffer);
    UINT done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return static_cast<UINT>(HFILE_ERROR);
        }
        if (n == 0) break;
        done += static_cast<UINT>(n);
    }
    return done;
}

UINT _lwrite(HFILE file, const void* buffer, UINT count) {
    const int fd = descriptorOf(file);
    if (fd < 0 || (!buffer && count)) return static_cast<UINT>(HFILE_ERROR);
    const auto* bytes = static_cast<const char*>(buffer);
    UINT done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return static_cast<UINT>(HFILE_ERROR);
        done += static_cast<UINT>(n);
    }
    return done;
}

HFILE _lclose(HFILE file) {
    int fd = -1;
    {
        auto& table = fileTable();
        std::lock_guard lock(table.mutex);
        if (file > 0) {
            if (const int* found = table.descriptors.find(static_cast<std::uint32_t>(file))) {
                fd = *found;
                table.descriptors.remove(static_cast<std::uint32_t>(file));
            }
        }
    }
    if (fd < 0) return HFILE_ERROR;
    // Linux releases the descriptor even when close reports EINTR.
    return ::close(fd) == 0 || errno == EINTR ? 0 : HFILE_ERROR;
}
}
