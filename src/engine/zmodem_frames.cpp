/*
 * Turns headers and data subpackets into ZModem bytes, and turns received bytes back into events.
 * The append functions add to the caller's buffer, and the binary ones pass payload and CRC
 * through an Escaper whose memory of the last byte spans calls, so consecutive pieces of one
 * stream need the same Escaper. On the receiving side, feed() runs a state machine whose state
 * survives between calls, so input may be cut at any byte. It stops at each event, and the caller
 * calls it again with the same position until it returns None.
 */
#include "zmodem_frames.h"

#include "crc.h"

namespace vexengine::zmodem {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Masking bit 7 makes 0x91 and 0x93 count as XON and XOFF too, matching the high-bit forms that
// Escaper escapes.
constexpr bool is_flow_control(std::uint8_t byte) {
    return (byte & 0x7F) == XON || (byte & 0x7F) == XOFF;
}

// Takes either letter case, although append_hex_header writes lower case; -1 marks a byte that is
// no hex digit.
int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// After a good header of one of these types, finish_header switches to reading subpackets instead
// of hunting for the next header.
constexpr bool opens_data(std::uint8_t type) {
    return type == ZDATA || type == ZFILE || type == ZSINIT || type == ZCOMMAND;
}

// Sends the lowest byte first, the reverse of the 16-bit CRC, which goes high byte first. The
// finish functions rely on both orders.
void put_crc32(std::vector<std::uint8_t>& out, std::uint32_t crc, Escaper& escaper) {
    for (int i = 0; i < 4; ++i) escaper.put(static_cast<std::uint8_t>(crc >> (8 * i)), out);
}

}  // namespace

Escaper::Escaper(bool escape_controls) {
    for (unsigned c : {unsigned{ZDLE}, 0x10u, 0x11u, 0x13u, 0x90u, 0x91u, 0x93u}) needs_[c] = true;
    // The test on 0x60 picks 0x00 to 0x1F and 0x80 to 0x9F, the control characters with and
    // without the high bit.
    if (escape_controls)
        for (unsigned c = 0; c < 256; ++c)
            if ((c & 0x60) == 0) needs_[c] = true;
}

void Escaper::put(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
    // Grows the output once and writes through a pointer: this loop carries every data byte.
    const std::size_t start = out.size();
    // Reserves the worst case, where every byte is escaped into two; the last line trims the rest.
    // The resize may move the buffer, so `bytes` must not point into `out`.
    out.resize(start + 2 * bytes.size());
    std::uint8_t* next = out.data() + start;
    std::uint8_t last = last_;
    for (std::uint8_t byte : bytes) {
        if (needs_[byte] || ((byte & 0x7F) == '\r' && (last & 0x7F) == '@')) {
            *next++ = ZDLE;
            *next++ = byte ^ 0x40;
        } else {
            *next++ = byte;
        }
        // Remembers the byte before escaping. Stored back in last_, it lets an '@' ending one call
        // still protect a CR that starts the next.
        last = byte;
    }
    last_ = last;
    out.resize(static_cast<std::size_t>(next - out.data()));
}

void append_hex_header(std::vector<std::uint8_t>& out, const Header& header) {
    std::uint8_t body[5] = {header.type, header.bytes[0], header.bytes[1], header.bytes[2],
                            header.bytes[3]};
    const std::uint16_t crc = crc16(body);
    // Nothing here goes through an Escaper: the fields are sent as hex digits, which never need
    // escaping.
    out.insert(out.end(), {ZPAD, ZPAD, ZDLE, ZHEX});
    auto put_hex = [&](std::uint8_t byte) {
        out.push_back(static_cast<std::uint8_t>(hex_digits[byte >> 4]));
        out.push_back(static_cast<std::uint8_t>(hex_digits[byte & 15]));
    };
    for (auto byte : body) put_hex(byte);
    put_hex(static_cast<std::uint8_t>(crc >> 8));
    put_hex(static_cast<std::uint8_t>(crc));
    out.push_back('\r');
    out.push_back(0x8A);
    // The CR, the LF with its high bit set and this XON lie outside the 14 digits that the decoder
    // reads as the header.
    if (header.type != ZFIN && header.type != ZACK) out.push_back(XON);
}

void append_binary_header(std::vector<std::uint8_t>& out, const Header& header, bool crc32,
                          Escaper& escaper) {
    std::uint8_t body[5] = {header.type, header.bytes[0], header.bytes[1], header.bytes[2],
                            header.bytes[3]};
    // The ZDLE here is a marker and must stay raw; only the body and CRC are escaped. The format
    // byte tells the decoder which CRC width follows.
    out.insert(out.end(), {ZPAD, ZDLE, crc32 ? ZBIN32 : ZBIN});
    escaper.put(body, out);
    if (crc32) {
        // The CRC is taken over the five unescaped bytes, so the decoder checks it after undoing
        // the escapes.
        put_crc32(out, ~crc32_raw(body), escaper);
    } else {
        const std::uint16_t crc = crc16(body);
        escaper.put(static_cast<std::uint8_t>(crc >> 8), out);
        escaper.put(static_cast<std::uint8_t>(crc), out);
    }
}

