#include "port_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "comm/net_line.h"
#include "comm/serial_line.h"

namespace vexengine {

std::uint64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

int open_raw_line(const std::string& path, std::string* error, unsigned rate, bool* refused) {
    if (vexplat::comm::net::isNetworkTarget(path)) {
        return vexplat::comm::net::openNetworkLine(path, error, 10000, rate, refused);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return -1;
    }
    termios mode{};
    if (::isatty(fd) && ::tcgetattr(fd, &mode) == 0) {
        ::cfmakeraw(&mode);
        mode.c_cflag |= CLOCAL | CREAD;
        mode.c_cflag &= ~CRTSCTS;
        mode.c_iflag &= ~(IXON | IXOFF | IXANY);
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &mode);
    }
    if (rate != 0) {
        auto line = ::isatty(fd) ? vexplat::comm::readLineSettings(fd) : std::nullopt;
        if (line) {
            line->rate = rate;
            line->markErrors = false;
            line->checkParity = false;
        }
        if (!line || !vexplat::comm::applyLineSettings(fd, *line)) {
            if (error) {
                *error = path + (line ? ": the line does not take the rate " + std::to_string(rate)
                                      : ": not a tty, it has no rate");
            }
            if (refused) *refused = true;
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

namespace {

// The mode the line was opened in, put back when someone else changes it. The slave side of a
// pseudo-terminal shares its mode with the master, and a program on the master end (sz does)
// sets the mode for both: its XON/XOFF and break handling send every byte through the kernel's
// per-character input path, which cut a ZModem receive to a third. Mode requests on a master
// reach the slave, whose mode belongs to the program there, so on a master (and on anything not
// a tty) nothing is kept. The rate is kept apart: the C library's mode carries only a B-constant
// or "other", and with "other" the kernel keeps whatever rate the line has now.
class ModeKeeper {
public:
    explicit ModeKeeper(int fd) : fd_(fd) {
        int number = 0;
        active_ =
            ::isatty(fd) && ::ioctl(fd, TIOCGPTN, &number) != 0 && ::tcgetattr(fd, &mode_) == 0;
        if (const auto line = active_ ? vexplat::comm::readLineSettings(fd) : std::nullopt)
            rate_ = line->rate;
    }
    void restore_if_changed() const {
        termios now{};
        if (!active_ || ::tcgetattr(fd_, &now) != 0) return;
        if (now.c_iflag != mode_.c_iflag || now.c_oflag != mode_.c_oflag ||
            now.c_lflag != mode_.c_lflag || now.c_cflag != mode_.c_cflag ||
            now.c_cc[VMIN] != mode_.c_cc[VMIN] || now.c_cc[VTIME] != mode_.c_cc[VTIME])
            ::tcsetattr(fd_, TCSANOW, &mode_);
        const auto line = rate_ ? vexplat::comm::readLineSettings(fd_) : std::nullopt;
        if (line && line->rate != rate_) vexplat::comm::setLineRate(fd_, rate_);
    }

private:
    int fd_;
    termios mode_{};
    unsigned rate_ = 0;
    bool active_ = false;
};

class Line {
public:
    explicit Line(int fd) : fd_(fd) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        chunk_.resize(64 * 1024);
    }

    // Moves what one read gives into `received` (a tty hands over at most a few KiB at a time);
    // false when the line is gone. While the session works on it, the kernel moves the tty's
    // next hand-over into the room the read made, so the next read finds it waiting: draining
    // the line first instead slept in nearly every read for that move, and left the sender
    // stalled behind full buffers while the whole batch was worked through. `more` says the read
    // was a full one: the next wait for input reads first instead of sleeping in poll(). A read
    // of a few bytes (an answer) is all there is.
    bool read_available() {
        more = false;
        for (;;) {
            ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
            if (n > 0) {
                received.insert(received.end(), chunk_.begin(), chunk_.begin() + n);
                more = static_cast<std::size_t>(n) >= burst_read;
                return true;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    // Sends all of `bytes`, reading meanwhile; false when the line is gone or stalls.
    bool write_all(std::span<const std::uint8_t> bytes, std::uint32_t stall_ms) {
        std::uint64_t last_progress = monotonic_ms();
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(n));
                last_progress = monotonic_ms();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            const std::uint64_t now = monotonic_ms();
            if (now - last_progress >= stall_ms) return false;
            pollfd wait{fd_, POLLOUT | POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(stall_ms - (now - last_progress))) < 0 &&
                errno != EINTR)
                return false;
            if ((wait.revents & POLLIN) && !read_available()) return false;
            if (wait.revents & (POLLERR | POLLNVAL)) return false;
        }
        return true;
    }

    bool wait_for_input(std::uint64_t deadline) {
        if (more) {
            if (!read_available()) return false;
            if (!received.empty()) return true;
        }
        const std::uint64_t now = monotonic_ms();
        if (deadline <= now) return true;
        pollfd wait{fd_, POLLIN, 0};
        const auto wait_ms = std::min<std::uint64_t>(deadline - now, 1000 * 60);
        if (::poll(&wait, 1, static_cast<int>(wait_ms)) < 0 && errno != EINTR) return false;
        // A hung-up line reads its last bytes, then its end.
        if (wait.revents & (POLLIN | POLLHUP)) return read_available();
        return !(wait.revents & (POLLERR | POLLNVAL));
    }

    std::vector<std::uint8_t> received;
    bool more = false;

private:
    static constexpr std::size_t burst_read = 1024;
    int fd_;
    std::vector<std::uint8_t> chunk_;
};

}  // namespace

StepState run_session(Session& session, int fd, const ProgressReport& report, RunLimits limits) {
    Line line(fd);
    const ModeKeeper mode(fd);
    std::vector<std::uint8_t> input;
    std::uint64_t last_report = 0, last_mode_check = 0;
    unsigned file_number = 0;
    bool line_up = true;
    for (;;) {
        input.swap(line.received);
        line.received.clear();
        const Step step = session.step(input, monotonic_ms());
        input.clear();
        const bool written = line.write_all(step.output, limits.write_stall_ms);
        if (step.state == StepState::Finished || step.state == StepState::Failed) {
            if (written) ::tcdrain(fd);
            if (report) report(session.progress(), true);
            return written || step.state == StepState::Failed ? step.state : StepState::Failed;
        }
        if (!written) session.request_abort();
        // The peer sets its mode as it starts and again when a file begins.
        if (session.progress().file_number != file_number ||
            monotonic_ms() - last_mode_check >= 200) {
            file_number = session.progress().file_number;
            last_mode_check = monotonic_ms();
            mode.restore_if_changed();
        }
        if (report && monotonic_ms() - last_report >= 200) {
            last_report = monotonic_ms();
            report(session.progress(), false);
        }
        if (!line_up) {
            if (session.done_unless_answered()) {
                if (report) report(session.progress(), true);
                return StepState::Finished;
            }
            session.request_abort();
            continue;
        }
        if (step.state == StepState::Running) {
            line_up = line.read_available();
        } else if (line.received.empty()) {
            session.prepare_next();
            line_up = line.wait_for_input(step.deadline_ms);
        }
    }
}

}  // namespace vexengine
