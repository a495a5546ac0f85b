// Kermit: Send-Init negotiation, long packets, sliding windows, streaming, block checks 1 to 3,
// control, 8th-bit and repeat-count prefixing, attribute packets and batches.
//
// The wire pieces are here so the tests can build and read packets; the sender and the receiver
// are sessions made by make_session().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session.h"

namespace vexengine::kermit {

constexpr std::uint8_t tochar(unsigned value) { return static_cast<std::uint8_t>(value + 32); }
constexpr unsigned unchar(std::uint8_t c) { return static_cast<unsigned>(c) - 32u; }

inline constexpr std::size_t max_long_packet = 9024;
inline constexpr unsigned max_window = 31;

// The 16-bit CRC of check type 3 (reflected CCITT polynomial, initial 0).
std::uint16_t crc(std::span<const std::uint8_t> bytes);
// Appends the check of `covered` (LEN through the last data character) as `type` characters.
void append_check(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> covered, int type);

// SOH, the length (long form above 94), SEQ, TYPE, the data as given, the check, then `eol`.
void append_packet(std::vector<std::uint8_t>& out, unsigned seq, char type,
                   std::span<const std::uint8_t> data, int check, std::uint8_t eol = '\r');

// The prefixes in force on a link.
struct Prefixes {
    std::uint8_t control = '#';  // the control prefix of the side that encodes
    std::uint8_t eighth = 0;     // 8th-bit prefix, 0 when not in use
    std::uint8_t repeat = 0;     // repeat-count prefix, 0 when not in use
};

// Encodes bytes from `in` into `out` while the encoding fits in `room` characters; the number
// of input bytes taken.
std::size_t encode_data(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                        std::size_t room, const Prefixes& prefixes);
// Decodes a data field; false when it is malformed (a prefix with nothing after it).
bool decode_data(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                 const Prefixes& prefixes);

// One side's Send-Init parameters (the S packet or the ACK to it).
struct InitParams {
    unsigned maxl = 80;
    unsigned timeout_s = 7;
    unsigned npad = 0;
    std::uint8_t padc = 0;
    std::uint8_t eol = '\r';
    std::uint8_t qctl = '#';
    std::uint8_t qbin = 0;  // 'Y', 'N', a prefix, or 0 when absent
    char chkt = '1';
    std::uint8_t rept = ' ';
    unsigned capas = 0;  // long packets 2, windows 4, attributes 8
    unsigned window = 1;
    unsigned maxlx = 0;    // long packet length, 0 when absent
    unsigned whatami = 0;  // 32: valid, 8: reliable transport (streaming), 2: binary
};

inline constexpr unsigned capa_long = 2, capa_windows = 4, capa_attributes = 8;
inline constexpr unsigned whatami_valid = 32, whatami_stream = 8, whatami_binary = 2;

InitParams parse_init(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> format_init(const InitParams& params);

std::unique_ptr<Session> make_sender(const SessionOptions& options);
std::unique_ptr<Session> make_receiver(const SessionOptions& options);

}  // namespace vexengine::kermit
