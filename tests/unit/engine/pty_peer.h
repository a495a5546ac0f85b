// Peer programs on pseudo-terminals, and a relay that joins two pty masters and can damage what
// it carries.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine_testing.h"

namespace vexengine::testing {

inline bool have_program(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs `argv` in `directory` with the pty's slave as its standard input, output and controlling
// terminal (C-Kermit talks to its controlling terminal).
inline pid_t start_peer(const PtyPair& pty, const fs::path& directory,
                        std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(pty.slave, TIOCSCTTY, 0);
        ::dup2(pty.slave, 0);
        ::dup2(pty.slave, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(pty.master);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the peer at most `limit_ms`, then kills it; its exit status or -1. lrzsz's
// receivers purge their input after each answer and may lose a block to it on a loaded
// machine, at 10 s each time: the limit leaves room for several.
inline int finish_peer(pid_t pid, int limit_ms = 60'000) {
    int status = 0;
    for (int waited = 0; waited < limit_ms; waited += 10) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Copies between two pty masters, flipping, dropping and duplicating bytes at the set rates.
class Relay {
public:
    Relay(int a, int b, Noise noise)
        : a_(a),
          b_(b),
          a_to_b_(noise),
          b_to_a_({noise.flip, noise.drop, noise.duplicate, noise.min_flip_gap, noise.seed + 1}) {
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::uint8_t buffer[16384];
        Bytes carried;
        while (!stop_) {
            pollfd fds[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                if (!(fds[side].revents & POLLIN)) continue;
                const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
                if (n <= 0) continue;
                carried.clear();
                (side == 0 ? a_to_b_ : b_to_a_)
                    .carry(std::span(buffer, static_cast<std::size_t>(n)), carried);
                const int to = side == 0 ? b_ : a_;
                for (std::size_t done = 0; done < carried.size() && !stop_;) {
                    const ssize_t w = ::write(to, carried.data() + done, carried.size() - done);
                    if (w > 0)
                        done += static_cast<std::size_t>(w);
                    else
                        ::usleep(1000);
                }
            }
        }
    }

    int a_, b_;
    NoisyLine a_to_b_, b_to_a_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vexengine::testing
