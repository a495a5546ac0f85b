#include "channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "port_runner.h"
#include "progress_line.h"
#include "vexplat/engine_channel.h"

namespace vexengine {

namespace wire = vexplat::engine;

namespace {

std::vector<std::uint8_t> request_bytes(wire::Call call, std::uint16_t code, std::int32_t value,
                                        std::span<const std::uint8_t> payload = {},
                                        std::uint8_t gather = 0) {
    std::vector<std::uint8_t> bytes(sizeof(wire::RequestHeader) + payload.size());
    const wire::RequestHeader header{static_cast<std::uint8_t>(call), gather, code, value};
    std::memcpy(bytes.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(bytes.data() + sizeof header, payload.data(), payload.size());
    return bytes;
}

wire::AnswerHeader answer_header(const std::vector<std::uint8_t>& answer) {
    wire::AnswerHeader header{};
    std::memcpy(&header, answer.data(), sizeof header);
    return header;
}

}  // namespace

bool Channel::call(std::span<const std::uint8_t> request, std::vector<std::uint8_t>& answer) {
    if (fd_ < 0) return false;
    for (;;) {
        const ssize_t sent = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(request.size())) break;
        if (sent < 0 && errno == EINTR) continue;
        fd_ = -1;
        return false;
    }
    answer.resize(sizeof(wire::AnswerHeader) + wire::ENGINE_DATAGRAM_MAX);
    for (;;) {
        const ssize_t got = ::recv(fd_, answer.data(), answer.size(), 0);
        if (got >= static_cast<ssize_t>(sizeof(wire::AnswerHeader))) {
            answer.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        fd_ = -1;
        return false;
    }
}

std::optional<std::int32_t> Channel::send(Request request, std::int32_t value) {
    if (!call(request_bytes(wire::Call::Transfer, static_cast<std::uint16_t>(request), value),
              datagram_))
        return std::nullopt;
    return answer_header(datagram_).result;
}

std::optional<std::int32_t> Channel::text(std::string_view text) {
    text = text.substr(0, wire::ENGINE_TEXT_MAX);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (!call(request_bytes(wire::Call::Transfer, static_cast<std::uint16_t>(Request::Text), 0,
                            {bytes, text.size()}),
              datagram_))
        return std::nullopt;
    return answer_header(datagram_).result;
}

std::optional<FileNames> Channel::next_file(const FileNames& offered) {
    wire::NameFields fields{};
    wire::PutFieldName(fields.source, offered.source);
    wire::PutFieldName(fields.dest, offered.dest);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&fields);
    if (!call(request_bytes(wire::Call::Transfer, static_cast<std::uint16_t>(Request::NextFile), 0,
                            {bytes, sizeof fields}),
              datagram_))
        return std::nullopt;
    wire::NameFields chosen{};
    if (datagram_.size() == sizeof(wire::AnswerHeader) + sizeof chosen)
        std::memcpy(&chosen, datagram_.data() + sizeof(wire::AnswerHeader), sizeof chosen);
    return FileNames{std::string(wire::FieldName(chosen.source)),
                     std::string(wire::FieldName(chosen.dest))};
}

std::optional<std::size_t> Channel::com_input(std::span<std::uint8_t> buffer, std::uint16_t wait_ms,
                                              std::uint8_t gather_100us) {
    const auto wanted = static_cast<std::int32_t>(std::min(buffer.size(), wire::ENGINE_IO_MAX));
    if (!call(request_bytes(wire::Call::ComInput, wait_ms, wanted, {}, gather_100us), datagram_))
        return std::nullopt;
    const std::size_t got =
        std::min(datagram_.size() - sizeof(wire::AnswerHeader), static_cast<std::size_t>(wanted));
    std::memcpy(buffer.data(), datagram_.data() + sizeof(wire::AnswerHeader), got);
    return got;
}

std::optional<Written> Channel::com_output(std::span<const std::uint8_t> bytes,
                                           std::uint16_t wait_ms) {
    bytes = bytes.subspan(0, std::min(bytes.size(), wire::ENGINE_IO_MAX));
    if (!call(request_bytes(wire::Call::ComOutput, wait_ms, 0, bytes), datagram_))
        return std::nullopt;
    const wire::AnswerHeader header = answer_header(datagram_);
    Written written{header.result, std::min<std::size_t>(header.accepted, bytes.size()), {}};
    std::uint32_t waiting = 0;
    if (datagram_.size() == sizeof header + sizeof waiting) {
        std::memcpy(&waiting, datagram_.data() + sizeof header, sizeof waiting);
        written.input_waiting = waiting;
    }
    return written;
}

bool Channel::progress(std::uint16_t kind, std::int32_t style, std::string_view text) {
    text = text.substr(0, wire::ENGINE_TEXT_MAX);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return call(request_bytes(wire::Call::Progress, kind, style, {bytes, text.size()}), datagram_);
}

std::optional<std::filesystem::path> ChannelUploads::next_file() {
    if (before_next && !before_next()) {
        lost_ = true;
        return std::nullopt;
    }
    auto names = channel_.next_file({});
    if (!names) {
        lost_ = true;
        return std::nullopt;
    }
    if (names->source.empty()) return std::nullopt;
    return std::filesystem::path(names->source);
}

std::variant<std::unique_ptr<IncomingFile>, Refusal> ChannelDownloads::open(
    const IncomingHeader& header) {
    // The peer's name goes as it came; the control reduces it.
    const std::string offered =
        header.peer_name.size() <= max_name_bytes ? header.peer_name : std::string();
    if (before_next && !before_next()) {
        lost_ = true;
        return Refusal{"the control has gone", false};
    }
    auto names = channel_.next_file({offered, offered});
    if (!names) {
        lost_ = true;
        return Refusal{"the control has gone", false};
    }
    if (names->dest.empty()) return Refusal{"skipped: no destination", true};
    const std::filesystem::path dest(names->dest);
    if (!dest.has_filename()) return Refusal{"destination names no file", true};
    std::filesystem::path directory = dest.parent_path();
    if (directory.empty()) directory = ".";
    auto& store = directories_[directory];
    if (!store) store = std::make_unique<DownloadDirectory>(directory);
    IncomingHeader local = header;
    local.peer_name = dest.filename().string();
    return store->open(local);
}

namespace {

// Waits between empty answers that came at once, from a control that does not
// wait for the port: short at first, so a lock-step protocol is not held up,
// longer on a quiet line.
class Backoff {
public:
    explicit Backoff(std::uint32_t longest_us = 5'000) : longest_us_(longest_us) {}
    void reset() { wait_us_ = 0; }
    void pause() {
        if (wait_us_ == 0) {
            wait_us_ = 50;
            std::this_thread::yield();
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us_));
        wait_us_ = std::min<std::uint32_t>(wait_us_ * 2, longest_us_);
    }

private:
    std::uint32_t longest_us_;
    std::uint32_t wait_us_ = 0;
};

class Runner {
public:
    Runner(Session& session, Channel& channel, ChannelTiming timing, ChannelOptions options)
        : session_(session),
          channel_(channel),
          timing_(timing),
          options_(options),
          buffer_(wire::ENGINE_IO_MAX) {}

