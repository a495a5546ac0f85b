#include "byte_maps.h"

#include <cctype>

namespace vexterm {
namespace {

// clang-format off
enum : ByteMaps {
    CR_LF    = 1 << 0,   // CR as LF
    CR_CRLF  = 1 << 1,   // CR as CR LF
    IGN_CR   = 1 << 2,   // CR dropped
    LF_CR    = 1 << 3,   // LF as CR
    LF_CRLF  = 1 << 4,   // LF as CR LF
    IGN_LF   = 1 << 5,   // LF dropped
    DEL_BS   = 1 << 6,   // DEL as BS
    BS_DEL   = 1 << 7,   // BS as DEL
    SPC_HEX  = 1 << 8,   // other control codes and DEL as hex
    TAB_HEX  = 1 << 9,   // TAB as hex
    CR_HEX   = 1 << 10,  // CR as hex
    LF_HEX   = 1 << 11,  // LF as hex
    BIT8_HEX = 1 << 12,  // bytes 0x80..0xFF as hex
    NRM_HEX  = 1 << 13,  // printable ASCII as hex
};

struct MapName {
    std::string_view name;
    ByteMaps flag;
};
constexpr MapName MAP_NAMES[] = {
    {"crlf", CR_LF},     {"crcrlf", CR_CRLF}, {"igncr", IGN_CR},    {"lfcr", LF_CR},
    {"lfcrlf", LF_CRLF}, {"ignlf", IGN_LF},   {"delbs", DEL_BS},    {"bsdel", BS_DEL},
    {"spchex", SPC_HEX}, {"tabhex", TAB_HEX}, {"crhex", CR_HEX},    {"lfhex", LF_HEX},
    {"8bithex", BIT8_HEX}, {"nrmhex", NRM_HEX},
};
// clang-format on

void hex(char byte, std::string& out) {
    constexpr char DIGITS[] = "0123456789abcdef";
    const auto value = static_cast<unsigned char>(byte);
    out += '[';
    out += DIGITS[value >> 4];
    out += DIGITS[value & 0x0F];
    out += ']';
}

}  // namespace

std::optional<ByteMaps> parseByteMaps(std::string_view text, std::string& unknown) {
    ByteMaps maps = 0;
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view name = text.substr(from, comma - from);
        from = comma + 1;
        if (name.empty()) continue;
        std::string word(name);
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const MapName* found = nullptr;
        for (const MapName& row : MAP_NAMES)
            if (row.name == word) found = &row;
        if (!found) {
            unknown = std::string(name);
            return std::nullopt;
        }
        maps |= found->flag;
    }
    return maps;
}

std::string byteMapNames() {
    std::string out;
    for (const MapName& row : MAP_NAMES) out += (out.empty() ? "" : " ") + std::string(row.name);
    return out;
}

void applyByteMaps(ByteMaps maps, char byte, std::string& out) {
    switch (byte) {
        case '\x7F':
            if (maps & DEL_BS) return void(out += '\b');
            break;
        case '\b':
            if (maps & BS_DEL) return void(out += '\x7F');
            break;
        case '\r':
            if (maps & CR_LF) return void(out += '\n');
            if (maps & CR_CRLF) return void(out += "\r\n");
            if (maps & IGN_CR) return;
            if (maps & CR_HEX) return hex(byte, out);
            break;
        case '\n':
            if (maps & LF_CR) return void(out += '\r');
            if (maps & LF_CRLF) return void(out += "\r\n");
            if (maps & IGN_LF) return;
            if (maps & LF_HEX) return hex(byte, out);
            break;
        case '\t':
            if (maps & TAB_HEX) return hex(byte, out);
            break;
        default:
            break;
    }
    const auto value = static_cast<unsigned char>(byte);
    if ((maps & SPC_HEX) &&
        (value == 0x7F || (value < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')))
        return hex(byte, out);
    if ((maps & BIT8_HEX) && value >= 0x80) return hex(byte, out);
    if ((maps & NRM_HEX) && value >= 0x20 && value < 0x7F) return hex(byte, out);
    out += byte;
}

}  // namespace vexterm
