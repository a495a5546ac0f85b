#include "comm/socket_backend.h"

#include <fcntl.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexplat::comm {

// A host name looked up on a thread: the driver watches the read end of a
// pipe, which the thread writes to when the answer is in. The thread keeps
// this alive while it runs, so a port closed meanwhile costs nothing.
struct SocketBackend::Lookup {
    int readEnd = -1;
    int writeEnd = -1;
    std::mutex lock;
    bool done = false;
    std::vector<std::string> literals;
    ~Lookup() {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
};

SocketBackend::SocketBackend(const net::Address& address, PortSide& side)
    : side_(side), address_(address) {
    literals_ = {address_.host};
    next_ = 1;
    fd_ = net::startConnect(address_, nullptr, true);
    if (fd_ >= 0 || errno != EAGAIN) return;
    literals_.clear();
    next_ = 0;
    auto lookup = std::make_shared<Lookup>();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    lookup->readEnd = ends[0];
    lookup->writeEnd = ends[1];
    lookup_ = lookup;
    std::thread([lookup, host = address_.host] {
        auto literals = net::resolveHost(host);
        {
            std::lock_guard<std::mutex> hold(lookup->lock);
            lookup->literals = std::move(literals);
            lookup->done = true;
        }
        const char ready = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(lookup->writeEnd, &ready, 1);
    }).detach();
}

SocketBackend::~SocketBackend() {
    if (fd_ >= 0) close(fd_);
}

int SocketBackend::descriptor() const {
    if (fd_ >= 0) return fd_;
    return lookup_ ? lookup_->readEnd : -1;
}

bool SocketBackend::hungUp() {
    if (closed_) return true;
    return fd_ >= 0 && descriptorHungUp(fd_);
}

bool SocketBackend::takeLookup() {
    std::lock_guard<std::mutex> hold(lookup_->lock);
    if (!lookup_->done) return false;
    literals_ = lookup_->literals;
    return true;
}

bool SocketBackend::connectNext() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    while (next_ < literals_.size()) {
        net::Address numeric = address_;
        numeric.host = literals_[next_++];
        fd_ = net::startConnect(numeric, nullptr, true);
        if (fd_ >= 0) return true;
    }
    closed_ = true;  // nothing the name gives can be reached
    return false;
}

bool SocketBackend::connected() {
    if (connected_ || closed_) return connected_;
    if (fd_ < 0) {
        if (!lookup_ || !takeLookup() || !connectNext()) return false;
    }
    const int state = net::connectState(fd_);
    // A refused address gives way to the next one the name has.
    if (state < 0) connectNext();
    connected_ = state > 0;
    return connected_;
}

}  // namespace vexplat::comm
