// vexlinkx: the transfer engine. For now it runs in direct mode on a line given by path.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel_mode.h"
#include "files.h"
#include "port_runner.h"
#include "session.h"

namespace {

using namespace vexengine;

constexpr const char* usage_text =
    "usage: vexlinkx --device PATH (--send | --receive) --protocol NAME [--dir DIR] [--resume] "
    "[FILES...]\n"
    "\n"
    "Moves files over the tty or pty at PATH.\n"
    "  --protocol   xmodem, xmodem-crc, xmodem-1k, ymodem, ymodem-g, zmodem\n"
    "  --send       send FILES (XModem: exactly one)\n"
    "  --receive    receive into DIR (default: the current directory); XModem needs the file name\n"
    "  --resume     ZModem sender: ask the receiver to continue a partial file\n"
    "Progress goes to standard error. Exit status: 0 success, 1 transfer failed, 2 usage,\n"
    "3 finished but the receiver refused or skipped a file.\n";

struct DirectOptions {
    std::string device;
    std::optional<Direction> direction;
    std::optional<Protocol> protocol;
    std::string directory = ".";
    bool resume = false;
    std::vector<std::string> files;
};

std::optional<DirectOptions> parse(int argc, char** argv, std::string& error) {
    DirectOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--device" || arg == "--dir" || arg == "--protocol") {
            const char* text = value();
            if (!text) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            if (arg == "--device") options.device = text;
            if (arg == "--dir") options.directory = text;
            if (arg == "--protocol" && !(options.protocol = protocol_from_name(text))) {
                error = std::string("unknown protocol ") + text;
                return std::nullopt;
            }
        } else if (arg == "--send") {
            options.direction = Direction::Send;
        } else if (arg == "--receive") {
            options.direction = Direction::Receive;
        } else if (arg == "--resume") {
            options.resume = true;
        } else if (arg.starts_with("--")) {
            error = "unknown option " + arg;
            return std::nullopt;
        } else {
            options.files.push_back(arg);
        }
    }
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

void print_progress(const Progress& progress, bool final) {
    std::fprintf(stderr, "\r%s: %llu", progress.file_name.c_str(),
                 static_cast<unsigned long long>(progress.bytes_done));
    if (progress.file_size)
        std::fprintf(stderr, "/%llu", static_cast<unsigned long long>(*progress.file_size));
    std::fprintf(stderr, " bytes, %u file(s) done%s", progress.files_completed,
                 final ? "\n" : "   ");
}

int run_direct(const DirectOptions& options) {
    std::string error;
    const int fd = open_raw_line(options.device, &error);
    if (fd < 0) {
        std::fprintf(stderr, "vexlinkx: %s\n", error.c_str());
        return 1;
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
    if (options.direction == Direction::Receive && !options.files.empty())
        session_options.receive_name = options.files.front();
    auto session = make_session(session_options);
    const StepState end = run_session(*session, fd, print_progress);
    ::close(fd);
    if (end != StepState::Finished) {
        std::fprintf(stderr, "vexlinkx: transfer failed: %s\n", session->failure().text.c_str());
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
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage_text, stdout);
            return 0;
        }
    std::string error;
    auto options = parse(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "vexlinkx: %s\n%s", error.c_str(), usage_text);
        return 2;
    }
    return run_direct(*options);
}