void append_subpacket(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
                      FrameEnd end, bool crc32, Escaper& escaper) {
    escaper.put(data, out);
    out.push_back(ZDLE);
    // The end code bypasses the Escaper because ZDLE plus this raw byte is what marks the end of
    // the data.
    out.push_back(end);
    if (crc32) {
        // The CRC covers the end code as well as the data. The complement comes last, so the raw
        // value can still be extended by that one byte.
        put_crc32(out, ~crc32_update(crc32_raw(data), end), escaper);
    } else {
        const std::uint16_t crc = crc16_update(crc16(data), end);
        escaper.put(static_cast<std::uint8_t>(crc >> 8), out);
        escaper.put(static_cast<std::uint8_t>(crc), out);
    }
    if (end == ZCRCW) out.push_back(XON);
}

// Also drops collected data, so a span taken from data() earlier must not be used afterwards. The
// count of ZDLEs in a row is left alone, so a cancel sequence survives a bad frame.
void FrameDecoder::hunt_header() {
    state_ = State::Hunt;
    escaped_ = false;
    data_.clear();
}

// A subpacket longer than any sender may make is a bad frame, whatever its bytes.
FrameDecoder::Event FrameDecoder::over_long() {
    hunt_header();
    return Event::BadSubpacket;
}

// ZDLE x: a frame end, a rubout code, or x with bit 6 flipped. Anything else is damage.
bool FrameDecoder::unescape(std::uint8_t byte, std::uint8_t& decoded, bool& frame_end) {
    frame_end = false;
    switch (byte) {
        case ZCRCE:
        case ZCRCG:
        case ZCRCQ:
        case ZCRCW:
            frame_end = true;
            decoded = byte;
            return true;
        case ZRUB0:
            decoded = 0x7F;
            return true;
        case ZRUB1:
            decoded = 0xFF;
            return true;
        default:
            // Accepts 0x40 to 0x5F and 0xC0 to 0xDF: 0x58 gives back 0x18, for example. The end
            // and rubout codes lie in 0x60 to 0x7F, so they can't be mistaken for an escaped byte.
            if ((byte & 0x60) != 0x40) return false;
            decoded = byte ^ 0x40;
            return true;
    }
}

