// Port targets seen from the far end, for tests that run unchanged on each.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "comm/serial_line.h"
#include "vexplat/comm.h"

namespace commtest {

inline bool haveSocat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

// Two linked pseudo-terminals made by socat: the port opens `near` as a device,
// the far end `far`.
class SocatPair {
public:
    SocatPair() {
        char dir[] = "/tmp/vexcommXXXXXX";
        if (!mkdtemp(dir)) return;
        directory_ = dir;
        near_ = directory_ + "/near";
        far_ = directory_ + "/far";
        pid_ = fork();
        if (pid_ == 0) {
            const std::string a = "pty,raw,echo=0,link=" + near_;
            const std::string b = "pty,raw,echo=0,link=" + far_;
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 3000 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SocatPair() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!directory_.empty()) rmdir(directory_.c_str());
    }
    bool ready() const {
        struct stat info {};
        return pid_ > 0 && stat(near_.c_str(), &info) == 0 && stat(far_.c_str(), &info) == 0;
    }
    const std::string& nearPath() const { return near_; }
    const std::string& farPath() const { return far_; }

private:
    pid_t pid_ = -1;
    std::string directory_, near_, far_;
};

// The far end of an open port.
class FarEnd {
public:
    virtual ~FarEnd() = default;
    // Hands over what the far end takes now; the rest is for a later call.
    virtual std::size_t sendSome(const std::string& bytes) = 0;
    virtual std::string take() = 0;
    // The kernel's settings of the line, where there is a kernel line.
    virtual std::optional<vexplat::comm::LineSettings> kernelSettings() { return std::nullopt; }
};

class DescriptorFarEnd : public FarEnd {
public:
    explicit DescriptorFarEnd(const std::string& path, std::string settingsPath = {})
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)),
          settingsPath_(std::move(settingsPath)) {}
    ~DescriptorFarEnd() override {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    std::size_t sendSome(const std::string& bytes) override {
        const ssize_t wrote = write(fd_, bytes.data(), bytes.size());
        return wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
    std::string take() override {
        std::string out;
        char buffer[65536];
        ssize_t got;
        while ((got = read(fd_, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(got));
        return out;
    }
    std::optional<vexplat::comm::LineSettings> kernelSettings() override {
        if (settingsPath_.empty()) return vexplat::comm::readLineSettings(fd_);
        const int fd = open(settingsPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        auto settings = vexplat::comm::readLineSettings(fd);
        close(fd);
        return settings;
    }

private:
    int fd_;
    std::string settingsPath_;
};

class SimFarEnd : public FarEnd {
public:
    explicit SimFarEnd(int number) : number_(number) {}
    std::size_t sendSome(const std::string& bytes) override {
        vexplat::comm::simSend(number_, bytes);
        return bytes.size();
    }
    std::string take() override { return vexplat::comm::simReceive(number_); }

private:
    int number_;
};

inline COMSTAT status(std::int16_t id, WORD* flags = nullptr) {
    COMSTAT stat{};
    const WORD got = static_cast<WORD>(GetCommError(id, &stat));
    if (flags) *flags = got;
    return stat;
}

// Polls `done` until it holds or `seconds` pass: generous, for what must come even on a
// loaded machine (it returns as soon as it does).
template <typename Done>
bool eventually(Done done, double seconds = 30.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline std::string readAll(std::int16_t id) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const UINT waiting = status(id).cbInQue;
        if (waiting == 0) return out;
        const int want = static_cast<int>(std::min<UINT>(waiting, sizeof buffer));
        const int got = ReadComm(id, buffer, static_cast<std::int16_t>(want));
        if (got != want) return out + "<short read>";
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace commtest
