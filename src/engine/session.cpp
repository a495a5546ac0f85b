#include "session.h"

#include <array>
#include <utility>

#include "bplus.h"
#include "kermit.h"
#include "session_base.h"
#include "xymodem.h"
#include "zmodem.h"

namespace vexengine {

namespace {

constexpr std::array<std::pair<std::string_view, Protocol>, 8> protocol_names{{
    {"xmodem", Protocol::XModemChecksum},
    {"xmodem-crc", Protocol::XModemCrc},
    {"xmodem-1k", Protocol::XModem1K},
    {"ymodem", Protocol::YModem},
    {"ymodem-g", Protocol::YModemG},
    {"zmodem", Protocol::ZModem},
    {"kermit", Protocol::Kermit},
    {"bplus", Protocol::BPlus},
}};

}  // namespace

std::optional<Protocol> protocol_from_name(std::string_view name) {
    for (auto [text, protocol] : protocol_names)
        if (text == name) return protocol;
    return std::nullopt;
}

std::string_view protocol_name(Protocol protocol) {
    for (auto [text, value] : protocol_names)
        if (value == protocol) return text;
    return "unknown";
}

std::unique_ptr<Session> make_session(const SessionOptions& options) {
    switch (options.protocol) {
        case Protocol::ZModem:
            return options.direction == Direction::Send ? make_zmodem_sender(options)
                                                        : make_zmodem_receiver(options);
        case Protocol::Kermit:
            return options.direction == Direction::Send ? kermit::make_sender(options)
                                                        : kermit::make_receiver(options);
        case Protocol::BPlus:
            return bplus::make_terminal(options);
        default:
            return options.direction == Direction::Send ? make_xmodem_sender(options)
                                                        : make_xmodem_receiver(options);
    }
}

}  // namespace vexengine