FrameDecoder::Event FrameDecoder::feed(std::span<const std::uint8_t> input, std::size_t& pos) {
    // The last subpacket is dropped only now, so the caller could read data() between the two
    // calls.
    if (state_ == State::Data && clear_data_) data_.clear();
    clear_data_ = false;
    const std::size_t size = input.size();
    while (pos < size) {
        if (state_ == State::Data && !escaped_) {
            // The fast path: runs of plain data bytes.
            const std::uint8_t* run = input.data() + pos;
            std::size_t length = 0;
            while (pos + length < size) {
                const std::uint8_t c = run[length];
                if (c == ZDLE || is_flow_control(c)) break;
                ++length;
            }
            if (length > 0) {
                // Plain runs skip the per-byte reset below, so the count of ZDLEs in a row has to
                // be cleared here.
                cans_ = 0;
                if (data_.size() + length > max_subpacket) {
                    // Consumes the bytes that still fit plus the first one too many, just as the
                    // byte-by-byte path does. With 8000 bytes held and a run of 500, pos moves on
                    // by 193.
                    pos += max_subpacket - data_.size() + 1;
                    return over_long();
                }
                data_.insert(data_.end(), run, run + length);
                pos += length;
                continue;
            }
        }
        const std::uint8_t byte = input[pos++];
        if (byte == ZDLE) {
            // Counted ahead of the state machine, so five in a row cancel in any state. Inside
            // data the second ZDLE is already an invalid escape and yields BadSubpacket; the count
            // goes on and the fifth yields Cancel.
            if (++cans_ >= 5) {
                cans_ = 0;
                hunt_header();
                return Event::Cancel;
            }
        } else {
            cans_ = 0;
        }
        switch (state_) {
            case State::Hunt:
                if ((byte & 0x7F) == ZPAD) state_ = State::Pad;
                break;
            case State::Pad:
                // Further ZPADs keep the state, so one pad or several may come before the ZDLE.
                if (byte == ZDLE)
                    state_ = State::PadDle;
                else if ((byte & 0x7F) != ZPAD)
                    state_ = State::Hunt;
                break;
            case State::PadDle:
                raw_count_ = 0;
                escaped_ = false;
                if (byte == ZHEX) {
                    format_ = HeaderFormat::Hex;
                    // Five header bytes and two CRC bytes, at two digits each.
                    raw_needed_ = 14;
                    state_ = State::HexHeader;
                } else if (byte == ZBIN || byte == ZBIN32) {
                    format_ = byte == ZBIN ? HeaderFormat::Binary16 : HeaderFormat::Binary32;
                    // Counts decoded bytes, five of header plus two or four of CRC; escapes on the
                    // wire don't add to it.
                    raw_needed_ = byte == ZBIN ? 7 : 9;
                    state_ = State::BinHeader;
                } else {
                    state_ = State::Hunt;
                }
                break;
            case State::HexHeader: {
                const int value = hex_value(byte & 0x7F);
                if (value < 0) {
                    state_ = State::Hunt;
                    return Event::BadHeader;
                }
                std::uint8_t& slot = raw_[raw_count_ / 2];
                // The high digit comes first and overwrites what an earlier header left in the
                // slot: '1' stores 0x10, then '8' makes it 0x18.
                slot = static_cast<std::uint8_t>(raw_count_ % 2 == 0 ? value << 4 : slot | value);
                if (++raw_count_ == raw_needed_) {
                    raw_count_ = 7;
                    return finish_header();
                }
                break;
            }
            case State::BinHeader:
            case State::DataCrc:
            case State::Data: {
                std::uint8_t decoded = byte;
                bool frame_end = false;
                if (escaped_) {
                    escaped_ = false;
                    if (!unescape(byte, decoded, frame_end)) {
                        // Has to be read before hunt_header() changes the state.
                        const bool in_data = state_ != State::BinHeader;
                        hunt_header();
                        return in_data ? Event::BadSubpacket : Event::BadHeader;
                    }
                } else if (byte == ZDLE) {
                    escaped_ = true;
                    break;
                } else if (is_flow_control(byte)) {
                    break;
                }
                if (state_ == State::Data) {
                    if (frame_end) {
                        end_ = static_cast<FrameEnd>(decoded);
                        state_ = State::DataCrc;
                        raw_count_ = 0;
                        raw_needed_ = data_crc32_ ? 4 : 2;
                    } else {
                        if (data_.size() == max_subpacket) return over_long();
                        data_.push_back(decoded);
                    }
                    break;
                }
                // An end code is valid only in data; within a header or a CRC it means damage.
                if (frame_end) {
                    const bool in_data = state_ == State::DataCrc;
                    hunt_header();
                    return in_data ? Event::BadSubpacket : Event::BadHeader;
                }
                raw_[raw_count_++] = decoded;
                if (raw_count_ == raw_needed_)
                    return state_ == State::BinHeader ? finish_header() : finish_subpacket();
                break;
            }
        }
    }
    return Event::None;
}

FrameDecoder::Event FrameDecoder::finish_header() {
    const std::span<const std::uint8_t> body(raw_.data(), 5);
    bool good;
    if (format_ == HeaderFormat::Binary32) {
        // The top byte is widened to unsigned before the shift, since shifting it as an int could
        // reach the sign bit.
        const std::uint32_t sent =
            raw_[5] | raw_[6] << 8 | raw_[7] << 16 | static_cast<std::uint32_t>(raw_[8]) << 24;
        good = ~crc32_raw(body) == sent;
    } else {
        good = crc16(body) == (raw_[5] << 8 | raw_[6]);
    }
    if (!good) {
        state_ = State::Hunt;
        return Event::BadHeader;
    }
    header_ = {raw_[0], {raw_[1], raw_[2], raw_[3], raw_[4]}};
    if (opens_data(header_.type)) {
        state_ = State::Data;
        // The header's format fixes the CRC width for all subpackets of its frame; hex and ZBIN
        // headers both mean 16 bits.
        data_crc32_ = format_ == HeaderFormat::Binary32;
        data_.clear();
    } else {
        state_ = State::Hunt;
    }
    return Event::Header;
}

FrameDecoder::Event FrameDecoder::finish_subpacket() {
    bool good;
    if (data_crc32_) {
        const std::uint32_t sent =
            raw_[0] | raw_[1] << 8 | raw_[2] << 16 | static_cast<std::uint32_t>(raw_[3]) << 24;
        good = ~crc32_update(crc32_raw(data_), end_) == sent;
    } else {
        good = crc16_update(crc16(data_), end_) == (raw_[0] << 8 | raw_[1]);
    }
    if (!good) {
        hunt_header();
        return Event::BadSubpacket;
    }
    // ZCRCE and ZCRCW close the frame, so a header must come next; after ZCRCG and ZCRCQ another
    // subpacket follows directly.
    state_ = end_ == ZCRCE || end_ == ZCRCW ? State::Hunt : State::Data;
    clear_data_ = true;
    return Event::Subpacket;
}

}  // namespace vexengine::zmodem
