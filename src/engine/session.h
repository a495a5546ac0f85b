// A transfer session is one value per transfer, advanced by step(): it is given the bytes that
// arrived since the last call and the current time in milliseconds, and answers with the bytes to
// send and what it needs next. It never blocks, reads a clock or touches a port itself, so the
// same core runs on a tty, on the control's channel, or in a test with virtual time.
//
// The driver's contract: send every byte of Step::output, then call step() again
//   - at once when the state is Running (the session has more to send),
//   - when input arrives or the clock reaches Step::deadline_ms when it is WaitInput,
// and stop at Finished or Failed (after sending the last output: it may hold a cancel sequence).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexengine {

class ReceiveStore;
class UploadQueue;

enum class Protocol { XModemChecksum, XModemCrc, XModem1K, YModem, YModemG, ZModem, Kermit, BPlus };
enum class Direction { Send, Receive };

std::optional<Protocol> protocol_from_name(std::string_view name);
std::string_view protocol_name(Protocol protocol);

enum class StepState { Running, WaitInput, Finished, Failed };

enum class FailureKind {
    None,
    Timeout,           // the line went quiet for longer than the protocol allows
    RetriesExhausted,  // too many errors in a row
    CancelledByPeer,
    Aborted,        // the local side asked to stop
    ProtocolError,  // the peer broke the protocol in a way that cannot be recovered
    FileError,      // opening, reading or writing a local file failed
    NameRefused,    // the peer's file name cannot be used
};

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string text;
};

struct Progress {
    std::string file_name;  // current file: the local name once it is known
    std::optional<std::uint64_t> file_size;
    std::uint64_t bytes_done = 0;  // of the current file
    unsigned file_number = 0;      // 1 for the first file; grows when a new file starts
    unsigned files_completed = 0;
    unsigned files_skipped = 0;  // refused or skipped, the transfer went on without them
};

struct Step {
    std::span<const std::uint8_t> output;  // valid until the next call
    StepState state = StepState::Running;
    std::uint64_t deadline_ms = 0;  // for WaitInput
};

// Time-outs and retry limits. The defaults follow the protocol documents: 10 s for an answer,
// 10 tries, 1 s between the bytes of a block, and a minute for the other side to start. A line
// that stays silent for dead_line_ms after the transfer has begun ends it, whatever the retries,
// and so does stall_ms without progress (no new byte of a file confirmed, no file completed),
// however busy the line: a peer that answers without ever moving on.
struct Timing {
    std::uint32_t answer_ms = 10'000;
    std::uint32_t byte_gap_ms = 1'000;
    std::uint32_t start_ms = 60'000;
    std::uint32_t crc_probe_ms = 3'000;  // XModem-CRC receiver: each 'C' before falling back to NAK
    unsigned crc_probes = 3;
    unsigned retries = 10;
    std::uint32_t dead_line_ms = 30'000;
    std::uint32_t stall_ms = 90'000;  // above start_ms: the wait for the other side counts
};

class Session {
public:
    virtual ~Session() = default;
    virtual Step step(std::span<const std::uint8_t> input, std::uint64_t now_ms) = 0;
    // Takes effect at the next step: the peer is cancelled and the session fails as Aborted.
    void request_abort() { abort_requested_ = true; }
    bool abort_pending() const { return abort_requested_; }
    // Ends the current file only, the transfer going on with the next, where the protocol can;
    // where it cannot, the file is reported skipped and the transfer is aborted.
    void request_skip_file() {
        if (skips_files()) {
            skip_requested_ = true;
            return;
        }
        if (progress_.file_number > progress_.files_completed + progress_.files_skipped)
            ++progress_.files_skipped;
        abort_requested_ = true;
    }
    virtual bool skips_files() const { return false; }
    bool skip_pending() const { return skip_requested_; }
    // True while every file has been delivered and only the batch's closing exchange is left,
    // which a peer that exits may discard with its output: a line that hangs up now ends the
    // session as finished, not at the end of its wait.
    virtual bool done_unless_answered() const { return false; }
    // Work for the wait: a driver may call it once it has sent a WaitInput step's output and
    // before it waits. What it prepares goes out only in a later step, and a driver that never
    // calls it loses nothing but the head start.
    virtual void prepare_next() {}

    const Progress& progress() const { return progress_; }
    const Failure& failure() const { return failure_; }

protected:
    Progress progress_;
    Failure failure_;
    bool abort_requested_ = false;
    bool skip_requested_ = false;
};

struct SessionOptions {
    Protocol protocol = Protocol::ZModem;
    Direction direction = Direction::Receive;
    Timing timing;
    UploadQueue* uploads = nullptr;     // for Send
    ReceiveStore* downloads = nullptr;  // for Receive
    bool zmodem_resume = false;         // sender: ask the receiver to continue a partial file
    std::string receive_name;           // XModem receiver: the local name (XModem sends none)
    // Kermit: the line loses nothing (a pty, a network), so both sides may stream when they agree.
    bool reliable_link = false;
    // The line's parity is not none (or it carries 7 data bits): Kermit asks for 8th-bit prefixing
    // and reads only 7 bits of each byte.
    bool parity = false;
    unsigned kermit_window = 31;       // slots offered, 1 for stop-and-wait
    std::size_t kermit_packet = 9024;  // longest packet offered to the peer
    // B+: what the terminal offers the host; the smaller of both sides' values is used.
    unsigned bplus_window = 4;  // packets sent ahead (0 to 8)
    unsigned bplus_block = 16;  // block size in 128-byte units (1 to 16)
    bool bplus_crc = true;      // CRC-16 rather than the B checksum
};

std::unique_ptr<Session> make_session(const SessionOptions& options);

}  // namespace vexengine
