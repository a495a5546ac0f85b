// Check values of the XModem family: the 8-bit sum, CRC-16 (polynomial 0x1021, initial 0, as
// XModem-CRC and ZModem's 16-bit frames use it) and the reflected CRC-32 of ZModem's 32-bit frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vexengine {

namespace detail {
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table[i] = crc;
    }
    return table;
}
// Slicing-by-8: table k gives the CRC of a byte followed by k zero bytes, so eight bytes are
// folded with eight independent look-ups instead of a chain of eight.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc32_slices() {
    std::array<std::array<std::uint32_t, 256>, 8> slices{};
    slices[0] = make_crc32_table();
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            slices[k][i] = (slices[k - 1][i] >> 8) ^ slices[0][slices[k - 1][i] & 0xFF];
    return slices;
}
// Slicing-by-8 for the CRC-16: table k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc16_slices() {
    std::array<std::array<std::uint16_t, 256>, 8> slices{};
    slices[0] = make_crc16_table();
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            slices[k][i] = static_cast<std::uint16_t>((slices[k - 1][i] << 8) ^
                                                      slices[0][slices[k - 1][i] >> 8]);
    return slices;
}
inline constexpr auto crc16_slices = make_crc16_slices();
inline constexpr const auto& crc16_table = crc16_slices[0];
inline constexpr auto crc32_slices = make_crc32_slices();
inline constexpr const auto& crc32_table = crc32_slices[0];
}  // namespace detail

constexpr std::uint16_t crc16_update(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>((crc << 8) ^ detail::crc16_table[((crc >> 8) ^ byte) & 0xFF]);
}
// The register enters the first two of each eight bytes; the eight fold independently.
constexpr std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0) {
    const auto& t = detail::crc16_slices;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        crc = static_cast<std::uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^
                                         t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                         t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n > 0; --n) crc = crc16_update(crc, *p++);
    return crc;
}

// Running value before the final complement; start from 0xFFFFFFFF.
constexpr std::uint32_t crc32_update(std::uint32_t crc, std::uint8_t byte) {
    return detail::crc32_table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}
constexpr std::uint32_t crc32_raw(std::span<const std::uint8_t> bytes,
                                  std::uint32_t crc = 0xFFFFFFFFu) {
    const auto& t = detail::crc32_slices;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        const std::uint32_t lo =
            crc ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        const std::uint32_t hi =
            p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; --n) crc = crc32_update(crc, *p++);
    return crc;
}

constexpr std::uint8_t checksum8(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

}  // namespace vexengine
