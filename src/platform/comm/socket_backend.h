// What the network back-ends share: a socket connecting without blocking, and
// a connection that, once lost, stays lost (like a device unplugged: the
// program closes and opens the port again to reconnect).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "comm/backend.h"
#include "comm/net_line.h"

namespace vexplat::comm {

class SocketBackend : public Backend {
public:
    ~SocketBackend() override {
        if (fd_ >= 0) close(fd_);
    }
    int descriptor() const override { return fd_; }
    bool hungUp() override { return closed_ || descriptorHungUp(fd_); }

protected:
    SocketBackend(int fd, PortSide& side) : fd_(fd), side_(side) {}

    // True once the connection is made; false while it is still being made
    // or when it failed (then closed_ is set).
    bool connected() {
        if (connected_ || closed_) return connected_;
        const int state = net::connectState(fd_);
        if (state < 0) closed_ = true;
        connected_ = state > 0;
        return connected_;
    }

    // send() that never raises SIGPIPE and marks the connection lost on a
    // hard error; -1 with EAGAIN while connecting or full.
    ssize_t sendSome(const void* bytes, std::size_t count) {
        if (closed_) {
            errno = EPIPE;
            return -1;
        }
        if (!connected()) {
            errno = closed_ ? EPIPE : EAGAIN;
            return -1;
        }
        const ssize_t sent = send(fd_, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) closed_ = true;
        return sent;
    }

    // Reads through `deliver`; a connection found ended stays lost.
    template <typename Deliver>
    Pull readSome(std::size_t room, Deliver&& deliver) {
        if (closed_) return Pull::HungUp;
        if (!connected()) return closed_ ? Pull::HungUp : Pull::Drained;
        const Pull pulled = readDescriptor(fd_, room, deliver);
        if (pulled == Pull::HungUp) closed_ = true;
        return pulled;
    }

    int fd_;
    PortSide& side_;
    bool connected_ = false;
    bool closed_ = false;
};

// The socket for a network target, its connection started; -1 with
// `failure` set when the target is malformed or no connection can start.
inline int connectTarget(const OpenRequest& request, std::int16_t& failure) {
    const auto address = net::parseTarget(request.target);
    const int fd = address ? net::startConnect(*address) : -1;
    failure = fd < 0 ? IE_HARDWARE : 0;
    return fd;
}

}  // namespace vexplat::comm
