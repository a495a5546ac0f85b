// "rfc2217://HOST:PORT": telnet with the COM-PORT-OPTION of RFC 2217. The
// DCB's line settings and flow control, DTR, RTS, break and purges go to the
// remote port as commands; its modem-state and line-state notifications come
// back as input lines and line errors. Data is binary both ways, with IAC
// doubled.
#include <poll.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "comm/socket_backend.h"

namespace vexplat::comm {
namespace {

namespace telnet = net::telnet;

constexpr std::size_t WRITE_CHUNK = 8192;
constexpr auto ANSWER_WAIT = std::chrono::seconds(1);

class Rfc2217Backend final : public SocketBackend, telnet::Decoder::Sink {
public:
    Rfc2217Backend(const net::Address& address, PortSide& side) : SocketBackend(address, side) {
        out_ = telnet::greeting();
        // Everything the remote can tell about its lines and line errors.
        command(telnet::SET_MODEMSTATE_MASK, 0xFF);
        command(telnet::SET_LINESTATE_MASK,
                telnet::LS_BREAK | telnet::LS_FRAME | telnet::LS_PARITY | telnet::LS_OVERRUN);
    }

    Capabilities capabilities() const override {
        return {.inProcess = false, .inBandXonXoff = false, .pollsLines = false};
    }

    // On a connection made, a change of the line's shape waits (a bounded
    // time) for the server's word on the option and then for its answers: a
    // server answers each SET-* with the value it set, and one that set
    // another value refused it.
    bool configure(const DCB& dcb, unsigned rate) override {
        const Shape shape = shapeOf(dcb);
        if (shape != accepted_ && connected()) awaitOption();
        const bool check = comPort_ && connected() && shape != accepted_;
        for (auto& answer : answered_) answer.reset();
        sendSettings(shape, rate);
        if (check && refusedAfterWait(shape)) {
            if (accepted_) sendSettings(*accepted_, acceptedRate_);  // what the line had, again
            return false;
        }
        accepted_ = shape;
        acceptedRate_ = rate;
        return true;
    }

    Pull receive(std::size_t room) override {
        const Pull pulled = readSome(room, [this](const std::uint8_t* bytes, std::size_t count) {
            decoder_.feed(bytes, count, *this);
        });
        if (!out_.empty()) flush();  // answers to what the server said
        return pulled;
    }

    ssize_t write(const std::uint8_t* bytes, std::size_t count) override {
        flush();
        if (closed_) {
            errno = EPIPE;
            return -1;
        }
        // Data waits while earlier bytes do (nothing overtakes them, and the
        // transmit queue, not this buffer, holds the backlog) and until the
        // server has answered for the option, so the settings go first.
        if (!out_.empty() || !settled()) {
            errno = EAGAIN;
            return -1;
        }
        count = std::min(count, WRITE_CHUNK);
        telnet::appendData(out_, bytes, count);
        flush();
        return static_cast<ssize_t>(count);
    }

