#include "comm/net_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

std::vector<std::string> resolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> literals;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return literals;
    for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(candidate->ai_addr, candidate->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            literals.emplace_back(text);
    }
    freeaddrinfo(found);
    return literals;
}

int startConnect(const Address& address, std::string* error, bool numericOnly) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    if (const int failed =
            getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found)) {
        if (error) *error = address.host + ": " + gai_strerror(failed);
        errno = numericOnly && failed == EAI_NONAME ? EAGAIN : EHOSTUNREACH;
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

namespace {

// Sends all of `bytes` on a non-blocking socket; false when it fails or
// stalls for `stallMs`.
bool sendAll(int fd, const char* bytes, std::size_t count, int stallMs) {
    while (count > 0) {
        const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes += sent;
            count -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return false;
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, stallMs) != 1) return false;
    }
    return true;
}

std::atomic<bool> relaysStopping{false};

// The server's word on the rate a relay asked for, awaited by the opener.
struct RateAnswer {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::optional<unsigned> rate;  // as the server says it set it; none: refused or gone
    void settle(std::optional<unsigned> answer) {
        std::lock_guard<std::mutex> hold(lock);
        if (done) return;
        done = true;
        rate = answer;
        changed.notify_all();
    }
};

// Between the program's end of a socket pair and a telnet connection.
void relayTelnet(int local, int remote, unsigned rate, std::shared_ptr<RateAnswer> answer) {
    telnet::Decoder decoder;
    telnet::Negotiation negotiation;
    struct Sink final : telnet::Decoder::Sink {
        std::string toLocal, toRemote;
        std::string rateCommand;  // sent once the server agrees to the option
        telnet::Negotiation* negotiation = nullptr;
        RateAnswer* answer = nullptr;
        void data(const std::uint8_t* bytes, std::size_t count) override {
            toLocal.append(reinterpret_cast<const char*>(bytes), count);
        }
        void option(std::uint8_t verb, std::uint8_t option) override {
            negotiation->answer(verb, option, toRemote);
            if (negotiation->comPortAccepted()) toRemote += std::exchange(rateCommand, {});
            if (answer && negotiation->comPortRefused()) answer->settle(std::nullopt);
        }
        void subnegotiation(const std::vector<std::uint8_t>& body) override {
            if (!answer || body.size() < 6 || body[0] != telnet::COM_PORT ||
                body[1] != telnet::SERVER + telnet::SET_BAUDRATE)
                return;
            answer->settle(static_cast<unsigned>(body[2]) << 24 |
                           static_cast<unsigned>(body[3]) << 16 |
                           static_cast<unsigned>(body[4]) << 8 | static_cast<unsigned>(body[5]));
        }
    } sink;
    sink.negotiation = &negotiation;
    sink.answer = answer.get();
    constexpr int STALL_MS = 5000;
    if (rate != 0) {
        const std::uint8_t rateBytes[] = {
            static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
            static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
        telnet::appendCommand(sink.rateCommand, telnet::SET_BAUDRATE, rateBytes, sizeof rateBytes);
    }
    const std::string first = telnet::greeting();
    bool open = sendAll(remote, first.data(), first.size(), STALL_MS);
    std::vector<std::uint8_t> buffer(65536);
    while (open) {
        pollfd ready[2] = {{local, POLLIN, 0}, {remote, POLLIN, 0}};
        const int woke = poll(ready, 2, 100);
        if (woke < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // At exit, once the program's writes are through.
        if (woke == 0 && relaysStopping) break;
        if (ready[0].revents) {
            const ssize_t got = read(local, buffer.data(), buffer.size());
            if (got <= 0) break;  // the program closed its end
            std::string encoded;
            telnet::appendData(encoded, buffer.data(), static_cast<std::size_t>(got));
            open = sendAll(remote, encoded.data(), encoded.size(), STALL_MS);
        }
        if (open && ready[1].revents) {
            const ssize_t got = read(remote, buffer.data(), buffer.size());
            if (got <= 0) break;  // the server closed
            decoder.feed(buffer.data(), static_cast<std::size_t>(got), sink);
            open = sendAll(remote, sink.toRemote.data(), sink.toRemote.size(), STALL_MS) &&
                   sendAll(local, sink.toLocal.data(), sink.toLocal.size(), STALL_MS);
            sink.toLocal.clear();
            sink.toRemote.clear();
        }
    }
    if (answer) answer->settle(std::nullopt);
    close(remote);
    close(local);
}

// The relays still running, waited for at exit.
struct Relays {
    std::mutex lock;
    std::vector<std::thread> threads;
    ~Relays() {
        relaysStopping = true;
        for (auto& thread : threads) thread.join();
    }
};

Relays& relays() {
    static Relays running;
    return running;
}

}  // namespace

int openNetworkLine(const std::string& target, std::string* error, int timeoutMs, unsigned rate,
                    bool* refused) {
    const auto address = parseTarget(target);
    if (!address) {
        if (error) *error = target + ": not a tcp:HOST:PORT or rfc2217://HOST:PORT target";
        return -1;
    }
    const int fd = startConnect(*address, error);
    if (fd < 0) return -1;
    pollfd done{fd, POLLOUT, 0};
    const bool answered = poll(&done, 1, timeoutMs) == 1;
    // Read before connectState, whose own look at SO_ERROR clears it.
    int failure = 0;
    socklen_t size = sizeof failure;
    if (answered) getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
    if (!answered || failure != 0 || connectState(fd) != 1) {
        if (error) *error = target + ": " + (failure ? std::strerror(failure) : "no connection");
        close(fd);
        return -1;
    }
    if (address->scheme == Scheme::Raw) {
        if (rate == 0) return fd;
        if (error) *error = target + ": a tcp: line carries no rate (rfc2217:// does)";
        if (refused) *refused = true;
        close(fd);
        return -1;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        if (error) *error = std::string("socketpair: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    const auto answer = rate != 0 ? std::make_shared<RateAnswer>() : nullptr;
    {
        std::lock_guard<std::mutex> hold(relays().lock);
        relays().threads.emplace_back(relayTelnet, pair[1], fd, rate, answer);
    }
    if (!answer) return pair[0];
    // RFC 2217: the server answers SET-BAUDRATE with the rate it set.
    std::unique_lock<std::mutex> hold(answer->lock);
    answer->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return answer->done; });
    if (answer->done && answer->rate == rate) return pair[0];
    if (error) {
        const std::string asked = std::to_string(rate);
        *error = !answer->done ? target + ": the server did not answer for the rate " + asked
                 : answer->rate
                     ? target + ": the server set the rate " + std::to_string(*answer->rate) +
                           ", not " + asked
                     : target + ": the server takes no line settings (rate " + asked + ")";
    }
    if (refused) *refused = true;
    close(pair[0]);  // the relay ends with it
    return -1;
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
