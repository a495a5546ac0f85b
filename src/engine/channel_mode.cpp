/*
 * Runs one file transfer for a control that passed a channel descriptor on the command line. The
 * direction, protocol, line width and display are asked over that channel, and the answers fill
 * the options from which the session is built. The session then runs over the same channel, which
 * also serves the upload and download adapters. A missing answer to one of these questions ends
 * the run with the failure status before any transfer starts.
 */
#include "channel_mode.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "channel.h"
#include "progress_line.h"
#include "vexplat/engine_channel.h"

namespace vexengine {

namespace wire = vexplat::engine;

namespace {

constexpr int EXIT_TRANSFER_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr std::int32_t DIRECTION_UPLOAD = 1;
constexpr std::int32_t DIRECTION_DOWNLOAD = 2;

// XferProtocol 0..7, in the order of the property's values.
constexpr Protocol protocols[] = {
    Protocol::XModemChecksum, Protocol::XModemCrc, Protocol::XModem1K, Protocol::YModem,
    Protocol::YModemG,        Protocol::ZModem,    Protocol::Kermit,   Protocol::BPlus,
};

// Scanning stops one short of the last argument so that a value always follows the option. An
// unusable value does not end the search; a later pair can still supply the descriptor.
std::optional<int> descriptor_argument(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], wire::CHANNEL_OPTION) == 0) {
            char* end = nullptr;
            const long fd = std::strtol(argv[i + 1], &end, 10);
            // The whole argument must be a number: "7" passes, while "7x" and an empty argument do
            // not.
            if (end != argv[i + 1] && *end == '\0' && fd >= 0 && fd < 1024)
                return static_cast<int>(fd);
        }
    return std::nullopt;
}

}  // namespace

bool started_by_control(int argc, char** argv) {
    return argc > 1 && std::strcmp(argv[1], wire::WINDOW_OPTION) == 0;
}

int run_for_control(int argc, char** argv) {
    const auto fd = descriptor_argument(argc, argv);
    if (!fd) return EXIT_USAGE;
    ::signal(SIGPIPE, SIG_IGN);
    Channel channel(*fd);

    const auto direction = channel.send(Request::Direction);
    const auto protocol = channel.send(Request::Protocol);
    if (!direction || !protocol) return EXIT_TRANSFER_FAILED;
    // The range check must come before protocols is indexed with the answer, since the number
    // comes from outside this process.
    if ((*direction != DIRECTION_UPLOAD && *direction != DIRECTION_DOWNLOAD) || *protocol < 0 ||
        *protocol >= static_cast<std::int32_t>(std::size(protocols))) {
        channel.text("the transfer asked for is not one this engine knows");
        channel.send(Request::Aborted);
        return EXIT_TRANSFER_FAILED;
    }

    ChannelUploads uploads(channel);
    ChannelDownloads downloads(channel);
    SessionOptions options;
    options.protocol = protocols[*protocol];
    options.direction = *direction == DIRECTION_UPLOAD ? Direction::Send : Direction::Receive;
    options.uploads = &uploads;
    options.downloads = &downloads;
    // Asked before make_session because the parity option is part of what the session is built
    // from.
    const auto seven_bits = channel.send(Request::SevenBitLine);
    if (!seven_bits) return EXIT_TRANSFER_FAILED;
    options.parity = *seven_bits == 1;
    auto session = make_session(options);
    ChannelOptions asked;
    // Lives in this scope because asked.display points into it while the session runs. It stays
    // empty unless the answer is 1 (modeless) or 2 (modal).
    std::optional<ProgressLine> display;
    const auto dialog = channel.send(Request::StatusDialog);
    const auto carrier_abort = channel.send(Request::CarrierAbort);
    if (!dialog || !carrier_abort) return EXIT_TRANSFER_FAILED;
    if (*dialog == 1 || *dialog == 2) {
        const std::int32_t style = *dialog;
        auto sink = [&channel, style](ProgressLine::Shown shown, const std::string& text) {
            const auto kind = shown == ProgressLine::Shown::Line   ? wire::ProgressKind::Line
                              : shown == ProgressLine::Shown::Keep ? wire::ProgressKind::Keep
                                                                   : wire::ProgressKind::Clear;
            channel.progress(static_cast<std::uint16_t>(kind), style, text);
        };
        display.emplace(sink, style == 1 ? ProgressStyle::Modeless : ProgressStyle::Modal);
        asked.display = &*display;
    }
    asked.carrier_abort = *carrier_abort != 0;
    const ChannelEnd end = run_channel_session(*session, channel, {}, &uploads, &downloads, asked);
    ::close(*fd);
    return end == ChannelEnd::Finished ? 0 : EXIT_TRANSFER_FAILED;
}

}  // namespace vexengine
