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
inline constexpr auto crc16_table = make_crc16_table();
inline constexpr auto crc32_table = make_crc32_table();
}  // namespace detail

constexpr std::uint16_t crc16_update(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>((crc << 8) ^ detail::crc16_table[((crc >> 8) ^ byte) & 0xFF]);
}
constexpr std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0) {
    for (auto b : bytes) crc = crc16_update(crc, b);
    return crc;
}

// Running value before the final complement; start from 0xFFFFFFFF.
constexpr std::uint32_t crc32_update(std::uint32_t crc, std::uint8_t byte) {
    return detail::crc32_table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}
constexpr std::uint32_t crc32_raw(std::span<const std::uint8_t> bytes,
                                  std::uint32_t crc = 0xFFFFFFFFu) {
    for (auto b : bytes) crc = crc32_update(crc, b);
    return crc;
}

constexpr std::uint8_t checksum8(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

}  // namespace vexengine
