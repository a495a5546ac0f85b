// Golden bytes of every frame the cores put on the wire. The ZModem rows were captured from
// lrzsz's sz answering a scripted receiver, so they pin our encoder to what peers really send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crc.h"
#include "session_base.h"
#include "xymodem.h"
#include "zmodem_frames.h"

namespace vexengine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace zmodem;

// The range constructor copies by length, so NUL bytes inside a string_view survive. A view built
// from a literal without a length ends at the first NUL, so expected frames that contain zeros
// pass their length explicitly.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Checks, StandardCheckValues) {
    // These nine digits are the conventional check input for CRC algorithms. The 8-bit sum can be
    // worked by hand: 0x31 through 0x39 add up to 477, which is 0x1DD, and the low byte 0xDD
    // remains.
    const Bytes digits = bytes("123456789");
    EXPECT_EQ(crc16(digits), 0x31C3);            // CRC-16/XMODEM
    // crc32_raw returns the running register without the final inversion, so the caller applies
    // the complement.
    EXPECT_EQ(~crc32_raw(digits), 0xCBF43926u);  // CRC-32 (ISO-HDLC)
    EXPECT_EQ(checksum8(digits), 0xDD);
}

// The eight-byte path must agree with the byte-at-a-time one at every length, start offset
// and running value, or frames would fail only at some sizes.
TEST(Checks, WordPathsMatchBytePaths) {
    Bytes data(80);
    // 151 is odd, so i * 151 + 7 gives no repeated value mod 256 over these 80 bytes, and a byte
    // read from the wrong place is unlikely to go unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7);
    // Starts 0 to 8 cover the eight possible offsets within a word and one wrap. Lengths begin at
    // zero, where the result must be the seed itself.
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t length = 0; start + length <= data.size(); ++length) {
            const auto part = std::span(data).subspan(start, length);
            // The first seed is the usual CRC-32 starting value. The second stands for a running
            // value in mid-stream, as when a CRC is continued over several pieces.
            for (std::uint32_t seed : {0xFFFFFFFFu, 0x12345678u}) {
                std::uint32_t expected = seed;
                for (auto b : part) expected = crc32_update(expected, b);
                ASSERT_EQ(crc32_raw(part, seed), expected)
                    << "CRC-32 start " << start << " length " << length;
            }
            for (std::uint16_t seed : {0x0000, 0xFFFF, 0x1234}) {
                std::uint16_t expected = seed;
                for (auto b : part) expected = crc16_update(expected, b);
                ASSERT_EQ(crc16(part, seed), expected)
                    << "CRC-16 start " << start << " length " << length;
            }
        }
}

TEST(XModemBlock, ChecksumBlockPadsWithSub) {
    const Bytes block = encode_block(1, bytes("ABC"), 128, BlockCheck::Checksum);
    // Three bytes of header, 128 of data and one of checksum make 132.
    ASSERT_EQ(block.size(), 132u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 6), (Bytes{SOH, 0x01, 0xFE, 'A', 'B', 'C'}));
    EXPECT_EQ(block[130], SUB);
    EXPECT_EQ(block[131], 0x78);  // (0x41 + 0x42 + 0x43 + 125 * 0x1A) mod 256
}

TEST(XModemBlock, CrcBlocksOfBothSizes) {
    const Bytes digits = bytes("123456789");
    // 0xFF is the highest number the one-byte field can hold, and its complement is 0x00.
    const Bytes small = encode_block(0xFF, digits, 128, BlockCheck::Crc16);
    ASSERT_EQ(small.size(), 133u);
    EXPECT_EQ(small[0], SOH);
    EXPECT_EQ(small[1], 0xFF);
    EXPECT_EQ(small[2], 0x00);
    // The CRC runs over the padded 128 bytes, not just the nine supplied, so the expected value
    // has to be built from data filled with SUB.
    const Bytes padded_digits = [&] {
        Bytes data = digits;
        data.resize(128, SUB);
        return data;
    }();
    const std::uint16_t crc = crc16(padded_digits);
    // The CRC travels high byte first.
    EXPECT_EQ(small[131], crc >> 8);
    EXPECT_EQ(small[132], crc & 0xFF);

    const Bytes big = encode_block(2, Bytes(1024, 0x00), 1024, BlockCheck::Crc16);
    ASSERT_EQ(big.size(), 1029u);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 3), (Bytes{STX, 0x02, 0xFD}));
    EXPECT_EQ(big[1027], 0x00);  // CRC-16 of zeros is zero
    EXPECT_EQ(big[1028], 0x00);
}

