// What the network back-ends share: a socket connecting without blocking (a
// host name is looked up on a thread of its own meanwhile), and a connection
// that, once lost, stays lost (like a device unplugged: the program closes
// and opens the port again to reconnect).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "comm/backend.h"
#include "comm/net_line.h"

namespace vexplat::comm {

class SocketBackend : public Backend {
public:
    ~SocketBackend() override;
    int descriptor() const override;
    bool hungUp() override;

    // False when no connection could even be started.
    bool started() const { return fd_ >= 0 || lookup_ != nullptr; }

protected:
    SocketBackend(const net::Address& address, PortSide& side);

    // True once the connection is made; false while the name is looked up or
    // the connection is being made, or when either failed (then closed_ is set).
    bool connected();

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

    PortSide& side_;
    bool closed_ = false;

private:
    struct Lookup;
    bool takeLookup();
    // Starts a connection to the next address; false (closed_) when none is left.
    bool connectNext();

    net::Address address_;
    int fd_ = -1;
    std::shared_ptr<Lookup> lookup_;     // while and after a host name is looked up
    std::vector<std::string> literals_;  // the addresses to try, in order
    std::size_t next_ = 0;
    bool connected_ = false;
};

// The back-end for a network target, its connection started; null with
// `failure` set when the target is malformed or no connection can start.
template <typename Kind>
std::unique_ptr<Backend> openSocketBackend(const OpenRequest& request, std::int16_t& failure) {
    const auto address = net::parseTarget(request.target);
    failure = IE_HARDWARE;
    if (!address) return nullptr;
    auto backend = std::make_unique<Kind>(*address, request.side);
    if (!backend->started()) return nullptr;
    failure = 0;
    return backend;
}

}  // namespace vexplat::comm
