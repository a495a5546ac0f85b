// Fuzz target for the transfer protocol sessions (libFuzzer): XModem
// (checksum, CRC, 1K), YModem, YModem-G, ZModem, Kermit and B+, as sender and as
// receiver, each against a peer that is the input, on a virtual clock.
//
//   input: protocol, role and a partial file, files and disk, then chunks of
//          (clock advance, repeat, length, bytes...)
//
// A chunk's bytes arrive at the session after its clock advance, as often
// as its repeat says, so a short input can flood. When the input is spent
// the line goes silent. Oracles:
//   - memory: what the session holds stays under 2 MiB whatever arrives;
//   - bytes kept: a received file never passes the size its sender
//     announced, and no more is kept than arrived;
//   - bytes sent: bounded by the files' size, the retries and what arrived;
//   - busy loops: a session never asks to be stepped again and again at
//     one moment without sending or being sent anything;
//   - progress: a session that has not moved on (a new byte of a file, a
//     file done) for ten minutes has ended, and on a silent line every
//     session ends.
#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files.h"
#include "scratch.h"
#include "session.h"

namespace {

using namespace vexengine;
namespace fs = std::filesystem;

constexpr std::size_t MEMORY_BOUND = 2u << 20;
constexpr std::uint64_t STALL_BOUND_MS = 10 * 60'000;
constexpr std::uint64_t SILENCE_BOUND_MS = 2 * 3'600'000;
constexpr int SAME_MOMENT_BOUND = 1000;

[[noreturn]] void Fault(const char* what) {
    std::fprintf(stderr, "session fuzz: %s\n", what);
    std::abort();
}

const std::vector<fs::path>& Files() {
    static const std::vector<fs::path> files = [] {
        static const ScratchDirectory scratch("session-fuzz");
        const fs::path pattern = scratch.path();
        std::vector<fs::path> made;
        std::uint32_t seed = 1;
        for (std::size_t size : {0, 1, 128, 1000, 1024, 4097}) {
            made.push_back(fs::path(pattern) / ("file" + std::to_string(size)));
            std::ofstream out(made.back(), std::ios::binary);
            for (std::size_t i = 0; i < size; ++i) {
                seed = seed * 1103515245 + 12345;
                out.put(static_cast<char>(seed >> 16));
            }
        }
        return made;
    }();
    return files;
}

// Kept bytes are counted, not stored; a disk may fill after some bytes.
struct Disk {
    std::optional<std::uint64_t> room;
    std::uint64_t kept = 0;
    std::uint64_t partial = 0;  // bytes of an earlier try, for a protocol that resumes
};

class MemoryFile final : public IncomingFile {
public:
    MemoryFile(Disk& disk, std::optional<std::uint64_t> announced, std::string name,
               std::uint64_t partial)
        : disk_(disk),
          announced_(announced),
          name_(std::move(name)),
          partial_(partial),
          length_(partial) {}
    std::uint64_t resume_offset() const override { return partial_; }
    bool write(std::span<const std::uint8_t> bytes) override {
        if (disk_.room && disk_.kept + bytes.size() > *disk_.room) {
            error_ = "disk full";
            return false;
        }
        length_ += bytes.size();
        disk_.kept += bytes.size();
        if (announced_ && !bytes.empty() && length_ > *announced_)
            Fault("a file grew past its announced size");
        return true;
    }
    std::uint64_t length() const override { return length_; }
    std::optional<std::string> commit() override { return name_; }
    void abandon() override {}
    const std::string& error() const override { return error_; }

private:
    Disk& disk_;
    std::optional<std::uint64_t> announced_;
    std::string name_;
    std::uint64_t partial_;
    std::uint64_t length_;
    std::string error_;
};

class MemoryStore final : public ReceiveStore {
public:
    explicit MemoryStore(Disk& disk) : disk_(disk) {}
    std::variant<std::unique_ptr<IncomingFile>, Refusal> open(
        const IncomingHeader& header) override {
        const std::optional<std::string> name = sanitize_peer_name(header.peer_name);
        if (!name) return Refusal{"name refused", true};
        if (name->empty() || name->size() > max_name_bytes || name->front() == '.' ||
            name->find('/') != std::string::npos)
            Fault("a peer's name passed unsafe");
        for (unsigned char c : *name)
            if (c < 0x20 || c == 0x7f) Fault("a peer's name kept a control character");
        return std::make_unique<MemoryFile>(disk_, header.size, *name,
                                            header.resumable ? disk_.partial : 0);
    }

private:
    Disk& disk_;
};

const Protocol PROTOCOLS[] = {Protocol::XModemChecksum, Protocol::XModemCrc, Protocol::XModem1K,
                              Protocol::YModem,         Protocol::YModemG,   Protocol::ZModem,
                              Protocol::Kermit,         Protocol::BPlus};

// The transfer has moved on: a new highest byte count of a file, or a file more.
struct ProgressWatch {
    std::uint64_t at = 0;
    unsigned file = 0, completed = 0, skipped = 0;
    std::uint64_t bytes = 0;
    void look(const Progress& progress, std::uint64_t now) {
        if (progress.file_number != file || progress.files_completed != completed ||
            progress.files_skipped != skipped) {
            file = progress.file_number;
            completed = progress.files_completed;
            skipped = progress.files_skipped;
            bytes = progress.bytes_done;
            at = now;
        } else if (progress.bytes_done > bytes) {
            bytes = progress.bytes_done;
            at = now;
        }
    }
};

bool Ended(StepState state) { return state == StepState::Finished || state == StepState::Failed; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Protocol protocol = PROTOCOLS[(data[0] >> 1) % std::size(PROTOCOLS)];
    const bool sending = data[0] & 1;
    const bool batch = protocol == Protocol::YModem || protocol == Protocol::YModemG ||
                       protocol == Protocol::ZModem || protocol == Protocol::Kermit;

    std::vector<fs::path> paths{Files()[data[1] % 6]};
    if (batch && (data[1] & 0x08)) paths.push_back(Files()[(data[1] >> 4) % 6]);
    std::uint64_t fileBytes = 0;
    for (const fs::path& path : paths) fileBytes += fs::file_size(path);
    FileList uploads(paths);
    Disk disk;
    if (data[1] & 0x80) disk.room = static_cast<std::uint64_t>((data[1] >> 4) & 0x07) * 700;
    disk.partial = static_cast<std::uint64_t>((data[0] >> 4) & 3) * 300;
    MemoryStore downloads(disk);

    SessionOptions options;
    options.protocol = protocol;
    options.direction = sending ? Direction::Send : Direction::Receive;
    options.uploads = &uploads;
    options.downloads = &downloads;
    options.zmodem_resume = data[0] & 0x80;
    options.receive_name = "received";
    const std::size_t memoryBefore = __sanitizer_get_current_allocated_bytes();
    std::unique_ptr<Session> session = make_session(options);

    std::uint64_t now = 0;
    std::uint64_t arrived = 0;
    std::uint64_t sent = 0;
    std::uint64_t steps = 0;
    int sameMoment = 0;
    std::uint64_t lastNow = ~std::uint64_t{0};
    StepState state = StepState::Running;
    std::uint64_t deadline = 0;
    ProgressWatch watch;
    auto step = [&](std::span<const std::uint8_t> input) {
        // Asked for: at once, or at a deadline already reached.
        const bool asked = state == StepState::Running || deadline <= now;
        const Step out = session->step(input, now);
        state = out.state;
        deadline = out.deadline_ms;
        sent += out.output.size();
        arrived += input.size();
        if (asked && out.output.empty() && input.empty() && now == lastNow) {
            if (++sameMoment > SAME_MOMENT_BOUND) Fault("a busy loop at one moment");
        } else {
            sameMoment = 0;
        }
        lastNow = now;
        if (++steps % 16 == 0 &&
            __sanitizer_get_current_allocated_bytes() > memoryBefore + MEMORY_BOUND)
            Fault("the session's memory grew past its bound");
        const Timing timing;
        if (sending && sent > 16 * (timing.retries + 2) * (fileBytes + 2048) + 512 * arrived)
            Fault("more sent than the files, the retries and the peer explain");
        if (disk.kept > arrived) Fault("more kept than arrived");
        watch.look(session->progress(), now);
        if (!Ended(state) && now - watch.at > STALL_BOUND_MS)
            Fault("a session went on without progress");
    };

    // The peer's chunks; a session that runs is stepped again at once, with
    // whatever the line brings meanwhile.
    std::size_t at = 2;
    while (at + 3 <= size && !Ended(state)) {
        const std::uint8_t advance = data[at];
        const std::uint8_t repeat = data[at + 1];
        const std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
        const std::span<const std::uint8_t> bytes(data + at + 3, length);
        at += 3 + length;
        const std::uint64_t gap = static_cast<std::uint64_t>(advance & 0x3f) << (advance >> 6) * 3;
        const int times = repeat < 200 ? 1 : (repeat - 199) * 256;
        for (int i = 0; i < times && !Ended(state); ++i) {
            now += gap;
            step(bytes);
        }
    }
    // Then silence: the clock runs to each deadline.
    const std::uint64_t silentFrom = now;
    while (!Ended(state)) {
        if (state == StepState::WaitInput && deadline > now) now = deadline;
        if (now - silentFrom > SILENCE_BOUND_MS) Fault("a session on a silent line did not end");
        step({});
    }
    session.reset();
    return 0;
}
