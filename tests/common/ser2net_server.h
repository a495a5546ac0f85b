// ser2net on 127.0.0.1 serving a serial device (in the tests and benchmarks,
// the far end of a pty whose master they hold), on a TCP port of its own.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// A TCP port nothing listens on now.
inline int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

inline bool haveSer2net() { return std::system("command -v ser2net >/dev/null 2>&1") == 0; }

class Ser2net {
public:
    // `accepter` as ser2net writes it before the address ("tcp", "telnet(rfc2217),tcp"),
    // `settings` the device's ("9600n81"), `options` more lines under "options:".
    Ser2net(const std::string& device, const std::string& accepter, const std::string& settings,
            const std::string& options = "") {
        char dir[] = "/tmp/vexser2netXXXXXX";
        if (!mkdtemp(dir)) return;
        directory_ = dir;
        port_ = freePort();
        const std::string config = directory_ + "/ser2net.yaml";
        const std::string pidFile = directory_ + "/ser2net.pid";
        std::ofstream(config) << "connection: &port\n"
                              << "  accepter: " << accepter << ",127.0.0.1," << port_ << "\n"
                              << "  connector: serialdev," << device << "," << settings
                              << ",local\n"
                              << "  options:\n    kickolduser: true\n"
                              << options;
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ser2net", "ser2net", "-n", "-u", "-c", config.c_str(), "-P", pidFile.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = until([&] { return listening(port_); }, std::chrono::seconds(30));
    }
    ~Ser2net() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                       std::chrono::seconds(3))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }

private:
    template <typename Done>
    static bool until(Done done, std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::string directory_;
};

}  // namespace testsupport
