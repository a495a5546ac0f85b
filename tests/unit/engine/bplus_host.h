// The information service's side of B+, for the tests: it starts every transfer with ENQ,
// trades transport parameters and names one file, on a file descriptor (a pty master), with
// plain blocking reads and deadlines. Written from the protocol's description on its own, so
// the engine is checked against a second reading of it and not against itself.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vexengine::testing::bphost {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kETX = 0x03, kENQ = 0x05, kDLE = 0x10, kNAK = 0x15;

struct Config {
    unsigned ws = 1, wr = 1, bs = 4, cm = 1;
    // The host's own quote set: 03 05 10 11 13 15 1E 91 93.
    std::array<std::uint8_t, 8> quote{0x14, 0x00, 0xD4, 0x02, 0x00, 0x00, 0x50, 0x00};
    bool offer_params = true;                    // false: a host of the classic protocol
    std::optional<std::uint64_t> announce_size;  // sent in a 'TI' packet after 'TD'
    int answer_ms = 3000;
    unsigned retries = 12;
    unsigned enquiries = 5;  // ENQs before the host gives up on the terminal
};

// The rotate-and-add sum and the CRC with initial value 0xFFFF over the unquoted bytes.
inline std::uint8_t b_sum(const Bytes& bytes) {
    unsigned s = 0;
    for (std::uint8_t b : bytes) {
        s = s * 2;
        if (s > 255) s = (s & 255) + 1;
        s += b;
        if (s > 255) s = (s & 255) + 1;
    }
    return static_cast<std::uint8_t>(s);
}
inline std::uint16_t b_crc(const Bytes& bytes) {
    std::uint16_t c = 0xFFFF;
    for (std::uint8_t b : bytes) {
        c ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
    }
    return c;
}

inline bool in_set(const std::array<std::uint8_t, 8>& q, std::uint8_t c) {
    int group;
    if (c < 0x20)
        group = c >> 3;
    else if (c >= 0x80 && c < 0xA0)
        group = 4 + ((c - 0x80) >> 3);
    else
        return false;
    return (q[group] >> (7 - (c & 7))) & 1;
}

class Host {
public:
    Host(int fd, Config config) : fd_(fd), cfg_(config) {}

    // What the host learnt and saw.
    std::array<std::uint8_t, 8> agreed_quote{};
    std::array<std::uint8_t, 8> terminal_quote{};
    Bytes terminal_params;
    unsigned send_window = 1;  // packets the host may have unanswered
    unsigned block = 512;
    bool crc = false;
    bool raw_in_set = false;  // the terminal sent a byte of the agreed set unquoted
    std::size_t largest_packet = 0;
    std::string failure;  // the terminal's failure packet, code and text

    // ENQ, the terminal's answer, then both '+' packets. False if the terminal never answers.
    bool start() {
        for (unsigned tries = 0; tries < cfg_.enquiries; ++tries) {
            put({kENQ});
            std::string answer;
            const auto until = now_ms() + cfg_.answer_ms;
            while (now_ms() < until) {
                auto c = get(until);
                if (!c) break;
                answer.push_back(static_cast<char>(*c));
                if (answer.size() >= 2 && answer[answer.size() - 2] == kDLE &&
                    answer.back() >= '0' && answer.back() <= '9') {
                    if (answer.find("\x10++") == std::string::npos) return false;
                    last_ = static_cast<unsigned>(answer.back() - '0');
                    return cfg_.offer_params ? negotiate() : true;
                }
            }
        }
        return false;
    }

