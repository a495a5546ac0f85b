// A program outside the tree using an installed vexlink: it opens TARGET on
// COM7, sends a line and reads the answer (a loop port answers with the same
// line; on a pty this program plays the far end and answers "pong"; an RFC
// 2217 port whose far end echoes answers like a loop).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/comm.h>
#include <vexplat/loop.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer TARGET\n");
        return 2;
    }
    const std::string target = argv[1];
    vexlink::Application app;
    const std::string farPath = vexplat::comm::mapPort(7, target);
    vexlink::Control& comm = app.form().add("Comm1");
    comm.set("CommPort", 7);
    comm.set("Settings", "115200,n,8,1");
    comm.set("InputLen", 0);
    comm.set("PortOpen", -1);
    int far = -1;
    if (!farPath.empty()) {
        far = open(farPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios raw{};
        tcgetattr(far, &raw);
        cfmakeraw(&raw);
        tcsetattr(far, TCSANOW, &raw);
    }
    comm.set("Output", "ping\n");
    const std::string expected = far >= 0 ? "pong\n" : "ping\n";
    std::string got;
    std::string farGot;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < until) {
        vexplat::pumpOnce(10);
        if (far >= 0) {
            char buffer[64];
            const ssize_t n = read(far, buffer, sizeof buffer);
            if (n > 0) farGot.append(buffer, static_cast<std::size_t>(n));
            if (farGot == "ping\n") {
                if (write(far, "pong\n", 5) != 5) return 1;
                farGot.clear();
            }
        }
        if (comm.getInt("InBufferCount") > 0) got += comm.getText("Input");
    }
    comm.set("PortOpen", 0);
    if (far >= 0) close(far);
    if (got != expected) {
        std::fprintf(stderr, "consumer: %s answered \"%s\"\n", target.c_str(), got.c_str());
        return 1;
    }
    std::printf("consumer ok on %s\n", target.c_str());
    return 0;
}
