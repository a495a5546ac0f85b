#include "saved_line.h"

// termios2 (any rate, both directions) comes from the kernel's header, which
// clashes with <termios.h>: nothing else here includes that.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace vexterm {

namespace {

int openTty(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

std::optional<SavedLine> SavedLine::read(const std::string& path) {
    const int fd = openTty(path);
    if (fd < 0) return std::nullopt;
    termios2 modes{};
    if (ioctl(fd, TCGETS2, &modes) != 0) {
        close(fd);
        return std::nullopt;
    }
    SavedLine saved;
    saved.path_ = path;
    saved.fd_ = fd;
    saved.modes_.resize(sizeof modes);
    std::memcpy(saved.modes_.data(), &modes, sizeof modes);
    return saved;
}

SavedLine::SavedLine(SavedLine&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      modes_(std::move(other.modes_)) {}

SavedLine& SavedLine::operator=(SavedLine&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        modes_ = std::move(other.modes_);
    }
    return *this;
}

SavedLine::~SavedLine() { letGo(); }

void SavedLine::letGo() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool SavedLine::restore() const {
    termios2 modes{};
    if (modes_.size() != sizeof modes) return false;
    std::memcpy(&modes, modes_.data(), sizeof modes);
    const int fd = fd_ >= 0 ? fd_ : openTty(path_);
    if (fd < 0) return false;
    const bool written = ioctl(fd, TCSETS2, &modes) == 0;
    if (fd != fd_) close(fd);
    return written;
}

}  // namespace vexterm
