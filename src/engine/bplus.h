// CompuServe B+, the terminal's side: the host starts every transfer with ENQ, both sides trade
// '+' transport-parameter packets, and the host's 'T' packet says which way one file goes.
//
// The wire pieces are here so the tests can build and read packets; the session is made by
// make_session() and serves the direction the control or vexlinkx asked for.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "session.h"

namespace vexengine::bplus {

inline constexpr std::uint8_t ETX = 0x03, ENQ = 0x05, DLE = 0x10, NAK = 0x15;
inline constexpr std::size_t max_block = 2048;  // data bytes of one packet at block size 16
inline constexpr unsigned max_window = 8;       // packets sent ahead of the oldest unanswered

// The standard B checksum: rotate left, add, end-around carry.
std::uint8_t checksum(std::span<const std::uint8_t> bytes);
// CRC-16 with polynomial 0x1021 and initial value 0xFFFF, sent high byte first.
std::uint16_t crc(std::span<const std::uint8_t> bytes);

// The characters of 0x00-0x1F (masks 0-3) and 0x80-0x9F (masks 4-7) one side asks the other to
// send quoted, as the '+' packet carries them: bit 7 of a mask is the first of its eight.
struct QuoteSet {
    std::array<std::uint8_t, 8> masks{};

    static bool quotable(std::uint8_t c) { return c < 0x20 || (c >= 0x80 && c < 0xA0); }
    bool has(std::uint8_t c) const {
        if (!quotable(c)) return false;
        const unsigned index = c < 0x20 ? c / 8u : 4u + (c - 0x80u) / 8u;
        return (masks[index] & (0x80u >> (c % 8u))) != 0;
    }
    void add(std::uint8_t c) {
        if (!quotable(c)) return;
        const unsigned index = c < 0x20 ? c / 8u : 4u + (c - 0x80u) / 8u;
        masks[index] = static_cast<std::uint8_t>(masks[index] | (0x80u >> (c % 8u)));
    }
    QuoteSet operator|(const QuoteSet& other) const {
        QuoteSet both;
        for (std::size_t i = 0; i < masks.size(); ++i)
            both.masks[i] = static_cast<std::uint8_t>(masks[i] | other.masks[i]);
        return both;
    }
    // The sets of the old quoting levels (the DQ field): 0 the basic set with NUL, 1 the basic
    // set, 2 that and XON/XOFF with the 8th bit, 3 everything quotable.
    static QuoteSet level(unsigned dq);
};

enum class Check : std::uint8_t { Sum = 0, Crc = 1 };

// DLE 'B', the sequence digit, the type, the data and ETX, then the check over all of it from
// the sequence digit on; the data and the check are quoted as `quote` says (ETX, ENQ and DLE
// always).
void append_packet(std::vector<std::uint8_t>& out, unsigned seq, std::uint8_t type,
                   std::span<const std::uint8_t> data, Check check, const QuoteSet& quote);

// A '+' packet's fields. Window values count the packets sent ahead (0: one at a time), the
// block size is in units of 128 bytes (0 meaning 4).
struct Params {
    unsigned ws = 0, wr = 0, bs = 4, cm = 0, dq = 1, tl = 0;
    QuoteSet quote;
    bool quote_given = false;  // Q1-Q8 were there; otherwise dq decides
    unsigned dr = 0, ur = 0, fi = 0;
};

Params parse_params(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> format_params(const Params& params);

std::unique_ptr<Session> make_terminal(const SessionOptions& options);

}  // namespace vexengine::bplus
