// "tcp:HOST:PORT": the bytes of the line carried as they are over a TCP
// connection. No settings, lines or break reach the far end; the lines show
// as on while the connection lasts. XON/XOFF in the data is the driver's.
#include "comm/socket_backend.h"

namespace vexplat::comm {
namespace {

class TcpBackend final : public SocketBackend {
public:
    TcpBackend(const net::Address& address, PortSide& side) : SocketBackend(address, side) {}

    Capabilities capabilities() const override {
        return {.inProcess = false, .inBandXonXoff = true, .pollsLines = false};
    }
    bool configure(const DCB&, unsigned) override { return true; }
    Pull receive(std::size_t room) override {
        return readSome(room, [this](const std::uint8_t* bytes, std::size_t count) {
            side_.receive(bytes, count);
        });
    }
    ssize_t write(const std::uint8_t* bytes, std::size_t count) override {
        return sendSome(bytes, count);
    }
    // What has reached the socket is dropped; what left cannot be called back.
    void purge(bool input, bool) override {
        if (!input) return;
        while (readSome(1 << 20, [](const std::uint8_t*, std::size_t) {}) == Pull::More) {
        }
    }
};

}  // namespace

std::unique_ptr<Backend> openTcpBackend(const OpenRequest& request, std::int16_t& failure) {
    return openSocketBackend<TcpBackend>(request, failure);
}

}  // namespace vexplat::comm
