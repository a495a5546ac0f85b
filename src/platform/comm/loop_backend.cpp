// An in-process null-modem plug: what is sent comes back, DTR drives DSR and
// CD, RTS drives CTS.
#include <algorithm>
#include <cerrno>

#include "comm/backend.h"

namespace vexplat::comm {
namespace {

class LoopBackend final : public Backend {
public:
    explicit LoopBackend(PortSide& side) : side_(side) {}

    Capabilities capabilities() const override {
        return {.inProcess = true, .inBandXonXoff = true, .pollsLines = false};
    }
    bool configure(const DCB&, unsigned) override { return true; }
    Pull receive(std::size_t) override { return Pull::Drained; }

    ssize_t write(const std::uint8_t* bytes, std::size_t count) override {
        count = std::min<std::size_t>(count, 4096);
        if (side_.inputFlowControl()) count = std::min(count, side_.receiveRoom());
        if (count == 0) {
            errno = EAGAIN;
            return -1;
        }
        side_.receive(bytes, count);
        return static_cast<ssize_t>(count);
    }

    std::optional<unsigned> inputLines() override { return lines_; }
    void setOutputLines(const OutputLines& lines) override {
        lines_ = (lines.rtsShown ? LINE_CTS : 0u) | (lines.dtr ? LINE_DSR | LINE_CD : 0u);
        side_.setInputLines(lines_);
    }

private:
    PortSide& side_;
    unsigned lines_ = MODEM_INPUTS;  // DTR and RTS are raised at open
};

}  // namespace

std::unique_ptr<Backend> openLoopBackend(const OpenRequest& request, std::int16_t& failure) {
    failure = 0;
    return std::make_unique<LoopBackend>(request.side);
}

}  // namespace vexplat::comm