    ChannelEnd run(ChannelUploads* uploads, ChannelDownloads* downloads) {
        if (uploads) uploads->before_next = [this] { return report(false); };
        if (downloads) downloads->before_next = [this] { return report(false); };
        for (;;) {
            const Step step = session_.step(input_, monotonic_ms());
            input_.clear();
            pending_.insert(pending_.end(), step.output.begin(), step.output.end());
            // Each channel request is a round trip to the control: a streaming session's steps go
            // out together, and the line is read once per batch rather than once per step.
            if (step.state == StepState::Running && pending_.size() < OUTPUT_BATCH) {
                if (!poll_requests()) return ChannelEnd::ChannelLost;
                continue;
            }
            const bool written = write(pending_);
            pending_.clear();
            if (!written) return ChannelEnd::ChannelLost;
            if (!report(false)) return ChannelEnd::ChannelLost;
            if (options_.display) options_.display->update(session_.progress(), monotonic_ms());
            if (step.state == StepState::Finished || step.state == StepState::Failed)
                return finish(step.state);
            if (!poll_requests()) return ChannelEnd::ChannelLost;
            if (step.state == StepState::Running) {
                // The control said whether anything came with its last answer.
                if (input_waiting_.value_or(1) > 0 && !read_once()) return ChannelEnd::ChannelLost;
                continue;
            }
            if (!wait_input(step.deadline_ms)) return ChannelEnd::ChannelLost;
        }
    }

private:
    // The longest a call waits for the port: abort requests and the carrier are looked at
    // between waits.
    static constexpr std::uint16_t WAIT_SLICE_MS = 50;
    // A read this large means the peer streams: the next wait lets bytes gather for up to
    // GATHER_100US, so that a stream costs a round trip per some KiB, not per kernel hand-over.
    // Smaller answers (a lock-step protocol's) are handed on at once.
    static constexpr std::size_t STREAMING_READ = 2048;
    static constexpr std::uint8_t GATHER_100US = 5;

