// Network serial lines: "tcp:HOST:PORT" (raw bytes) and "rfc2217://HOST:PORT"
// (telnet with the COM-PORT-OPTION of RFC 2217). Plain code with no driver
// state, shared by the comm driver's back-ends and the transfer engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexplat::comm::net {

enum class Scheme { Raw, Rfc2217 };

struct Address {
    Scheme scheme = Scheme::Raw;
    std::string host;  // without the brackets of an IPv6 address
    std::string port;
};

// "tcp:HOST:PORT", "rfc2217://HOST:PORT" (HOST may be "[v6]"); nothing when
// `target` is neither or is malformed.
std::optional<Address> parseTarget(const std::string& target);
bool isNetworkTarget(const std::string& target);

// A non-blocking stream socket connecting (or connected) to `address`; -1
// with errno when no connection can even be started. `error` gets a reason.
// With `numericOnly` a host that is not an address literal fails at once
// (errno EAGAIN) instead of being looked up, which can block.
int startConnect(const Address& address, std::string* error = nullptr, bool numericOnly = false);
// The address literals `host` resolves to (a lookup that may block), empty
// when it resolves to none.
std::vector<std::string> resolveHost(const std::string& host);
// For a socket from startConnect: 1 connected, 0 still connecting, -1 failed.
int connectState(int fd);

// For a program that reads and writes a descriptor itself (the transfer
// engine): a descriptor carrying the line of a network target. For "tcp:" the
// connected socket; for "rfc2217://" one end of a socket pair whose other end
// a thread relays through telnet (options answered, IAC doubled both ways;
// the remote port's settings are left as they are, but for a `rate` other
// than 0, sent as SET-BAUDRATE). Blocks while connecting, at most `timeoutMs`,
// and with a rate as long again for the server's answer; -1 with `error` set
// on failure, and `*refused` set when the rate is not what the server set (a
// "tcp:" target, a refused option, another rate or no answer). The relay ends
// when either side closes, and the program waits for it at exit so nothing
// written is lost.
int openNetworkLine(const std::string& target, std::string* error, int timeoutMs = 10000,
                    unsigned rate = 0, bool* refused = nullptr);

// Telnet and RFC 2217.
namespace telnet {
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, SGA = 3, COM_PORT = 44;
// Client-to-server COM-PORT-OPTION commands (the server answers with +100).
constexpr std::uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                       SET_CONTROL = 5, NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7,
                       SET_LINESTATE_MASK = 10, SET_MODEMSTATE_MASK = 11, PURGE_DATA = 12;
constexpr std::uint8_t SERVER = 100;
// SET-CONTROL values.
constexpr std::uint8_t FLOW_NONE = 1, FLOW_XONXOFF = 2, FLOW_HARDWARE = 3, BREAK_ON = 5,
                       BREAK_OFF = 6, DTR_ON = 8, DTR_OFF = 9, RTS_ON = 11, RTS_OFF = 12,
                       INFLOW_NONE = 14, INFLOW_XONXOFF = 15, INFLOW_HARDWARE = 16;
// NOTIFY-LINESTATE bits.
constexpr std::uint8_t LS_BREAK = 0x10, LS_FRAME = 0x08, LS_PARITY = 0x04, LS_OVERRUN = 0x02;
// NOTIFY-MODEMSTATE bits.
constexpr std::uint8_t MS_CD = 0x80, MS_RING = 0x40, MS_DSR = 0x20, MS_CTS = 0x10;

// Appends data with every IAC doubled.
void appendData(std::string& out, const std::uint8_t* bytes, std::size_t count);
// Appends IAC SB COM-PORT-OPTION command value... IAC SE (the value escaped).
void appendCommand(std::string& out, std::uint8_t command, const std::uint8_t* value,
                   std::size_t count);
void appendCommand(std::string& out, std::uint8_t command, std::uint8_t value);
// What a client says first: WILL COM-PORT-OPTION, binary and SGA both ways.
std::string greeting();

// Splits a stream from the server into data, option verbs and subnegotiations.
// Sequences may be split across calls.
class Decoder {
public:
    struct Sink {
        virtual void data(const std::uint8_t* bytes, std::size_t count) = 0;
        virtual void option(std::uint8_t verb, std::uint8_t option) = 0;
        virtual void subnegotiation(const std::vector<std::uint8_t>& body) = 0;  // option first

    protected:
        ~Sink() = default;
    };
    void feed(const std::uint8_t* bytes, std::size_t count, Sink& sink);

private:
    enum class State { Data, Iac, Verb, Sub, SubIac };
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sub_;
};

// Answers the option verbs of a server: binary, SGA and COM-PORT-OPTION are
// accepted, anything else refused; a verb that confirms what we asked for or
// already agreed gets no answer, so negotiation cannot loop.
class Negotiation {
public:
    Negotiation();
    void answer(std::uint8_t verb, std::uint8_t option, std::string& out);
    bool comPortAccepted() const { return comPort_; }
    bool comPortRefused() const { return comPortRefused_; }

private:
    bool ours_[256];    // we WILL (asked or agreed)
    bool theirs_[256];  // they WILL (asked or agreed)
    bool comPort_ = false;
    bool comPortRefused_ = false;
};
}  // namespace telnet

}  // namespace vexplat::comm::net
