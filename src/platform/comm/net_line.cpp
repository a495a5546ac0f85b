#include "comm/net_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexplat::comm::net {
namespace {

constexpr const char* RAW_PREFIX = "tcp:";
constexpr const char* RFC2217_PREFIX = "rfc2217://";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool validPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<Address> parseTarget(const std::string& target) {
    Address address;
    std::string rest;
    if (startsWith(target, RAW_PREFIX)) {
        address.scheme = Scheme::Raw;
        rest = target.substr(std::strlen(RAW_PREFIX));
    } else if (startsWith(target, RFC2217_PREFIX)) {
        address.scheme = Scheme::Rfc2217;
        rest = target.substr(std::strlen(RFC2217_PREFIX));
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
    } else {
        return std::nullopt;
    }
    std::size_t colon;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        address.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        address.host = rest.substr(0, colon);
        if (address.host.find(':') != std::string::npos) return std::nullopt;
    }
    address.port = rest.substr(colon + 1);
    if (address.host.empty() || !validPort(address.port)) return std::nullopt;
    return address;
}

bool isNetworkTarget(const std::string& target) {
    return startsWith(target, RAW_PREFIX) || startsWith(target, RFC2217_PREFIX);
}

int startConnect(const Address& address, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int failed =
            getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found)) {
        if (error) *error = address.host + ": " + gai_strerror(failed);
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    int lastErrno = ECONNREFUSED;
    for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    candidate->ai_protocol);
        if (fd < 0) {
            lastErrno = errno;
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 || errno == EINPROGRESS)
            break;
        lastErrno = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        if (error) *error = address.host + ":" + address.port + ": " + std::strerror(lastErrno);
        errno = lastErrno;
    }
    return fd;
}

int connectState(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return 1;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return -1;
    return errno == ENOTCONN ? 0 : -1;
}

namespace telnet {

void appendData(std::string& out, const std::uint8_t* bytes, std::size_t count) {
    const auto* begin = bytes;
    const auto* end = bytes + count;
    while (begin < end) {
        const auto* iac = static_cast<const std::uint8_t*>(std::memchr(begin, IAC, end - begin));
        const auto* stop = iac ? iac + 1 : end;
        out.append(reinterpret_cast<const char*>(begin), stop - begin);
        if (iac) out.push_back(static_cast<char>(IAC));
        begin = stop;
    }
}

void appendCommand(std::string& out, std::uint8_t command, const std::uint8_t* value,
                   std::size_t count) {
    const char head[] = {static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(COM_PORT),
                         static_cast<char>(command)};
    out.append(head, sizeof head);
    appendData(out, value, count);
    out.push_back(static_cast<char>(IAC));
    out.push_back(static_cast<char>(SE));
}

void appendCommand(std::string& out, std::uint8_t command, std::uint8_t value) {
    appendCommand(out, command, &value, 1);
}

std::string greeting() {
    const std::uint8_t bytes[] = {IAC,    WILL, COM_PORT, IAC, WILL, BINARY, IAC, DO,
                                  BINARY, IAC,  WILL,     SGA, IAC,  DO,     SGA};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void Decoder::feed(const std::uint8_t* bytes, std::size_t count, Sink& sink) {
    std::size_t i = 0;
    while (i < count) {
        switch (state_) {
            case State::Data: {
                const auto* iac =
                    static_cast<const std::uint8_t*>(std::memchr(bytes + i, IAC, count - i));
                const std::size_t stop = iac ? static_cast<std::size_t>(iac - bytes) : count;
                if (stop > i) sink.data(bytes + i, stop - i);
                i = stop;
                if (iac) {
                    state_ = State::Iac;
                    ++i;
                }
                break;
            }
            case State::Iac: {
                const std::uint8_t byte = bytes[i++];
                if (byte == IAC) {
                    sink.data(&byte, 1);
                    state_ = State::Data;
                } else if (byte == SB) {
                    sub_.clear();
                    state_ = State::Sub;
                } else if (byte >= WILL) {
                    verb_ = byte;
                    state_ = State::Verb;
                } else {
                    state_ = State::Data;  // NOP, GA and the like: nothing for a serial line
                }
                break;
            }
            case State::Verb:
                sink.option(verb_, bytes[i++]);
                state_ = State::Data;
                break;
            case State::Sub: {
                const std::uint8_t byte = bytes[i++];
                if (byte == IAC) {
                    state_ = State::SubIac;
                } else if (sub_.size() < 64) {
                    sub_.push_back(byte);
                }
                break;
            }
            case State::SubIac: {
                const std::uint8_t byte = bytes[i++];
                if (byte == SE) {
                    sink.subnegotiation(sub_);
                    state_ = State::Data;
                } else {
                    if (sub_.size() < 64) sub_.push_back(byte);  // IAC IAC: a 255 in the value
                    state_ = State::Sub;
                }
                break;
            }
        }
    }
}

Negotiation::Negotiation() {
    std::memset(ours_, 0, sizeof ours_);
    std::memset(theirs_, 0, sizeof theirs_);
    // What greeting() asks for.
    ours_[COM_PORT] = ours_[BINARY] = ours_[SGA] = true;
    theirs_[BINARY] = theirs_[SGA] = true;
}

void Negotiation::answer(std::uint8_t verb, std::uint8_t option, std::string& out) {
    const bool wanted = option == BINARY || option == SGA || option == COM_PORT;
    auto say = [&out, option](std::uint8_t answer) {
        out.push_back(static_cast<char>(IAC));
        out.push_back(static_cast<char>(answer));
        out.push_back(static_cast<char>(option));
    };
    switch (verb) {
        case DO:
            if (option == COM_PORT) comPort_ = true;
            if (!wanted) {
                say(WONT);
            } else if (!ours_[option]) {
                ours_[option] = true;
                say(WILL);
            }
            break;
        case DONT:
            if (option == COM_PORT) {
                comPort_ = false;
                comPortRefused_ = true;
            }
            if (ours_[option]) {
                ours_[option] = false;
                say(WONT);
            }
            break;
        case WILL:
            if (!wanted || option == COM_PORT) {
                say(DONT);
            } else if (!theirs_[option]) {
                theirs_[option] = true;
                say(DO);
            }
            break;
        case WONT:
            if (theirs_[option]) {
                theirs_[option] = false;
                say(DONT);
            }
            break;
        default:
            break;
    }
}

}  // namespace telnet
}  // namespace vexplat::comm::net