    bool read_once(std::uint16_t wait_ms = 0) {
        const std::uint8_t gather = wait_ms > 0 && last_read_ >= STREAMING_READ ? GATHER_100US : 0;
        auto got = channel_.com_input(buffer_, wait_ms, gather);
        if (!got) return false;
        last_read_ = *got;
        input_.insert(input_.end(), buffer_.begin(),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(*got));
        return true;
    }

    bool wait_input(std::uint64_t deadline) {
        Backoff backoff;
        for (;;) {
            const std::uint64_t asked = monotonic_ms();
            const auto wait = static_cast<std::uint16_t>(
                std::min<std::uint64_t>(deadline > asked ? deadline - asked : 0, WAIT_SLICE_MS));
            if (!read_once(wait)) return false;
            const std::uint64_t now = monotonic_ms();
            if (!input_.empty() || now >= deadline) return true;
            if (!poll_requests()) return false;
            // An abort asked for now is acted on at once, not at the session's deadline.
            if (session_.abort_pending() || session_.skip_pending()) return true;
            if (now - asked < wait / 2u) backoff.pause();
        }
    }

    // Input is read while output waits for room, so neither side stalls.
    bool write(std::span<const std::uint8_t> bytes) {
        // A full transmit queue drains in well under a millisecond at pty speed.
        Backoff backoff(200);
        std::uint64_t last_progress = monotonic_ms();
        input_waiting_.reset();
        while (!bytes.empty()) {
            const std::uint64_t asked = monotonic_ms();
            auto written = channel_.com_output(bytes, WAIT_SLICE_MS);
            if (!written) return false;
            input_waiting_ = written->input_waiting;
            if (written->accepted > 0) {
                bytes = bytes.subspan(written->accepted);
                last_progress = monotonic_ms();
                backoff.reset();
                continue;
            }
            if (monotonic_ms() - last_progress >= timing_.write_stall_ms) {
                session_.request_abort();
                return true;
            }
            const std::size_t had = input_.size();
            if (!read_once() || !poll_requests()) return false;
            if (input_.size() == had && monotonic_ms() - asked < WAIT_SLICE_MS / 2u)
                backoff.pause();
        }
        return true;
    }

    bool poll_requests() {
        const std::uint64_t now = monotonic_ms();
        if (now - last_poll_ < timing_.poll_ms) return true;
        last_poll_ = now;
        auto transfer = channel_.send(Request::AbortTransfer);
        if (!transfer) return false;
        auto file = channel_.send(Request::AbortFile);
        if (!file) return false;
        if (*transfer != 0) session_.request_abort();
        // The request stays set until the next file's names are exchanged: one
        // skip per file. A protocol that cannot skip reports the file aborted
        // and ends the transfer.
        if (*file != 0 && skipped_file_ != session_.progress().file_number) {
            skipped_file_ = session_.progress().file_number;
            session_.request_skip_file();
        }
        if (options_.carrier_abort && !carrier_lost_) {
            auto carrier = channel_.send(Request::CarrierDetect);
            if (!carrier) return false;
            // Only a drop counts: a line that never showed CD (a cable without
            // it, a pty whose peer has not opened yet) is no lost carrier.
            if (*carrier != 0)
                carrier_seen_ = true;
            else if (carrier_seen_) {
                carrier_lost_ = true;
                session_.request_abort();
            }
        }
        return true;
    }