    void flush() override {
        while (sent_ < out_.size()) {
            const ssize_t sent = sendSome(out_.data() + sent_, out_.size() - sent_);
            if (sent > 0) {
                sent_ += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (closed_) break;
            return;  // full, or still connecting
        }
        out_.clear();
        sent_ = 0;
    }
    bool holdsOutput() const override { return !closed_ && !out_.empty(); }
    std::size_t unsent() override { return closed_ ? 0 : out_.size() - sent_; }

    std::optional<unsigned> inputLines() override { return lines_; }

    void setOutputLines(const OutputLines& lines) override {
        if (dtr_ != lines.dtr) {
            dtr_ = lines.dtr;
            command(telnet::SET_CONTROL, lines.dtr ? telnet::DTR_ON : telnet::DTR_OFF);
        }
        // With RTS flow control the remote port drives RTS itself.
        if (!lines.rtsFlow && rts_ != lines.rts) {
            rts_ = lines.rts;
            command(telnet::SET_CONTROL, lines.rts ? telnet::RTS_ON : telnet::RTS_OFF);
        }
        flush();
    }

    void setBreak(bool on) override {
        command(telnet::SET_CONTROL, on ? telnet::BREAK_ON : telnet::BREAK_OFF);
        flush();
    }

    void purge(bool input, bool output) override {
        if (!input && !output) return;
        command(telnet::PURGE_DATA, static_cast<std::uint8_t>((input ? 1 : 0) | (output ? 2 : 0)));
        flush();
        if (!input) return;
        // What has reached the socket goes too; commands in it still count.
        discarding_ = true;
        while (receive(1 << 20) == Pull::More) {
        }
        discarding_ = false;
    }

private:
    // The SET-* values of a line shape other than its rate.
    struct Shape {
        std::uint8_t dataSize = 8, parity = 1, stopSize = 1;
        std::uint8_t outFlow = telnet::FLOW_NONE, inFlow = telnet::INFLOW_NONE;
        bool operator==(const Shape&) const = default;
    };
    static Shape shapeOf(const DCB& dcb) {
        static constexpr std::uint8_t STOP_SIZES[] = {1, 3, 2};  // 1, 1.5, 2
        Shape shape;
        shape.dataSize = dcb.ByteSize;
        // NOPARITY..SPACEPARITY are 0..4, the option's NONE..SPACE 1..5.
        shape.parity = static_cast<std::uint8_t>(dcb.Parity + 1);
        shape.stopSize = STOP_SIZES[dcb.StopBits];
        shape.outFlow = dcb.fOutxCtsFlow ? telnet::FLOW_HARDWARE
                        : dcb.fOutX      ? telnet::FLOW_XONXOFF
                                         : telnet::FLOW_NONE;
        shape.inFlow = dcb.fRtsflow ? telnet::INFLOW_HARDWARE
                       : dcb.fInX   ? telnet::INFLOW_XONXOFF
                                    : telnet::INFLOW_NONE;
        return shape;
    }

    void sendSettings(const Shape& shape, unsigned rate) {
        const std::uint8_t rateBytes[] = {
            static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
            static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
        command(telnet::SET_BAUDRATE, rateBytes, sizeof rateBytes);
        if (!negotiation_.comPortRefused()) askedRates_.push_back(rate);
        command(telnet::SET_DATASIZE, shape.dataSize);
        command(telnet::SET_PARITY, shape.parity);
        command(telnet::SET_STOPSIZE, shape.stopSize);
        command(telnet::SET_CONTROL, shape.outFlow);
        command(telnet::SET_CONTROL, shape.inFlow);
        flush();
    }

    // The SET-* answers a change of the line's shape waits for.
    enum Kind { DATA_SIZE, PARITY, STOP_SIZE, OUT_FLOW, KINDS };
    static std::uint8_t valueOf(const Shape& shape, int kind) {
        const std::uint8_t values[KINDS] = {shape.dataSize, shape.parity, shape.stopSize,
                                            shape.outFlow};
        return values[kind];
    }
    // The server's answer for a kind: what the line has now.
    void settingAnswered(std::uint8_t code, std::uint8_t value) {
        int kind = -1;
        if (code == telnet::SET_DATASIZE) kind = DATA_SIZE;
        if (code == telnet::SET_PARITY) kind = PARITY;
        if (code == telnet::SET_STOPSIZE) kind = STOP_SIZE;
        // SET-CONTROL answers the outgoing flow with 1..3, other values apart.
        if (code == telnet::SET_CONTROL && value >= telnet::FLOW_NONE &&
            value <= telnet::FLOW_HARDWARE)
            kind = OUT_FLOW;
        if (kind >= 0) answered_[kind] = value;
    }
    // Once, on the connection made: reads what the server says until it has
    // agreed to the option or refused it, or the wait is over.
    void awaitOption() {
        if (optionAwaited_) return;
        optionAwaited_ = true;
        flush();
        readAnswersUntil([&] { return comPort_ || negotiation_.comPortRefused(); });
    }
    // Reads what the server says until `done` holds, the connection ends or
    // the wait is over.
    template <typename Done>
    void readAnswersUntil(Done done) {
        const auto until = std::chrono::steady_clock::now() + ANSWER_WAIT;
        while (!done() && !closed_ && side_.receiveRoom() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd ready{descriptor(), POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            if (receive(side_.receiveRoom()) == Pull::HungUp) break;
        }
    }
    // Reads the server's answers until each kind has the value asked, or the
    // wait is over (an answer before the last may be for an earlier request).
    // Silence is no refusal; another value as the last answer is.
    bool refusedAfterWait(const Shape& asked) {
        readAnswersUntil([&] {
            for (int kind = 0; kind < KINDS; ++kind)
                if (answered_[kind] != valueOf(asked, kind)) return false;
            return true;
        });
        for (int kind = 0; kind < KINDS; ++kind)
            if (answered_[kind] && *answered_[kind] != valueOf(asked, kind)) return true;
        return false;
    }

    // Commands wait until the server has agreed to the option, and go
    // nowhere once it refused.
    void command(std::uint8_t code, const std::uint8_t* value, std::size_t count) {
        if (negotiation_.comPortRefused()) return;
        telnet::appendCommand(comPort_ ? out_ : waiting_, code, value, count);
    }

    // The server has answered for the option, or stayed silent too long to wait on.
    bool settled() {
        if (comPort_ || negotiation_.comPortRefused()) return true;
        if (!connected()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (!connectedAt_) connectedAt_ = now;
        return now - *connectedAt_ > ANSWER_WAIT;
    }
    void command(std::uint8_t code, std::uint8_t value) { command(code, &value, 1); }

    // telnet::Decoder::Sink
    void data(const std::uint8_t* bytes, std::size_t count) override {
        if (!discarding_) side_.receive(bytes, count);
    }
    void option(std::uint8_t verb, std::uint8_t option) override {
        negotiation_.answer(verb, option, out_);
        const bool agreed = negotiation_.comPortAccepted();
        if (agreed && !comPort_) {
            out_ += waiting_;
            waiting_.clear();
        }
        comPort_ = agreed;
    }
    void subnegotiation(const std::vector<std::uint8_t>& body) override {
        if (body.size() < 3 || body[0] != telnet::COM_PORT) return;
        const std::uint8_t value = body[2];
        switch (body[1]) {
            case telnet::SERVER + telnet::NOTIFY_LINESTATE: {
                WORD errors = 0;
                if (value & telnet::LS_OVERRUN) errors |= CE_OVERRUN;
                if (value & telnet::LS_PARITY) errors |= CE_RXPARITY;
                if (value & telnet::LS_FRAME) errors |= CE_FRAME;
                if (value & telnet::LS_BREAK) errors |= CE_BREAK;
                if (errors) side_.addErrors(errors);
                break;
            }
            case telnet::SERVER + telnet::NOTIFY_MODEMSTATE:
                lines_ = ((value & telnet::MS_CTS) ? LINE_CTS : 0u) |
                         ((value & telnet::MS_DSR) ? LINE_DSR : 0u) |
                         ((value & telnet::MS_CD) ? LINE_CD : 0u) |
                         ((value & telnet::MS_RING) ? LINE_RING : 0u);
                side_.setInputLines(lines_);
                break;
            case telnet::SERVER + telnet::SET_BAUDRATE: {
                // The rate the server set, which is what the line runs at once
                // no later request waits for its answer.
                if (body.size() < 6 || askedRates_.empty()) break;
                askedRates_.pop_front();
                const unsigned rate =
                    static_cast<unsigned>(body[2]) << 24 | static_cast<unsigned>(body[3]) << 16 |
                    static_cast<unsigned>(body[4]) << 8 | static_cast<unsigned>(body[5]);
                if (askedRates_.empty() && rate != 0) side_.setLineRate(rate);
                break;
            }
            case telnet::SERVER + telnet::SET_DATASIZE:
            case telnet::SERVER + telnet::SET_PARITY:
            case telnet::SERVER + telnet::SET_STOPSIZE:
            case telnet::SERVER + telnet::SET_CONTROL:
                settingAnswered(static_cast<std::uint8_t>(body[1] - telnet::SERVER), value);
                break;
            default:
                break;  // the server's other answers
        }
    }

    std::string out_;       // bytes for the socket, telnet-encoded
    std::size_t sent_ = 0;  // of out_
    std::string waiting_;   // commands before the server agreed to the option
    bool comPort_ = false;
    std::optional<std::chrono::steady_clock::time_point> connectedAt_;
    bool discarding_ = false;
    telnet::Decoder decoder_;
    telnet::Negotiation negotiation_;
    std::optional<bool> dtr_, rts_;                // as last sent
    std::deque<unsigned> askedRates_;              // SET-BAUDRATE sent, not yet answered
    std::optional<std::uint8_t> answered_[KINDS];  // since the last configure
    // As the last configure that was not refused left it (nothing before the first).
    std::optional<Shape> accepted_;
    bool optionAwaited_ = false;
    unsigned acceptedRate_ = 0;
    // Until the server reports them, the lines show as on.
    unsigned lines_ = MODEM_INPUTS;
};

}  // namespace

std::unique_ptr<Backend> openRfc2217Backend(const OpenRequest& request, std::int16_t& failure) {
    return openSocketBackend<Rfc2217Backend>(request, failure);
}

}  // namespace vexplat::comm
