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

std::optional<SavedLine> SavedLine::read(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios2 modes{};
    if (ioctl(fd, TCGETS2, &modes) != 0) {
        close(fd);
        return std::nullopt;
    }
    SavedLine saved;
    saved.fd_ = fd;
    saved.modes_.resize(sizeof modes);
    std::memcpy(saved.modes_.data(), &modes, sizeof modes);
    return saved;
}

SavedLine::SavedLine(SavedLine&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), modes_(std::move(other.modes_)) {}

SavedLine& SavedLine::operator=(SavedLine&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        modes_ = std::move(other.modes_);
    }
    return *this;
}

SavedLine::~SavedLine() {
    if (fd_ >= 0) close(fd_);
}

bool SavedLine::restore() const {
    termios2 modes{};
    if (fd_ < 0 || modes_.size() != sizeof modes) return false;
    std::memcpy(&modes, modes_.data(), sizeof modes);
    return ioctl(fd_, TCSETS2, &modes) == 0;
}

}  // namespace vexterm