    bool send(Request request, std::int32_t value = 0) {
        return channel_.send(request, value).has_value();
    }

    static std::int32_t clamp32(std::uint64_t value) {
        return static_cast<std::int32_t>(std::min<std::uint64_t>(value, INT32_MAX));
    }

    // Reports what changed in the session's progress since the last look.
    bool report(bool final) {
        const Progress& now = session_.progress();
        if (now.file_number != file_number_) {
            file_number_ = now.file_number;
            bytes_reported_ = ~std::uint64_t{0};
            size_reported_ = false;
        }
        if (!size_reported_ && now.file_size && now.file_number > 0) {
            size_reported_ = true;
            if (!send(Request::FileSize, clamp32(*now.file_size))) return false;
        }
        const bool file_ended = now.files_completed != completed_ || now.files_skipped != skipped_;
        const std::uint64_t at = monotonic_ms();
        if (now.file_number > 0 && now.bytes_done != bytes_reported_ &&
            (file_ended || final || at - last_progress_ >= timing_.progress_ms ||
             bytes_reported_ == ~std::uint64_t{0})) {
            bytes_reported_ = now.bytes_done;
            last_progress_ = at;
            if (!send(Request::Progress, clamp32(now.bytes_done))) return false;
        }
        for (; completed_ < now.files_completed; ++completed_)
            if (!send(Request::FileDone)) return false;
        for (; skipped_ < now.files_skipped; ++skipped_)
            if (!send(Request::FileAborted)) return false;
        return true;
    }

    ChannelEnd finish(StepState state) {
        if (state == StepState::Finished) {
            if (options_.display) options_.display->finish(true, {});
            if (!send(Request::Success)) return ChannelEnd::ChannelLost;
            return ChannelEnd::Finished;
        }
        const Failure& failure = session_.failure();
        // The abort we asked for because CD dropped is the carrier's loss, not the user's.
        const bool carrier = carrier_lost_ && failure.kind == FailureKind::Aborted;
        const std::string text = carrier ? std::string("carrier lost") : failure.text;
        if (options_.display) options_.display->finish(false, text);
        if (carrier && !send(Request::CarrierLost)) return ChannelEnd::ChannelLost;
        if (failure.kind == FailureKind::Timeout && !send(Request::Timeout))
            return ChannelEnd::ChannelLost;
        if (!text.empty() && !channel_.text(text)) return ChannelEnd::ChannelLost;
        if (!send(Request::Aborted)) return ChannelEnd::ChannelLost;
        return ChannelEnd::Failed;
    }

    Session& session_;
    Channel& channel_;
    ChannelTiming timing_;
    ChannelOptions options_;
    bool carrier_seen_ = false;
    bool carrier_lost_ = false;
    unsigned skipped_file_ = ~0u;
    std::vector<std::uint8_t> buffer_;
    static constexpr std::size_t OUTPUT_BATCH = 24 * 1024;

    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> pending_;
    std::optional<std::size_t> input_waiting_;
    std::size_t last_read_ = 0;
    std::uint64_t last_poll_ = 0;
    std::uint64_t last_progress_ = 0;
    unsigned file_number_ = 0;
    std::uint64_t bytes_reported_ = ~std::uint64_t{0};
    bool size_reported_ = false;
    unsigned completed_ = 0;
    unsigned skipped_ = 0;
};

}  // namespace

ChannelEnd run_channel_session(Session& session, Channel& channel, ChannelTiming timing,
                               ChannelUploads* uploads, ChannelDownloads* downloads,
                               ChannelOptions options) {
    Runner runner(session, channel, timing, options);
    const ChannelEnd end = runner.run(uploads, downloads);
    if (uploads) uploads->before_next = nullptr;
    if (downloads) downloads->before_next = nullptr;
    return end;
}

}  // namespace vexengine
