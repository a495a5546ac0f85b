// vexlinkx: the transfer engine. For now it runs in direct mode on a line given by path.
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "channel_mode.h"
#include "common/option_table.h"
#include "files.h"
#include "port_runner.h"
#include "session.h"

namespace {

using namespace vexengine;

struct DirectOptions {
    std::string device;
    unsigned rate = 0;
    std::optional<Direction> direction;
    std::optional<Protocol> protocol;
    std::string directory = ".";
    bool resume = false;
    bool parity = false;
    std::optional<bool> reliable;
    std::vector<std::string> files;
    bool help = false;
    bool version = false;
};

// clang-format off
constexpr vexopt::Option<DirectOptions> OPTIONS[] = {
    {0, "device", "PATH", "the tty or pty, or tcp:HOST:PORT or rfc2217://HOST:PORT",
     [](DirectOptions& o, std::string_view v) { o.device = std::string(v); return std::string(); }},
    {0, "baud", "RATE", "set the line to RATE bits/s, any the tty takes (default: as it is)",
     [](DirectOptions& o, std::string_view v) {
         unsigned long rate = 0;
         const auto [end, failed] = std::from_chars(v.data(), v.data() + v.size(), rate);
         if (failed != std::errc() || end != v.data() + v.size() || rate == 0 || rate > 0x7FFFFFFF)
             return "--baud takes a rate in bits per second, not '" + std::string(v) + "'";
         o.rate = static_cast<unsigned>(rate);
         return std::string();
     }},
    {0, "send", nullptr, "send FILES (XModem: exactly one; B+: the first, when the host asks)",
     [](DirectOptions& o, std::string_view) { o.direction = Direction::Send; return std::string(); }},
    {0, "receive", nullptr, "receive into DIR; XModem needs the file name (B+: the host names it)",
     [](DirectOptions& o, std::string_view) {
         o.direction = Direction::Receive;
         return std::string();
     }},
    {0, "protocol", "NAME", "xmodem, xmodem-crc, xmodem-1k, ymodem, ymodem-g, zmodem, kermit, bplus",
     [](DirectOptions& o, std::string_view v) {
         o.protocol = protocol_from_name(std::string(v));
         return o.protocol ? std::string() : "unknown protocol " + std::string(v);
     }},
    {0, "dir", "DIR", "where received files go (default: the current directory)",
     [](DirectOptions& o, std::string_view v) { o.directory = std::string(v); return std::string(); }},
    {0, "resume", nullptr, "ZModem sender: ask the receiver to continue a partial file",
     [](DirectOptions& o, std::string_view) { o.resume = true; return std::string(); }},
    {0, "parity", nullptr, "Kermit: the line carries 7 data bits, 8-bit bytes go prefixed",
     [](DirectOptions& o, std::string_view) { o.parity = true; return std::string(); }},
    {0, "reliable", nullptr, "Kermit: the line loses nothing, stream if the peer agrees (a pty's default)",
     [](DirectOptions& o, std::string_view) { o.reliable = true; return std::string(); }},
    {0, "unreliable", nullptr, "Kermit: never stream, whatever the line",
     [](DirectOptions& o, std::string_view) { o.reliable = false; return std::string(); }},
    {'h', "help", nullptr, "this text",
     [](DirectOptions& o, std::string_view) { o.help = true; return std::string(); }},
    {0, "version", nullptr, "the version",
     [](DirectOptions& o, std::string_view) { o.version = true; return std::string(); }},
};
// clang-format on

std::string usage_text() {
    return "usage: vexlinkx --device PATH [--baud RATE] (--send | --receive) --protocol NAME\n"
           "       [--dir DIR] [--resume] [--parity] [--reliable | --unreliable] [FILES...]\n"
           "\n"
           "Moves files over the tty or pty at PATH.\n" +
           vexopt::helpText(OPTIONS) +
           "Progress goes to standard error. Exit status: 0 success, 1 transfer failed, 2 usage\n"
           "(a rate the line refuses too), 3 finished but the receiver refused or skipped a "
           "file.\n";
}

std::optional<DirectOptions> parse(int argc, char** argv, std::string& error) {
    DirectOptions options;
    vexopt::Parsed parsed = vexopt::parse(
        OPTIONS, options, std::vector<std::string_view>(argv + 1, argv + argc), "vexlinkx");
    if (!parsed.error.empty()) {
        error = parsed.error;
        return std::nullopt;
    }
    if (options.help || options.version) return options;
    options.files = std::move(parsed.positional);
    if (options.device.empty() || !options.direction || !options.protocol) {
        error = "--device, --send or --receive, and --protocol are needed";
        return std::nullopt;
    }
    const bool xmodem = *options.protocol == Protocol::XModemChecksum ||
                        *options.protocol == Protocol::XModemCrc ||
                        *options.protocol == Protocol::XModem1K;
    if (*options.direction == Direction::Send
            ? options.files.empty() || (xmodem && options.files.size() != 1)
            : (xmodem ? options.files.size() != 1 : !options.files.empty())) {
        error = "wrong number of files for this protocol and direction";
        return std::nullopt;
    }
    return options;
}

// A pseudo-terminal loses no bytes: Kermit may stream over it.
bool is_pseudo_terminal(int fd) {
    const char* name = ::isatty(fd) ? ::ttyname(fd) : nullptr;
    return name && std::string_view(name).starts_with("/dev/pts/");
}

void print_progress(const Progress& progress, bool final) {
    // The name may be the peer's: outside input for the user's terminal.
    std::fprintf(stderr, "\r%s: %llu", printable(progress.file_name).c_str(),
                 static_cast<unsigned long long>(progress.bytes_done));
    if (progress.file_size)
        std::fprintf(stderr, "/%llu", static_cast<unsigned long long>(*progress.file_size));
    std::fprintf(stderr, " bytes, %u file(s) done%s", progress.files_completed,
                 final ? "\n" : "   ");
}

int run_direct(const DirectOptions& options) {
    std::string error;
    bool refused = false;
    const int fd = open_raw_line(options.device, &error, options.rate, &refused);
    if (fd < 0) {
        std::fprintf(stderr, "vexlinkx: %s\n", error.c_str());
        return refused ? 2 : 1;
    }
    std::vector<std::filesystem::path> paths(options.files.begin(), options.files.end());
    FileList uploads(options.direction == Direction::Send ? paths
                                                          : std::vector<std::filesystem::path>{});
    DownloadDirectory downloads(options.directory);
    SessionOptions session_options;
    session_options.protocol = *options.protocol;
    session_options.direction = *options.direction;
    session_options.uploads = &uploads;
    session_options.downloads = &downloads;
    session_options.zmodem_resume = options.resume;
    session_options.parity = options.parity;
    session_options.reliable_link = options.reliable.value_or(is_pseudo_terminal(fd));
    if (options.direction == Direction::Receive && !options.files.empty())
        session_options.receive_name = options.files.front();
    auto session = make_session(session_options);
    const StepState end = run_session(*session, fd, print_progress);
    ::close(fd);
    if (end != StepState::Finished) {
        std::fprintf(stderr, "vexlinkx: transfer failed: %s\n",
                     printable(session->failure().text).c_str());
        return 1;
    }
    if (session->progress().files_skipped > 0) {
        std::fprintf(stderr, "vexlinkx: %u file(s) refused or skipped\n",
                     session->progress().files_skipped);
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Under a file-size limit a received file's write past it fails like a full disk instead of
    // killing the engine in the middle of the transfer.
    ::signal(SIGXFSZ, SIG_IGN);
    if (vexengine::started_by_control(argc, argv)) return vexengine::run_for_control(argc, argv);
    std::string error;
    auto options = parse(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "vexlinkx: %s\n%s", error.c_str(), usage_text().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("vexlinkx %s\n", VEXLINKX_VERSION);
        return 0;
    }
    return run_direct(*options);
}