TEST(YModemBlockZero, NameSizeTimeAndMode) {
    // The leading zeros make the time and mode octal literals. On the wire both are written as
    // octal digits while the size is decimal, so 01234567 appears as "1234567" and 1234 stays
    // "1234".
    const Bytes block = encode_batch_header({"foo.c", 1234, 01234567, 0100644, {}});
    ASSERT_EQ(block.size(), 133u);
    // The literal is split after \0 because "\01234" would be read as the octal escape \012
    // followed by "34". The count 25 is five name bytes, the NUL and 19 characters of fields; it
    // keeps the embedded NUL and leaves out the literal's own terminator.
    Bytes data =
        bytes(std::string("foo.c\0"
                          "1234 1234567 100644",
                          25));
    // Block zero is filled with NUL, unlike the data blocks above, which are filled with SUB.
    data.resize(128, 0);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 3), (Bytes{SOH, 0x00, 0xFF}));
    EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 131), data);
    EXPECT_EQ((block[131] << 8) | block[132], crc16(data));

    // The parser takes only the 128 data bytes, so the three header bytes and the two CRC bytes
    // are cut off first.
    const BatchHeader parsed = parse_batch_header(std::span(block).subspan(3, 128));
    EXPECT_EQ(parsed.name, "foo.c");
    EXPECT_EQ(parsed.size, 1234u);
    EXPECT_EQ(parsed.mtime, 01234567);
    EXPECT_EQ(parsed.mode, 0100644u);
    EXPECT_EQ(parsed.files_left, std::nullopt);

    // lrzsz adds a serial number, the files left (this one included) and the bytes left.
    const Bytes counted =
        bytes(std::string_view("foo.c\0"
                               "1234 1234567 100644 0 3 99999",
                               35));
    EXPECT_EQ(parse_batch_header(counted).files_left, 3u);
}

TEST(YModemBlockZero, LongNameTakesAKilobyteBlock) {
    // A 200-byte name cannot fit in 128 bytes, so the encoder moves to STX and 1024 data bytes: 3
    // + 1024 + 2 = 1029.
    const Bytes block = encode_batch_header({std::string(200, 'n'), 1, 0, 0100644, {}});
    EXPECT_EQ(block.size(), 1029u);
    EXPECT_EQ(block[0], STX);
}

TEST(YModemBlockZero, EmptyBlockEndsTheBatch) {
    Bytes expected{SOH, 0x00, 0xFF};
    // The CRC bytes are zero as well, because the CRC-16 of zeros from a zero seed is zero.
    expected.resize(3 + 128 + 2, 0x00);
    EXPECT_EQ(encode_batch_end(), expected);
    // An empty name is how a receiver tells the end of the batch from another file.
    EXPECT_TRUE(parse_batch_header(std::span(expected).subspan(3, 128)).name.empty());
}

TEST(YModemBlockZero, HostileFieldsParseToNothing) {
    struct Case {
        std::string_view data;
        std::optional<std::uint64_t> size;
    };
    // A size that cannot be read in full must come back as nullopt, not as a partial or wrapped
    // number: "12x" must not become 12. The name may still be present, so callers have to check
    // the size separately.
    const Case cases[] = {
        {std::string_view("f\0-5 0 0", 8), std::nullopt},  // negative
        {std::string_view("f\0"
                          "99999999999999999999999 0",
                          27),
         std::nullopt},  // overflows 64 bits
        {std::string_view("f\0"
                          "12x",
                          5),
         std::nullopt},                            // not a number
        {std::string_view("f", 1), std::nullopt},  // no NUL at all
    };
    for (const auto& c : cases) {
        const Bytes data(c.data.begin(), c.data.end());
        EXPECT_EQ(parse_batch_header(data).size, c.size) << c.data;
    }
}

TEST(ZModemHeader, HexHeadersAsPeersSendThem) {
    struct Case {
        Header header;
        std::string_view wire;
    };
    // After the "**", ZDLE, "B" prefix come 14 hex digits: two for the type, eight for the four
    // data bytes and four for the CRC. Flags fill the last data byte, so ZRINIT reads 01,
    // 00000023, be50. The literals break before "B" because it is a hex digit and would be
    // absorbed into \x18.
    const Case cases[] = {
        {Header::at(ZRQINIT, 0), std::string_view("**\x18"
                                                  "B00000000000000\r\x8a\x11")},
        {Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32),
         std::string_view("**\x18"
                          "B0100000023be50\r\x8a\x11")},
        {Header::at(ZFIN, 0), std::string_view("**\x18"
                                               "B0800000000022d\r\x8a")},  // no XON after ZFIN
    };
    for (const auto& c : cases) {
        Bytes out;
        append_hex_header(out, c.header);
        EXPECT_EQ(out, bytes(c.wire)) << int(c.header.type);
    }
}