    // Sends one file: 'TD', 'TI' when configured, the data in blocks, 'TC'.
    bool download(const std::string& name, const Bytes& data) {
        Bytes t{'T', 'D', 'B'};
        t.insert(t.end(), name.begin(), name.end());
        std::deque<Bytes> bodies{t};
        if (cfg_.announce_size) {
            Bytes info{'T', 'I', 'B', 0x00};
            const std::string fields = std::to_string(*cfg_.announce_size) + " 0 20261226 0 0 0 ";
            info.insert(info.end(), fields.begin(), fields.end());
            info.push_back(static_cast<std::uint8_t>(name.size()));
            info.insert(info.end(), name.begin(), name.end());
            bodies.push_back(info);
        }
        for (std::size_t at = 0; at < data.size(); at += block) {
            Bytes n{'N'};
            n.insert(n.end(), data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(std::min(data.size(), at + block)));
            bodies.push_back(n);
        }
        bodies.push_back({'T', 'C'});
        return send_all(bodies);
    }

    // Asks for one file; the bytes that came, or nothing when the transfer broke.
    std::optional<Bytes> upload(const std::string& name) {
        Bytes t{'T', 'U', 'B'};
        t.insert(t.end(), name.begin(), name.end());
        last_ = (last_ + 1) % 10;
        put_packet(last_, t, false);  // the terminal's first packet answers it
        Bytes file;
        unsigned errors = 0;
        bool naked = false;  // one NAK a gap: what follows in flight is dropped quietly
        while (errors < cfg_.retries) {
            const auto event = read_event(now_ms() + cfg_.answer_ms * 3);
            if (event.kind == Event::Packet) {
                if (event.seq == last_) {  // again
                    put_ack(last_);
                    continue;
                }
                if (event.seq != (last_ + 1) % 10) {
                    if (!naked) {
                        put({kNAK});
                        ++errors;
                    }
                    naked = true;
                    continue;
                }
                last_ = event.seq;
                errors = 0;
                naked = false;
                put_ack(last_);
                if (event.body[0] == 'N') {
                    file.insert(file.end(), event.body.begin() + 1, event.body.end());
                } else if (event.body[0] == 'T' && event.body.size() >= 2 && event.body[1] == 'C') {
                    return file;
                } else if (event.body[0] == 'F') {
                    failure.assign(event.body.begin() + 1, event.body.end());
                    return std::nullopt;
                } else {
                    return std::nullopt;
                }
            } else if (event.kind == Event::Enq) {
                put_ack(last_);
            } else if (event.kind == Event::Bad) {
                if (!naked) {
                    put({kNAK});
                    ++errors;
                }
                naked = true;
            } else if (event.kind == Event::Timeout) {
                ++errors;
            }
        }
        return std::nullopt;
    }

    // Sends a packet of any body (as the next one) without waiting.
    void send_body(const Bytes& body) {
        last_ = (last_ + 1) % 10;
        put_packet(last_, body, false);
    }

    // The terminal's failure packet within `ms`, answered.
    bool expect_failure(int ms) {
        const auto until = now_ms() + ms;
        while (now_ms() < until) {
            const auto event = read_event(until);
            if (event.kind == Event::Timeout) return false;
            if (event.kind == Event::Packet && event.body[0] == 'F') {
                failure.assign(event.body.begin() + 1, event.body.end());
                put_ack(event.seq);
                return true;
            }
        }
        return false;
    }

private:
    struct Event {
        enum Kind { Packet, Ack, Nak, Enq, Wait, Bad, Timeout } kind = Timeout;
        unsigned seq = 0;
        Bytes body;  // type and data
    };

    static long long now_ms() {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    std::optional<std::uint8_t> get(long long until) {
        if (pos_ < buf_.size()) return buf_[pos_++];
        for (;;) {
            const long long left = until - now_ms();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                ::usleep(1000);
                continue;
            }
            buf_.assign(chunk, chunk + n);
            pos_ = 0;
            return buf_[pos_++];
        }
    }

