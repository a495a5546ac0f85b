// A private X server for tests. Each start picks its own display number and
// waits for the server's socket, so tests that start servers at the same time
// never race for one number (as -displayfd lets them).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

class XvfbServer {
public:
    ~XvfbServer() { stop(); }

    // Starts Xvfb with one screen of `geometry` (e.g. "640x480x24"); false
    // when no server could be started.
    bool start(const std::string& geometry) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int number = 100 + static_cast<int>((getpid() * 31 + attempt * 97) % 20000);
            const std::string name = ":" + std::to_string(number);
            const pid_t child = fork();
            if (child < 0) return false;
            if (child == 0) {
                execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", geometry.c_str(), "-nolisten",
                       "tcp", static_cast<char*>(nullptr));
                _exit(127);
            }
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool died = false;
            while (std::chrono::steady_clock::now() < deadline) {
                struct stat info {};
                if (stat(socket.c_str(), &info) == 0) {
                    pid_ = child;
                    display_ = name;
                    // The socket appears just before the server accepts on it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return true;
                }
                if (waitpid(child, nullptr, WNOHANG) == child) {
                    died = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!died) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace testsupport
