// Receive throughput: bytes written into a pty's far end and read by a
// program through Input in its OnComm 2 handler (Driver notification, large
// RThreshold and InBufferSize), against a raw C read loop on the same kind of
// pty in the same run. Prints both rates and their ratio.
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "serial_bench_support.h"

using namespace serialbench;

namespace {

constexpr std::size_t CHUNK = 65536;

void writer(int fd, std::size_t total) {
    std::vector<char> chunk(CHUNK);
    for (std::size_t i = 0; i < CHUNK; ++i) chunk[i] = static_cast<char>(i * 31);
    for (std::size_t sent = 0; sent < total; sent += CHUNK) writeAll(fd, chunk.data(), CHUNK);
}

double rawLoop(std::size_t total) {
    PtyPair pty;
    std::vector<char> buffer(CHUNK);
    const auto start = Clock::now();
    std::thread far(writer, pty.slave, total);
    std::size_t got = 0;
    pollfd p{pty.master, POLLIN, 0};
    while (got < total) {
        poll(&p, 1, 1000);
        const ssize_t n = read(pty.master, buffer.data(), buffer.size());
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    far.join();
    return total / seconds(Clock::now() - start) / 1e6;
}

double control(std::size_t total) {
    vexlink::Application app;
    vexlink::Control& comm = app.form().add("Comm1");
    const std::string peer = vexplat::comm::mapPort(1, "pty");
    comm.set("InBufferSize", 32767);
    comm.set("RThreshold", 16384);
    comm.set("Notification", 1);
    std::size_t got = 0;
    comm.onComm([&got](vexlink::Control& c) {
        if (c.getInt("CommEvent") == 2) got += c.getText("Input").size();
    });
    comm.set("PortOpen", -1);
    const int far = openPeer(peer);
    const auto start = Clock::now();
    std::atomic<bool> written{false};
    std::thread sender([&] {
        writer(far, total);
        written = true;
    });
    // Fewer than RThreshold bytes at the end raise no event 2: the program
    // takes that tail itself once the writer is done.
    while (got < total) {
        vexplat::pumpOnce(written ? 1 : 1000);
        if (written && got < total) got += comm.getText("Input").size();
    }
    sender.join();
    const double rate = total / seconds(Clock::now() - start) / 1e6;
    close(far);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t total = mebibytes << 20;
    const double raw = rawLoop(total);
    const double ours = control(total);
    std::printf(
        "receive %zu MiB over a pty: raw read loop %.1f MB/s, control Input in OnComm 2 %.1f MB/s, "
        "ratio %.2f\n",
        mebibytes, raw, ours, ours / raw);
    return 0;
}
