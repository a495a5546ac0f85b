// ZModem frames as a scripted peer writes them: headers and a ZFILE with its file information.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine_testing.h"
#include "zmodem_frames.h"

namespace vexengine::testing {

inline Bytes binary_header(const zmodem::Header& header) {
    Bytes out;
    zmodem::Escaper escaper;
    zmodem::append_binary_header(out, header, true, escaper);
    return out;
}

inline Bytes hex_header(const zmodem::Header& header) {
    Bytes out;
    zmodem::append_hex_header(out, header);
    return out;
}

// `size` as the file information carries it: a peer may send any text there.
inline Bytes zfile(std::string_view name, std::string_view size) {
    Bytes out = binary_header(zmodem::Header::with_flags(zmodem::ZFILE, zmodem::ZCBIN));
    std::string info(name);
    info.push_back('\0');
    info += std::string(size) + " 0 100644";
    info.push_back('\0');
    zmodem::Escaper escaper;
    zmodem::append_subpacket(
        out, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
        zmodem::ZCRCW, true, escaper);
    return out;
}

}  // namespace vexengine::testing
