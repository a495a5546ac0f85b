// ZModem's wire format: hex and binary headers, data subpackets, ZDLE escaping, and a decoder
// that turns a byte stream into headers and subpackets without ever blocking.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vexengine::zmodem {

inline constexpr std::uint8_t ZPAD = '*', ZDLE = 0x18, ZBIN = 'A', ZHEX = 'B', ZBIN32 = 'C';
inline constexpr std::uint8_t ZRUB0 = 'l', ZRUB1 = 'm';
inline constexpr std::uint8_t XON = 0x11, XOFF = 0x13;

enum FrameType : std::uint8_t {
    ZRQINIT = 0,
    ZRINIT,
    ZSINIT,
    ZACK,
    ZFILE,
    ZSKIP,
    ZNAK,
    ZABORT,
    ZFIN,
    ZRPOS,
    ZDATA,
    ZEOF,
    ZFERR,
    ZCRC,
    ZCHALLENGE,
    ZCOMPL,
    ZCAN,
    ZFREECNT,
    ZCOMMAND,
    ZSTDERR,
};

enum FrameEnd : std::uint8_t {
    ZCRCE = 'h',  // end of frame, a header follows
    ZCRCG = 'i',  // more data follows, no answer
    ZCRCQ = 'j',  // more data follows, answer ZACK
    ZCRCW = 'k',  // end of frame, answer ZACK
};

// ZRINIT capabilities in ZF0.
inline constexpr std::uint8_t CANFDX = 0x01, CANOVIO = 0x02, CANBRK = 0x04, CANFC32 = 0x20,
                              ESCCTL = 0x40, ESC8 = 0x80;
// ZFILE conversion option in ZF0.
inline constexpr std::uint8_t ZCBIN = 1, ZCRESUM = 3;

// Four bytes after the type: a position (ZP0 lowest) or flags (ZF0 is the last byte).
struct Header {
    std::uint8_t type = 0;
    std::array<std::uint8_t, 4> bytes{};

    static Header at(std::uint8_t type, std::uint32_t position) {
        return {
            type,
            {static_cast<std::uint8_t>(position), static_cast<std::uint8_t>(position >> 8),
             static_cast<std::uint8_t>(position >> 16), static_cast<std::uint8_t>(position >> 24)}};
    }
    static Header with_flags(std::uint8_t type, std::uint8_t f0, std::uint8_t f1 = 0) {
        return {type, {0, 0, f1, f0}};
    }
    std::uint32_t position() const {
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
               static_cast<std::uint32_t>(bytes[3]) << 24;
    }
    std::uint8_t f0() const { return bytes[3]; }
    std::uint8_t f1() const { return bytes[2]; }
    bool operator==(const Header&) const = default;
};

enum class HeaderFormat { Hex, Binary16, Binary32 };

// Escapes what the network or the peer could take for control: ZDLE, XON and XOFF, DLE, their
// high-bit forms, and CR after '@' (the Telenet escape); with escape_controls every control
// character, for receivers that ask for it with ESCCTL.
class Escaper {
public:
    explicit Escaper(bool escape_controls = false);
    void put(std::uint8_t byte, std::vector<std::uint8_t>& out) {
        if (needs_[byte] || ((byte & 0x7F) == '\r' && (last_ & 0x7F) == '@')) {
            out.push_back(ZDLE);
            out.push_back(byte ^ 0x40);
        } else {
            out.push_back(byte);
        }
        last_ = byte;
    }
    void put(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

private:
    std::array<bool, 256> needs_{};
    std::uint8_t last_ = 0;
};

void append_hex_header(std::vector<std::uint8_t>& out, const Header& header);
void append_binary_header(std::vector<std::uint8_t>& out, const Header& header, bool crc32,
                          Escaper& escaper);
void append_subpacket(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
                      FrameEnd end, bool crc32, Escaper& escaper);

class FrameDecoder {
public:
    enum class Event { None, Header, Subpacket, BadHeader, BadSubpacket, Cancel };
    static constexpr std::size_t max_subpacket = 8192;

    // Reads from input at `pos` until one event is complete or the input is used up.
    Event feed(std::span<const std::uint8_t> input, std::size_t& pos);

    const Header& header() const { return header_; }
    HeaderFormat header_format() const { return format_; }
    std::span<const std::uint8_t> data() const { return data_; }
    FrameEnd frame_end() const { return end_; }

    // After a ZDATA, ZFILE, ZSINIT or ZCOMMAND header the decoder reads subpackets by itself;
    // hunt_header() makes it skip them instead.
    void hunt_header();

private:
    enum class State { Hunt, Pad, PadDle, HexHeader, BinHeader, Data, DataCrc };
    Event finish_header();
    Event finish_subpacket();
    Event over_long();
    bool unescape(std::uint8_t byte, std::uint8_t& decoded, bool& frame_end);

    State state_ = State::Hunt;
    bool escaped_ = false;
    bool clear_data_ = false;
    unsigned cans_ = 0;
    HeaderFormat format_ = HeaderFormat::Hex;
    bool data_crc32_ = false;
    std::array<std::uint8_t, 16> raw_{};
    std::size_t raw_count_ = 0;
    std::size_t raw_needed_ = 0;
    Header header_;
    std::vector<std::uint8_t> data_;
    FrameEnd end_ = ZCRCE;
};

}  // namespace vexengine::zmodem
