// The engine's end of the control's channel (the wire format is the
// platform's vexplat/engine_channel.h), and what runs a session through it.
//
// Every call waits for its answer, as the SendMessage and the exports it
// stands for did. A call that finds the channel gone answers nothing; the
// control has ended or abandoned the transfer, and the engine stops.
//
// The port is reached only through COMINPUT and COMOUTPUT. To keep up with a
// fast line, input is asked for in blocks of up to 32 KiB and output is
// handed over a whole step at a time, the steps of a streaming session
// together in batches of about 24 KiB; the control takes only what its
// transmit queue has room for, and the rest is offered again. A wait for
// input, or for room, is one call the control answers when the port moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "session.h"

namespace vexengine {

// The transfer message's request codes: the wParam of the registered message,
// with its lParam as the value. The answer is the control's 16-bit result,
// sign-extended.
//
//   Queries (value unused)      Reports (answered 0)
//    1 status dialog setting     5 transfer ended successfully
//    2 port identifier           6 size of the coming file (value)
//    3 parent window             7 bytes done of the current file (value)
//    4 protocol                  8 text to show (sent by value, see text())
//   11 abort-transfer request    9 next file: names exchanged (see next_file())
//   12 direction (1 up, 2 down) 10 file transferred
//   16 transmit queue size      13 transfer aborted
//   17 carrier-abort setting    14 file aborted
//   19 abort-file request       15 carrier lost
//   21 carrier detect           18 time-out
//   22 seven-bit line           20 error flags for the control's error events (value)
//
// 21 is this engine contract's own addition: 1 while the line's CD input is
// on, as the control's CDHolding reads it, else 0. The control answers it
// only to the engine it started for a transfer that is still running; any
// other sender gets 0, as for a code it does not know. The engine asks it
// with the abort requests, and only when the carrier-abort setting is on: a
// drop after CD was seen on ends the transfer as carrier lost (15), while a
// line that never showed CD (a cable without it, a pty) never counts as lost.
// 22 is the contract's other addition: 1 when the port's Settings give a
// parity other than none or fewer than 8 data bits, so an 8-bit byte cannot
// cross the line as it is (Kermit then prefixes the 8th bit); 0 otherwise,
// and 0 from a control that does not know the code.
// Other codes are ignored and answered 0.
enum class Request : std::uint16_t {
    StatusDialog = 1,
    CommId = 2,
    Parent = 3,
    Protocol = 4,
    Success = 5,
    FileSize = 6,
    Progress = 7,
    Text = 8,
    NextFile = 9,
    FileDone = 10,
    AbortTransfer = 11,
    Direction = 12,
    Aborted = 13,
    FileAborted = 14,
    CarrierLost = 15,
    OutBufferSize = 16,
    CarrierAbort = 17,
    Timeout = 18,
    AbortFile = 19,
    Errors = 20,
    CarrierDetect = 21,
    SevenBitLine = 22,
};

struct FileNames {
    std::string source;
    std::string dest;
};

struct Written {
    std::int32_t result = 0;   // COMOUTPUT's: 0, or -1 when the driver reported an error
    std::size_t accepted = 0;  // bytes handed to the port; offer the rest again
    std::optional<std::size_t> input_waiting;  // bytes the port held to be read, when told
};

class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::optional<std::int32_t> send(Request request, std::int32_t value = 0);
    std::optional<std::int32_t> text(std::string_view text);
    // Names longer than 128 bytes go as no name; so do the control's.
    std::optional<FileNames> next_file(const FileNames& offered);
    // Bytes placed at the front of `buffer` (at most 32767). With `wait_ms`, the control
    // answers once bytes are there or the time has passed; with `gather_100us` as well, it
    // lets more gather for up to that long while it holds less than half the buffer.
    std::optional<std::size_t> com_input(std::span<std::uint8_t> buffer, std::uint16_t wait_ms = 0,
                                         std::uint8_t gather_100us = 0);
    // With `wait_ms`, the control hands the bytes on as its transmit queue makes room and
    // answers once all are gone, a byte waits to be read or the time has passed.
    std::optional<Written> com_output(std::span<const std::uint8_t> bytes,
                                      std::uint16_t wait_ms = 0);
    // A line for the status dialog the host draws (kind and style as the wire format's).
    bool progress(std::uint16_t kind, std::int32_t style, std::string_view text);

private:
    bool call(std::span<const std::uint8_t> request, std::vector<std::uint8_t>& answer);

    int fd_;
    std::vector<std::uint8_t> datagram_;
};

// Uploads as the control names them: each next file is a request 9.
class ChannelUploads final : public UploadQueue {
public:
    explicit ChannelUploads(Channel& channel) : channel_(channel) {}
    std::optional<std::filesystem::path> next_file() override;
    bool channel_lost() const { return lost_; }
    // Runs before each request 9: the end of the previous file is reported first.
    std::function<bool()> before_next;

private:
    Channel& channel_;
    bool lost_ = false;
};

// Downloads land where the control says (request 9 with the peer's name);
// an empty destination skips the file. Each file goes through the download
// directory rules of files.h in its destination's directory: a temporary
// name until complete, never a silent overwrite.
class ChannelDownloads final : public ReceiveStore {
public:
    explicit ChannelDownloads(Channel& channel) : channel_(channel) {}
    std::variant<std::unique_ptr<IncomingFile>, Refusal> open(
        const IncomingHeader& header) override;
    bool channel_lost() const { return lost_; }
    std::function<bool()> before_next;  // as for uploads

private:
    Channel& channel_;
    std::map<std::filesystem::path, std::unique_ptr<DownloadDirectory>> directories_;
    bool lost_ = false;
};

struct ChannelTiming {
    std::uint32_t progress_ms = 250;  // between progress reports of one file
    std::uint32_t poll_ms = 250;      // between abort-request queries
    std::uint32_t write_stall_ms = 30'000;
};

enum class ChannelEnd { Finished, Failed, ChannelLost };

class ProgressLine;

// What the control asked for at the start.
struct ChannelOptions {
    ProgressLine* display = nullptr;  // XferStatusDialog 1 or 2
    // XferCarrierAbort: CD is asked for with each abort poll; when it drops
    // after having been on, the transfer ends with 15 (carrier lost), then 13.
    bool carrier_abort = false;
};

// Runs `session` through the control's port and reports its progress:
// 6 and 7 for each file, 10 or 14 at its end, and 5, or 18/8 and 13, at the
// end of the transfer. The file stores given are hooked so that a file's
// end is reported before the next file's names are asked for.
ChannelEnd run_channel_session(Session& session, Channel& channel, ChannelTiming timing = {},
                               ChannelUploads* uploads = nullptr,
                               ChannelDownloads* downloads = nullptr, ChannelOptions options = {});

}  // namespace vexengine
