// A pseudo-terminal whose peer is the far end. The master has no modem lines
// (they show as on while the peer is held open) and no line errors; XON/XOFF
// in the data is the driver's to obey.
#include <unistd.h>

#include "comm/backend.h"
#include "comm/port_map.h"

namespace vexplat::comm {
namespace {

class PtyBackend final : public Backend {
public:
    PtyBackend(std::shared_ptr<PtyEndpoint> endpoint, PortSide& side)
        : endpoint_(std::move(endpoint)), side_(side) {}

    Capabilities capabilities() const override {
        return {.inProcess = false, .inBandXonXoff = true, .pollsLines = false, .tty = true};
    }
    int descriptor() const override { return endpoint_->master; }

    bool configure(const DCB& dcb, unsigned rate) override {
        return applyLineSettings(endpoint_->master, lineSettingsOf(dcb, rate, false));
    }
    Pull receive(std::size_t room) override {
        return readDescriptor(
            endpoint_->master, room,
            [this](const std::uint8_t* bytes, std::size_t count) { side_.receive(bytes, count); },
            ReadUntil::Short);
    }
    ssize_t write(const std::uint8_t* bytes, std::size_t count) override {
        return ::write(endpoint_->master, bytes, count);
    }
    void setBreak(bool on) override { vexplat::comm::setBreak(endpoint_->master, on); }
    // Only the input: what was written is the peer's input already, which
    // TCOFLUSH would take back.
    void purge(bool input, bool) override { discardKernelQueues(endpoint_->master, input, false); }

private:
    std::shared_ptr<PtyEndpoint> endpoint_;  // kept open by the port map between opens
    PortSide& side_;
};

}  // namespace

std::unique_ptr<Backend> openPtyBackend(const OpenRequest& request, std::int16_t& failure) {
    auto endpoint = ptyFor(request.number, request.target);
    if (!endpoint) {
        failure = IE_HARDWARE;
        return nullptr;
    }
    auto backend = std::make_unique<PtyBackend>(std::move(endpoint), request.side);
    backend->purge(true, false);
    return backend;
}

}  // namespace vexplat::comm