    void put(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

    void put_ack(unsigned seq) { put({kDLE, static_cast<std::uint8_t>('0' + seq)}); }

    void put_quoted(Bytes& out, std::uint8_t c, const std::array<std::uint8_t, 8>& q) {
        if (in_set(q, c) || c == kETX || c == kENQ || c == kDLE) {
            out.push_back(kDLE);
            out.push_back(c < 0x20 ? c + 0x40 : c - 0x20);
        } else {
            out.push_back(c);
        }
    }

    void put_packet(unsigned seq, const Bytes& body, bool params) {
        static constexpr std::array<std::uint8_t, 8> everything{0xFF, 0xFF, 0xFF, 0xFF,
                                                                0xFF, 0xFF, 0xFF, 0xFF};
        const auto& q = params ? everything : agreed_quote;
        Bytes covered{static_cast<std::uint8_t>('0' + seq)};
        covered.insert(covered.end(), body.begin(), body.end());
        covered.push_back(kETX);
        Bytes wire{kDLE, 'B'};
        for (std::size_t i = 0; i + 1 < covered.size(); ++i) {
            if (i == 0)
                wire.push_back(covered[0]);
            else
                put_quoted(wire, covered[i], q);
        }
        wire.push_back(kETX);
        if (crc && !params) {
            const std::uint16_t c = b_crc(covered);
            put_quoted(wire, static_cast<std::uint8_t>(c >> 8), q);
            put_quoted(wire, static_cast<std::uint8_t>(c), q);
        } else {
            put_quoted(wire, b_sum(covered), q);
        }
        put(wire);
    }

    // One thing from the terminal: a checked packet, a control sequence, damage or nothing.
    Event read_event(long long until) {
        Event e;
        for (;;) {
            auto c = get(until);
            if (!c) return e;
            if (*c == kENQ) return {Event::Enq, 0, {}};
            if (*c == kNAK) return {Event::Nak, 0, {}};
            if (*c != kDLE) continue;
            c = get(until);
            if (!c) return e;
            if (*c >= '0' && *c <= '9') return {Event::Ack, static_cast<unsigned>(*c - '0'), {}};
            if (*c == ';') return {Event::Wait, 0, {}};
            if (*c != 'B') continue;
            return read_packet(until);
        }
    }

    Event read_packet(long long until) {
        Bytes covered;
        std::size_t wire = 2;
        bool quoted = false;
        for (;;) {
            auto c = get(until);
            if (!c) return {};
            ++wire;
            if (*c == kENQ) return {Event::Enq, 0, {}};
            if (quoted) {
                quoted = false;
                if (*c >= 0x40 && *c < 0x60)
                    covered.push_back(*c - 0x40);
                else if (*c >= 0x60 && *c < 0x80)
                    covered.push_back(*c + 0x20);
                else
                    return {Event::Bad, 0, {}};
                continue;
            }
            if (*c == kDLE) {
                quoted = true;
                continue;
            }
            if (*c == kETX) break;
            if (covered.size() >= 2 && covered[1] != '+' && in_set(agreed_quote, *c))
                raw_in_set = true;
            covered.push_back(*c);
            if (covered.size() > 4200) return {Event::Bad, 0, {}};
        }
        covered.push_back(kETX);
        if (covered.size() < 3) return {Event::Bad, 0, {}};
        const bool params = covered[1] == '+';
        const std::size_t check_bytes = crc && !params ? 2 : 1;
        Bytes check;
        quoted = false;
        while (check.size() < check_bytes) {
            auto c = get(until);
            if (!c) return {};
            ++wire;
            if (quoted) {
                quoted = false;
                check.push_back(*c < 0x60 ? *c - 0x40 : *c + 0x20);
            } else if (*c == kDLE) {
                quoted = true;
            } else {
                check.push_back(*c);
            }
        }
        const bool good = check_bytes == 2 ? b_crc(covered) == ((check[0] << 8) | check[1])
                                           : b_sum(covered) == check[0];
        if (!good || covered[0] < '0' || covered[0] > '9') return {Event::Bad, 0, {}};
        largest_packet = std::max(largest_packet, covered.size() - 3);
        Event e{Event::Packet, static_cast<unsigned>(covered[0] - '0'),
                Bytes(covered.begin() + 1, covered.end() - 1)};
        (void)wire;
        return e;
    }

    bool negotiate() {
        Bytes body{'+',
                   static_cast<std::uint8_t>(cfg_.ws),
                   static_cast<std::uint8_t>(cfg_.wr),
                   static_cast<std::uint8_t>(cfg_.bs),
                   static_cast<std::uint8_t>(cfg_.cm),
                   1,
                   0};
        body.insert(body.end(), cfg_.quote.begin(), cfg_.quote.end());
        body.insert(body.end(), {0, 0, 1});
        for (unsigned tries = 0; tries < cfg_.retries; ++tries) {
            put_packet((last_ + 1) % 10, body, true);
            const auto e = read_event(now_ms() + cfg_.answer_ms);
            if (e.kind != Event::Packet || e.body[0] != '+' || e.seq != (last_ + 2) % 10) {
                if (e.kind == Event::Bad) put({kNAK});
                continue;
            }
            terminal_params.assign(e.body.begin() + 1, e.body.end());
            auto field = [&](std::size_t i) -> unsigned {
                return i < terminal_params.size() ? terminal_params[i] : 0;
            };
            for (std::size_t i = 0; i < 8; ++i) {
                terminal_quote[i] = static_cast<std::uint8_t>(field(6 + i));
                agreed_quote[i] = static_cast<std::uint8_t>(cfg_.quote[i] | terminal_quote[i]);
            }
            send_window = 1 + std::min(cfg_.ws, field(1));
            const unsigned theirs = field(2) == 0 ? 4 : field(2);
            block = 128 * std::min(cfg_.bs == 0 ? 4 : cfg_.bs, theirs);
            crc = std::min(cfg_.cm, field(3)) == 1;
            last_ = e.seq;
            put_ack(last_);
            return true;
        }
        return false;
    }

    // The host's sending loop: up to send_window packets unanswered; a NAK or a silence asks the
    // terminal where it stands (ENQ) and sends again what it has not confirmed.
    bool send_all(std::deque<Bytes> bodies) {
        struct Sent {
            unsigned seq;
            Bytes body;
        };
        std::deque<Sent> waiting;
        unsigned errors = 0;
        unsigned seq = last_;
        while (!bodies.empty() || !waiting.empty()) {
            while (!bodies.empty() && waiting.size() < send_window) {
                seq = (seq + 1) % 10;
                put_packet(seq, bodies.front(), false);
                waiting.push_back({seq, std::move(bodies.front())});
                bodies.pop_front();
            }
            auto e = read_event(now_ms() + cfg_.answer_ms);
            if (e.kind == Event::Ack) {
                if (release(waiting, e.seq)) errors = 0;
                continue;
            }
            if (e.kind == Event::Wait) continue;
            if (e.kind == Event::Packet && e.body[0] == 'F') {
                failure.assign(e.body.begin() + 1, e.body.end());
                put_ack(e.seq);
                return false;
            }
            if (e.kind == Event::Enq) {
                put_ack(last_);
                continue;
            }
            if (++errors > cfg_.retries) return false;
            // Where does the terminal stand? Its answer releases what it has, the rest goes again.
            put({kENQ});
            for (;;) {
                auto a = read_event(now_ms() + cfg_.answer_ms);
                if (a.kind == Event::Ack) {
                    release(waiting, a.seq);
                    break;
                }
                if (a.kind == Event::Timeout) {
                    if (++errors > cfg_.retries) return false;
                    put({kENQ});
                }
                if (a.kind == Event::Packet && a.body[0] == 'F') {
                    failure.assign(a.body.begin() + 1, a.body.end());
                    put_ack(a.seq);
                    return false;
                }
            }
            for (const auto& s : waiting) put_packet(s.seq, s.body, false);
        }
        return true;
    }

    template <typename Queue>
    bool release(Queue& waiting, unsigned seq) {
        for (std::size_t i = 0; i < waiting.size(); ++i)
            if (waiting[i].seq == seq) {
                waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(i) + 1);
                last_ = seq;
                return true;
            }
        return false;
    }

    int fd_;
    Config cfg_;
    Bytes buf_;
    std::size_t pos_ = 0;
    unsigned last_ = 0;
};

}  // namespace vexengine::testing::bphost
