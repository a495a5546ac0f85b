// The file names a transfer peer may choose, one policy for the control and the engine alike.
//
// A name from the peer is outside input: only its last path component counts ('/' and '\\'
// both separate, and a leading drive letter with its colon goes), and it is refused when it is
// empty, longer than PEER_NAME_MAX bytes, starts with a dot ("." and ".." among them), holds a
// control character, DEL or a colon, or is a reserved device name (CON, PRN, AUX, NUL, CLOCK$,
// COM1-9, LPT1-9, in any case, with or without an extension).
//
// Shared with the engine, which does not link the platform: it needs nothing but the standard
// library.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vexplat::peer_names {

inline constexpr std::size_t PEER_NAME_MAX = 128;

inline constexpr std::string_view RESERVED_DEVICE_NAMES[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CLOCK$", "COM1", "COM2", "COM3",
    "COM4", "COM5", "COM6", "COM7", "COM8",   "COM9", "LPT1", "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8", "LPT9",
};

// The part of `name` a file may be given, or nothing when the name cannot be used.
inline std::optional<std::string_view> UsablePeerName(std::string_view name) {
    if (const std::size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
        name.remove_prefix(cut + 1);
    }
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.size() >= 2 && isLetter(name[0]) && name[1] == ':') name.remove_prefix(2);
    if (name.empty() || name.size() > PEER_NAME_MAX || name.front() == '.') return std::nullopt;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ':') return std::nullopt;
    }
    const std::string_view stem = name.substr(0, name.find('.'));
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    for (const std::string_view device : RESERVED_DEVICE_NAMES) {
        if (device.size() != stem.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < stem.size() && same; ++i) same = upper(stem[i]) == device[i];
        if (same) return std::nullopt;
    }
    return name;
}

}  // namespace vexplat::peer_names