TEST(ZModemHeader, BinaryHeadersCapturedFromSz) {
    struct Case {
        Header header;
        bool crc32;
        std::string_view wire;
    };
    // "C" announces a CRC-32 and "A" a CRC-16, which gives 3 + 5 + 4 = 12 or 3 + 5 + 2 = 10 bytes.
    // Positions go low byte first, so ZEOF at 7 carries 07 00 00 00.
    const Case cases[] = {
        {Header::at(ZFILE, 0), true,
         std::string_view("*\x18"
                          "C\x04\x00\x00\x00\x00\xdd"
                          "Q\xa2"
                          "3",
                          12)},
        {Header::at(ZDATA, 0), true,
         std::string_view("*\x18"
                          "C\n\x00\x00\x00\x00\xbc\xef\x92\x8c",
                          12)},
        {Header::at(ZEOF, 7), true,
         std::string_view("*\x18"
                          "C\x0b\x07\x00\x00\x00\xb5\xfe%,",
                          12)},
        {Header::at(ZFILE, 0), false,
         std::string_view("*\x18"
                          "A\x04\x00\x00\x00\x00\x89\x06",
                          10)},
        {Header::at(ZDATA, 0), false,
         std::string_view("*\x18"
                          "A\n\x00\x00\x00\x00"
                          "F\xae",
                          10)},
        {Header::at(ZEOF, 7), false,
         std::string_view("*\x18"
                          "A\x0b\x07\x00\x00\x00\xbd\xd2",
                          10)},
    };
    for (const auto& c : cases) {
        // A new Escaper for each case keeps the bytes of one header from influencing the escaping
        // of the next.
        Escaper escaper;
        Bytes out;
        append_binary_header(out, c.header, c.crc32, escaper);
        EXPECT_EQ(out, bytes(c.wire)) << int(c.header.type) << (c.crc32 ? " crc32" : " crc16");
    }
}

TEST(ZModemHeader, PositionBytesAreEscaped) {
    Escaper escaper;
    Bytes out;
    append_binary_header(out, Header::at(ZDATA, 0x931118), true, escaper);
    // The position 0x931118 goes out as 18 11 93 00. The first three need escaping and become ZDLE
    // plus the byte XOR 0x40, giving 58, 51 and D3, while the zero goes out bare. The CRC that
    // follows is not compared here.
    const Bytes start{ZPAD, ZDLE, ZBIN32, ZDATA, ZDLE, 0x58, ZDLE, 0x51, ZDLE, 0xD3, 0x00};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + start.size()), start);
}

TEST(ZModemSubpacket, DataWithEscapesCapturedFromSz) {
    // ZDLE, XON and the CR of "@\r" are escaped; the CRC covers the data and the frame end.
    const Bytes data = bytes(std::string_view("AB\x18\x11@\rZ"));
    // Escaped bytes are XORed with 0x40: 0x18 becomes 'X', 0x11 becomes 'Q' and 0x0D becomes 'M'.
    const Bytes escaped = bytes(std::string_view("AB\x18X\x18Q@\x18MZ"));
    struct Case {
        FrameEnd end;
        bool crc32;
        std::string_view tail;
    };
    // Each tail is ZDLE, the frame end 'h', then four CRC bytes or two.
    const Case cases[] = {
        {ZCRCE, true, std::string_view("\x18hT\xd0uq")},
        {ZCRCE, false, std::string_view("\x18h\x95\xd6")},
    };
    for (const auto& c : cases) {
        Escaper escaper;
        Bytes out;
        append_subpacket(out, data, c.end, c.crc32, escaper);
        Bytes expected = escaped;
        for (char ch : c.tail) expected.push_back(static_cast<std::uint8_t>(ch));
        EXPECT_EQ(out, expected);
    }
    Escaper escaper;
    Bytes info;
    const Bytes name =
        bytes(std::string_view("g.txt\0"
                               "7 7346545000 100644 0 1 7\0",
                               32));
    append_subpacket(info, name, ZCRCW, true, escaper);
    // Nothing in this file information needs escaping, NULs included, so the payload appears
    // unchanged. The tail ends with a bare XON, which follows the CRC when the frame end is ZCRCW.
    Bytes expected = name;
    for (char ch : std::string_view("\x18kN\xee&e\x11"))
        expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(info, expected);
}

TEST(ZModemSubpacket, EveryFrameEndRoundTrips) {
    Bytes data;
    // Using the 256 possible byte values makes the round trip meet whatever the Escaper treats
    // specially.
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i));
    for (bool crc32 : {false, true}) {
        for (FrameEnd end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
            for (bool controls : {false, true}) {
                Escaper escaper(controls);
                Bytes wire;
                append_binary_header(wire, Header::at(ZDATA, 5), crc32, escaper);
                append_subpacket(wire, data, end, crc32, escaper);
                if (end == ZCRCW) {  // the sender resumes a flow-controlled line while it waits
                    ASSERT_EQ(wire.back(), XON);
                    // The XON has to go before the scan below, which would report it as an
                    // unescaped control.
                    wire.pop_back();
                }
                if (controls) {
                    for (std::size_t i = 0; i < wire.size(); ++i) {
                        // The mask matches 0x00 to 0x1F and 0x80 to 0x9F. With controls escaped,
                        // ZDLE is the one such byte that may appear on the wire.
                        if ((wire[i] & 0x60) == 0) {
                            EXPECT_EQ(wire[i], ZDLE) << "unescaped control at " << i;
                        }
                    }
                }
                FrameDecoder decoder;
                // feed stops after one event and advances pos, so the second call continues where
                // the header ended. The final check on pos shows that the subpacket's CRC was
                // consumed too.
                std::size_t pos = 0;
                ASSERT_EQ(decoder.feed(wire, pos), FrameDecoder::Event::Header);
                EXPECT_EQ(decoder.header(), Header::at(ZDATA, 5));
                ASSERT_EQ(decoder.feed(wire, pos), FrameDecoder::Event::Subpacket);
                EXPECT_EQ(decoder.frame_end(), end);
                EXPECT_EQ(Bytes(decoder.data().begin(), decoder.data().end()), data);
                EXPECT_EQ(pos, wire.size());
            }
        }
    }
}

TEST(ZModemDecoder, DamageFlowControlAndCancel) {
    Escaper escaper;
    Bytes wire;
    append_binary_header(wire, Header::at(ZDATA, 0), true, escaper);
    append_subpacket(wire, bytes("hello"), ZCRCG, true, escaper);
    Bytes noisy = wire;
    // The header takes 12 bytes, so "hello" starts at index 12. XON lands between 'e' and the
    // first 'l'; after that shift, index 16 lies between the two 'l's. 0x93 is XOFF with the high
    // bit set, which must be dropped as well.
    noisy.insert(noisy.begin() + 14, XON);  // flow control inside data is dropped
    noisy.insert(noisy.begin() + 16, 0x93);
    FrameDecoder decoder;
    std::size_t pos = 0;
    ASSERT_EQ(decoder.feed(noisy, pos), FrameDecoder::Event::Header);
    ASSERT_EQ(decoder.feed(noisy, pos), FrameDecoder::Event::Subpacket);
    EXPECT_EQ(Bytes(decoder.data().begin(), decoder.data().end()), bytes("hello"));

    Bytes damaged = wire;
    // Index 13 is the 'e', which turns into 'd'. The header is intact and still decodes, so the
    // error has to come from the subpacket's CRC.
    damaged[13] ^= 0x01;
    FrameDecoder second;
    pos = 0;
    ASSERT_EQ(second.feed(damaged, pos), FrameDecoder::Event::Header);
    EXPECT_EQ(second.feed(damaged, pos), FrameDecoder::Event::BadSubpacket);

    Bytes header_damage = wire;
    // Index 5 is the second position byte. It changes from 0x00 to 0x40, which needs no escaping,
    // so the framing still holds and only the header CRC can reveal the damage.
    header_damage[5] ^= 0x40;
    FrameDecoder third;
    pos = 0;
    EXPECT_EQ(third.feed(header_damage, pos), FrameDecoder::Event::BadHeader);

    // ZDLE has the same value as CAN, so a run of five is a cancel request and not a chain of
    // escapes. It must be recognised even with no frame open.
    const Bytes cancel(5, ZDLE);
    FrameDecoder fourth;
    pos = 0;
    EXPECT_EQ(fourth.feed(cancel, pos), FrameDecoder::Event::Cancel);
}

TEST(ZModemDecoder, HeadersSplitAcrossReads) {
    Bytes wire;
    append_hex_header(wire, Header::at(ZRPOS, 0x12345678));
    FrameDecoder decoder;
    // One byte per call forces the decoder to keep its partial header between reads. The last byte
    // is never fed, so the header must be reported before the whole frame has arrived.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        // pos indexes the buffer passed in, so it restarts at zero for each one-byte read.
        std::size_t pos = 0;
        const Bytes one{wire[i]};
        const auto event = decoder.feed(one, pos);
        if (event == FrameDecoder::Event::Header) {
            EXPECT_EQ(decoder.header().position(), 0x12345678u);
            return;
        }
        ASSERT_EQ(event, FrameDecoder::Event::None);
    }
    FAIL() << "no header";
}

}  // namespace
}  // namespace vexengine
